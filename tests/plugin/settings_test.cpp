// Probe selection and the plain settings, through the exports, with the arm's call log.
#include <cmath>
#include <cstring>

#include "tests/plugin/plugin_fixture.h"

namespace {

using Calls = std::vector<std::string>;

// The 0xAB fill shows which bytes the plug-in leaves untouched: 99 entries are offered, but two
// are written, and the call both returns 2 and sets count to 2.
TEST_F(PluginTest, SensorGetListWritesOnlyItsFieldsOfTheFirstTwoEntries) {
    connect();
    SensorEntry list[3];
    memset(list, 0xAB, sizeof list);
    int32_t count = -5;
    EXPECT_EQ(plugin->SensorGetList(list, 99, &count), 2);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(arm->calls(), Calls{"RDS_ValidateCurrentProbe()"});
    const char* labels[2] = {"Automatic Probe Detection.\n", "Manual Select. (conf. box).\n"};
    for (int e = 0; e < 2; ++e) {
        const SensorEntry& entry = list[e];
        EXPECT_EQ(entry.number, e);
        EXPECT_EQ(entry.value, 0.0);
        EXPECT_EQ(entry.flag, 1);
        EXPECT_STREQ(entry.label, labels[e]);
        const auto* bytes = reinterpret_cast<const unsigned char*>(&entry);
        // The label starts at byte 20, so its NUL is written too: for "Automatic Probe
        // Detection.\n" (27 characters) labelEnd is 20 + 27 + 1 = 48, and for the second label (28
        // characters) it is 49.
        size_t labelEnd = 20 + strlen(labels[e]) + 1;
        for (size_t i = 0; i < sizeof entry; ++i) {
            // Bytes 0 to 3, 8 up to labelEnd, and the last byte (67) are written; byte 67 must be
            // 0, and every other byte must still hold the fill.
            bool written = i < 4 || (i >= 8 && i < labelEnd) || i == 67;
            if (!written) {
                EXPECT_EQ(bytes[i], 0xAB) << "entry " << e << " byte " << i;
            }
        }
        EXPECT_EQ(bytes[67], 0);
    }
    // The third entry stays untouched even though 99 entries were allowed.
    const auto* third = reinterpret_cast<const unsigned char*>(&list[2]);
    for (size_t i = 0; i < sizeof list[2]; ++i) ASSERT_EQ(third[i], 0xAB);
}

// No connect is needed here: with a null list or a null count, the call returns 0 and count keeps
// its 9.
TEST_F(PluginTest, SensorGetListWithNullPointersWritesNothing) {
    SensorEntry list[2];
    int32_t count = 9;
    EXPECT_EQ(plugin->SensorGetList(nullptr, 0, &count), 0);
    EXPECT_EQ(count, 9);
    EXPECT_EQ(plugin->SensorGetList(list, 0, nullptr), 0);
}

struct SensorCase {
    int32_t sensor;
    // What the arm's probe-data call returns (1 or 0); the probe data itself is 8.0 in each case.
    int probeDataResult;
    Calls setCalls;
    Calls getCalls;
    // The sensor number SensorGet reports back, which can differ from the automatic/manual choice.
    int32_t reported;
    double radius;
};

class SensorTest : public PluginTest, public ::testing::WithParamInterface<SensorCase> {};

// With a ball diameter of 6.0 and probe data of 8.0, automatic mode with a successful probe-data
// call gives radius 8.0 / 2 = 4.0. If that call fails, it falls back to the ball diameter, 6.0 / 2
// = 3.0. Manual mode always reads the ball diameter. The third output is 1 in every case.
TEST_P(SensorTest, SelectsAutomaticOrManual) {
    const SensorCase& c = GetParam();
    connect();
    arm->setBallDiameter(6.0);
    arm->setProbeData(c.probeDataResult, 8.0);
    EXPECT_EQ(plugin->SensorSet(c.sensor), 0);
    EXPECT_EQ(arm->calls(), c.setCalls);
    arm->logClear();
    int32_t sensor = -1, third = -1;
    double radius = -1.0;
    EXPECT_EQ(plugin->SensorGet(&sensor, &radius, &third), 0);
    EXPECT_EQ(arm->calls(), c.getCalls);
    EXPECT_EQ(sensor, c.reported);
    EXPECT_EQ(radius, c.radius);
    EXPECT_EQ(third, 1);
}

// Any sensor other than 1 selects manual mode: auto-detect is switched off and the ball diameter
// is read at once.
const Calls kManualSet = {"RDS_ValidateCurrentProbe()", "RDS_SetProbeAutoDetect(0)",
                          "RDS_GetBallProbeDiameter()"};
const Calls kManualGet = {"RDS_ValidateCurrentProbe()", "RDS_GetBallProbeDiameter()"};

INSTANTIATE_TEST_SUITE_P(
    Sensors, SensorTest,
    ::testing::Values(SensorCase{1,
                                 1,
                                 {"RDS_ValidateCurrentProbe()", "RDS_SetProbeAutoDetect(1)"},
                                 {"RDS_ValidateCurrentProbe()", "RDS_GetProbeData()"},
                                 1,
                                 4.0},
                      SensorCase{1,
                                 0,
                                 {"RDS_ValidateCurrentProbe()", "RDS_SetProbeAutoDetect(1)"},
                                 {"RDS_ValidateCurrentProbe()", "RDS_GetProbeData()",
                                  "RDS_GetBallProbeDiameter()"},
                                 1,
                                 3.0},
                      SensorCase{0, 1, kManualSet, kManualGet, 0, 3.0},
                      SensorCase{5, 1, kManualSet, kManualGet, 5, 3.0}));

// Null outputs still cause the library calls. The radius is then read during a measurement, when
// SensorGet answers from stored values, so it shows what that call stored.
TEST_F(PluginTest, SensorGetWithNullPointersStillRefreshesTheDiameter) {
    connect();
    plugin->SensorSet(0);
    plugin->SetDiameter(10.0f);
    arm->logClear();
    EXPECT_EQ(plugin->SensorGet(nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(arm->calls(), kManualGet);
    // The library's 6.0 replaced the 10.0 set before: seen as the radius 3.0 afterwards.
    double radius = 0;
    testenv::RecordingSink sink;
    startIdleMeasurement(sink);
    plugin->SensorGet(nullptr, &radius, nullptr);
    EXPECT_EQ(radius, 3.0);
    EXPECT_EQ(plugin->MeasureStop(), 0);
}

TEST_F(PluginTest, SensorGetDuringAMeasurementAnswersFromStoredValues) {
    connect();
    // The final SensorSet(1) is what is reported, even after the manual 7. The -1 diameters are
    // ignored, so the 10.0 stays stored and the radius is 5.0, all without any arm call.
    plugin->SensorSet(1);  // automatic detection selected
    plugin->SensorSet(7);
    plugin->SensorSet(1);
    testenv::RecordingSink sink;
    startIdleMeasurement(sink);
    EXPECT_EQ(plugin->SetDiameter(-1.0f), 0);
    EXPECT_EQ(plugin->SetDiameter(10.0f), 0);
    EXPECT_EQ(plugin->SetDiameter(-1.0f), 0);
    arm->logClear();
    int32_t sensor = 0;
    double radius = 0;
    EXPECT_EQ(plugin->SensorGet(&sensor, &radius, nullptr), 0);
    EXPECT_TRUE(arm->calls().empty());
    EXPECT_EQ(sensor, 1);
    EXPECT_EQ(radius, 5.0);
    EXPECT_EQ(plugin->MeasureStop(), 0);
}

struct DiameterCase {
    const char* name;
    float diameter;
    // Half the stored diameter: for example, -1.5 gives -0.75.
    double radius;  // reported during a measurement; NaN: a NaN
};

class DiameterTest : public PluginTest, public ::testing::WithParamInterface<DiameterCase> {};

// Only -1.0 leaves the diameter as it was; any other value is stored, NaN included.
TEST_P(DiameterTest, SetDiameterIgnoresOnlyMinusOne) {
    const DiameterCase& c = GetParam();
    connect();
    testenv::RecordingSink sink;
    startIdleMeasurement(sink);
    // Storing 10.0 first makes the ignored -1.0 case show up as radius 5.0.
    EXPECT_EQ(plugin->SetDiameter(10.0f), 0);
    EXPECT_EQ(plugin->SetDiameter(c.diameter), 0);
    double radius = 0;
    EXPECT_EQ(plugin->SensorGet(nullptr, &radius, nullptr), 0);
    // NaN never compares equal, so it is checked with isnan instead of EXPECT_EQ.
    if (std::isnan(c.radius)) {
        EXPECT_TRUE(std::isnan(radius)) << radius;
    } else {
        EXPECT_EQ(radius, c.radius);
    }
    EXPECT_EQ(plugin->MeasureStop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Diameters, DiameterTest,
                         ::testing::Values(DiameterCase{"MinusOne", -1.0f, 5.0},
                                           DiameterCase{"Zero", 0.0f, 0.0},
                                           DiameterCase{"MinusTwo", -2.0f, -1.0},
                                           DiameterCase{"MinusOneAndAHalf", -1.5f, -0.75},
                                           DiameterCase{"NaN", std::nanf(""), std::nan("")}),
                         [](const auto& info) { return std::string(info.param.name); });

// Unlike SensorGet, these reach the arm library while a measurement runs.
TEST_F(PluginTest, SensorSetListAndMouseSetReachTheArmDuringAMeasurement) {
    // One queued sample is consumed, so the measurement loop is known to be running before the log
    // is cleared.
    connect();
    plugin->ButtonModeSet(1);
    testenv::RecordingSink sink;
    arm->queueSample(0, 0, 0, 0, 0, 1, 0, 0);
    ASSERT_EQ(plugin->MeasureStart(&sink), 0);
    ASSERT_EQ(arm->waitUntilConsumed(20000), 1);
    arm->logClear();
    SensorEntry list[2];
    int32_t count = 0;
    EXPECT_EQ(plugin->SensorSet(0), 0);
    EXPECT_EQ(plugin->SensorGetList(list, 0, &count), 2);
    EXPECT_EQ(plugin->MouseSet(4), 0);
    // SensorSet(0) makes its three manual calls, SensorGetList makes one validate call, and
    // MouseSet(4) turns the remote mouse on.
    EXPECT_EQ(arm->calls(), (Calls{"RDS_ValidateCurrentProbe()", "RDS_SetProbeAutoDetect(0)",
                                   "RDS_GetBallProbeDiameter()", "RDS_ValidateCurrentProbe()",
                                   "RDS_RemoteMouseFunction(1)"}));
    EXPECT_EQ(plugin->MeasureStop(), 0);
}

// Before any Connect, SensorGet reports radius 0 and sensor 1, the automatic-detection number.
TEST_F(PluginTest, WithoutTheLibraryTheRadiusIsZero) {
    double radius = -1;
    int32_t sensor = -1;
    EXPECT_EQ(plugin->SensorGet(&sensor, &radius, nullptr), 0);
    EXPECT_EQ(radius, 0.0);
    EXPECT_EQ(sensor, 1);
}

// std::to_string on a bool promotes it to int, so mode 4 expects RemoteMouseFunction(1) and every
// other mode expects (0); MouseGet returns the mode exactly as set, including 5.
TEST_F(PluginTest, MouseSetTurnsTheRemoteMouseOnOnlyInMode4) {
    connect();
    for (int32_t mode : {4, 3, 0, 5, 4}) {
        arm->logClear();
        EXPECT_EQ(plugin->MouseSet(mode), 0);
        EXPECT_EQ(arm->calls(),
                  Calls{"RDS_RemoteMouseFunction(" + std::to_string(mode == 4) + ")"});
        EXPECT_EQ(plugin->MouseGet(), mode);
    }
}

}  // namespace
