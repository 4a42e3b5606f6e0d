// The three acquisition loops driven by scripted samples from the virtual arm.
#include "tests/plugin/session.h"

namespace {

struct LoopCase {
    const char* name;
    int32_t mode;
    int32_t detect;
    std::vector<Step> steps;
    Calls expected;
};

const std::vector<Step> kPressMoveRelease = {S(0), S(1), S(2, 1), S(3, 1), S(4, 1), S(5), S(6)};
const std::vector<Step> kSlowDrift = {S(0), S(0.3), S(0.6), S(0.9), S(1.2)};

const LoopCase kLoopCases[] = {
    // One press, movement and release of button 1 in each mode.
    {"Mode0PressMoveRelease",
     0,
     0,
     kPressMoveRelease,
     {"AB", "T(0,0,0)", "T(1,0,0)", "SB", "SP(2,0,0)", "T(3,0,0)", "T(4,0,0)", "T(5,0,0)", "SE",
      "T(6,0,0)"}},
    {"Mode1PressMoveRelease",
     1,
     0,
     kPressMoveRelease,
     {"AB", "T(0,0,0)", "T(1,0,0)", "SB", "SP(2,0,0)", "SP(3,0,0)", "SP(4,0,0)", "SE", "T(5,0,0)",
      "T(6,0,0)"}},
    {"Mode2PressMoveReleasePress",
     2,
     0,
     {S(0), S(1), S(2, 1), S(3, 1), S(4), S(5), S(6, 1), S(7)},
     {"AB", "T(0,0,0)", "T(1,0,0)", "SB", "SP(2,0,0)", "SP(3,0,0)", "SP(4,0,0)", "SP(5,0,0)", "SE",
      "T(6,0,0)", "T(7,0,0)"}},
    // The 0.5 boundary: reported at 0.5, not at 0.4999.
    {"HalfIsMoved", 1, 0, {S(0), S(0.5), S(0.9999)}, {"AB", "T(0,0,0)", "T(0.5,0,0)"}},
    // Slow drift: never reported in modes 0 and 1, every 0.5 in mode 2.
    {"Mode0SlowDrift", 0, 0, kSlowDrift, {"AB", "T(0,0,0)"}},
    {"Mode1SlowDrift", 1, 0, kSlowDrift, {"AB", "T(0,0,0)"}},
    {"Mode2SlowDrift", 2, 0, kSlowDrift, {"AB", "T(0,0,0)", "T(0.6,0,0)", "T(1.2,0,0)"}},
    // Mode 0 takes the press sample without a distance test.
    {"Mode0PressWithoutMovement",
     0,
     0,
     {S(0), S(0, 1), S(0, 1), S(0)},
     {"AB", "T(0,0,0)", "SB", "SP(0,0,0)", "SE"}},
    // Mode 0: any non-zero value of button 1 is a press.
    {"Mode0AnyButtonValueTakesAPoint",
     0,
     0,
     {S(0), S(1, 2), S(2, 2), S(3)},
     {"AB", "T(0,0,0)", "SB", "SP(1,0,0)", "T(2,0,0)", "T(3,0,0)", "SE"}},
    // Modes 1 and 2: every stroke reports its first point, moved or not.
    {"Mode1StrokesStartWithoutMovement",
     1,
     0,
     {S(0), S(0, 1), S(0), S(0, 1)},
     {"AB", "T(0,0,0)", "SB", "SP(0,0,0)", "SE", "SB", "SP(0,0,0)"}},
    {"Mode2StrokesStartWithoutMovement",
     2,
     0,
     {S(0), S(0, 1), S(0), S(0, 1), S(0), S(0, 1)},
     {"AB", "T(0,0,0)", "SB", "SP(0,0,0)", "SE", "SB", "SP(0,0,0)"}},
    // Mode 1: button 1 changing between non-zero values begins a second stroke.
    {"Mode1ButtonValueChanges",
     1,
     0,
     {S(0, 1), S(1, 2), S(2)},
     {"AB", "SB", "SP(0,0,0)", "SB", "SP(1,0,0)", "SE", "T(2,0,0)"}},
    // Mode 2: held at the start opens nothing until released and pressed; other values count
    // as released; the stroke stays open across a release.
    {"Mode2StartsHeld",
     2,
     0,
     {S(0, 1), S(1, 1), S(2), S(3, 1), S(4, 2), S(5, 1)},
     {"AB", "T(0,0,0)", "T(1,0,0)", "T(2,0,0)", "SB", "SP(3,0,0)", "SP(4,0,0)", "SE", "T(5,0,0)"}},
    // Button 2 with detection on: down, click; tracking and strokes pause meanwhile.
    {"Button2PausesTracking",
     1,
     1,
     {S(0, 1), S(1, 1, 1), S(2, 1, 1), S(3, 1), S(4, 1)},
     {"AB", "SB", "SP(0,0,0)", "BD1", "BC", "SP(4,0,0)"}},
    {"Button2EvenDetectionIsPress",
     0,
     2,
     {S(0), S(1, 0, 1), S(2), S(2)},
     {"AB", "T(0,0,0)", "BD1", "BP", "T(2,0,0)"}},
    {"Button2DetectionOffIsIgnored",
     2,
     0,
     {S(0), S(1, 0, 1), S(2)},
     {"AB", "T(0,0,0)", "T(1,0,0)", "T(2,0,0)"}},
    // Button events through the callback (modes 1 and 2); the samples decide the states.
    {"Mode1ButtonEvents",
     1,
     1,
     {S(0), E(1, 1), S(1), E(0, 0), S(2)},
     {"AB", "T(0,0,0)", "T(1,0,0)", "T(2,0,0)"}},
    {"Mode2ButtonEvents",
     2,
     0,
     {E(1, 0), S(0), E(0, 0), S(1, 1)},
     {"AB", "T(0,0,0)", "SB", "SP(1,0,0)"}},
    // Stopping during a stroke gives no StrokeEnd.
    {"StopDuringStroke", 1, 0, {S(0, 1), S(1, 1)}, {"AB", "SB", "SP(0,0,0)", "SP(1,0,0)"}},
};

class LoopTest : public SessionTest, public ::testing::WithParamInterface<LoopCase> {};

TEST_P(LoopTest, SinkSeesTheExpectedCalls) {
    const LoopCase& c = GetParam();
    EXPECT_EQ(session(c.mode, c.detect, c.steps), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Loops, LoopTest, ::testing::ValuesIn(kLoopCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct RecordCase {
    int32_t mode;
    const char* first;
    const char* second;
};

class SampleRecordTest : public SessionTest, public ::testing::WithParamInterface<RecordCase> {};

// The record handed to the waits: -1 fields, the driver as context, the callback in modes 1
// and 2, and the field at 0 cleared once (modes 0, 1) or before every wait (mode 2).
TEST_P(SampleRecordTest, IsPreparedForItsMode) {
    const RecordCase& c = GetParam();
    session(c.mode, 0, {S(0), S(1)});
    Calls waits;
    for (const std::string& call : arm->calls(true)) {
        if (call.rfind("RDS_Wait", 0) == 0) waits.push_back(call);
    }
    EXPECT_EQ(waits, (Calls{c.first, c.second}));
    Calls others = arm->calls();
    EXPECT_EQ(others.front(), "RDS_ValidateCurrentProbe()");
    EXPECT_EQ(others.at(1), "RDS_RemoteMouseFunction(0)");
}

INSTANTIATE_TEST_SUITE_P(
    Modes, SampleRecordTest,
    ::testing::Values(
        RecordCase{0, "RDS_WaitAndRecordOnProbeFunction(f00=0,f48=-1,f4c=-1,cb=0,ctx=1)",
                   "RDS_WaitAndRecordOnProbeFunction(f00=1,f48=-1,f4c=-1,cb=0,ctx=1)"},
        RecordCase{1, "RDS_WaitAndRecordOnProbeFunctionEx(f00=0,f48=-1,f4c=-1,cb=1,ctx=1)",
                   "RDS_WaitAndRecordOnProbeFunctionEx(f00=1,f48=-1,f4c=-1,cb=1,ctx=1)"},
        RecordCase{2, "RDS_WaitAndRecordOnProbeFunctionEx(f00=0,f48=-1,f4c=-1,cb=1,ctx=1)",
                   "RDS_WaitAndRecordOnProbeFunctionEx(f00=0,f48=-1,f4c=-1,cb=1,ctx=1)"}));

TEST_F(SessionTest, ButtonCallbackAnswersOne) {
    session(1, 0, {S(0), E(1, 0), S(1)});
    bool seen = false;
    for (const std::string& call : arm->calls(true)) seen = seen || call == "ButtonCallback(1,0)=1";
    EXPECT_TRUE(seen);
}

#ifndef _WIN32
// Natively only: on Windows this GCC-built test program has a static runtime of its own, whose
// unwinder does not know the plug-in's frames, so its throw ends in std::terminate. The way
// hosts built with Microsoft's compiler throw is tested in tests/host/.
TEST_F(SessionTest, SinkThatThrowsEndsTheThreadQuietly) {
    connect();
    plugin->ButtonModeSet(1);
    sink.throwOnCall = 1;  // StrokeBegin
    queue({S(0, 1), S(1, 1)});
    ASSERT_EQ(plugin->MeasureStart(&sink), 0);
    for (int i = 0; i < 5000 && sink.count() < 2; ++i) testenv::sleepMs(1);
    testenv::sleepMs(50);
    EXPECT_EQ(plugin->MeasureStop(), 0);
    EXPECT_EQ(sink.calls(), (Calls{"AB", "SB"}));
    EXPECT_EQ(arm->samplesDelivered(), 1);
}
#endif

}  // namespace
