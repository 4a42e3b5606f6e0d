// The recording arm library loaded as the plug-in loads it, in front of the virtual arm
// (loaded by the same path, so that its control API and call log are at hand): what each
// entry point forwards and hands back, what the waits and button events leave in the
// recording, the uncalled names passed straight through, and the settings reader.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_env.h"
#include "tools/arm-recorder/settings.h"
#include "tools/virtual-arm/trace_replay_parser.h"
#include "winrds/rds_entry_points.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

using testenv::joinPath;
using testenv::libraryFile;

#define KVO_TEST_TYPE(name, result, parameters) using Fn_##name = result(KVO_STDCALL*) parameters;
KVO_RDS_ENTRY_POINTS(KVO_TEST_TYPE)
#undef KVO_TEST_TYPE

const char* const kAllNames[] = {
#define KVO_TEST_NAME(name, result, parameters) #name,
    KVO_RDS_ENTRY_POINTS(KVO_TEST_NAME)
#undef KVO_TEST_NAME
};
const char* const kUncalled[] = {
    "RDS_SetCommunicationTimeout", "RDS_GetVersionEx",     "RDS_GetProbeNumber",
    "RDS_IsRMouseLButtonDown",     "RDS_GetSystemUpdate",  "RDS_PowerProbeBiasCalibration",
    "RDS_SetVolumeLevel",          "RDS_SetScalingFactor", "RDS_SetHeadLights",
    "RDS_GetHeadLights",           "RDS_SetProbeNumber"};

void setVariable(const char* name, const std::string& value) {
#if defined(_WIN32)
    SetEnvironmentVariableA(name, value.empty() ? nullptr : value.c_str());
#else
    if (value.empty()) {
        unsetenv(name);
    } else {
        setenv(name, value.c_str(), 1);
    }
#endif
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string armFile(const char* folder) {
    return joinPath(joinPath(joinPath(testenv::buildDir(), "arms"), folder), libraryFile("winrds"));
}

#if defined(_WIN32) && defined(__i386__)
// Calls a function with the stdcall arguments 7, 8, 9 and reports its result and how far the
// stack pointer moved across the call (0 when the callee removed the three arguments, -12
// when it took none).
struct ThreeArgumentCall {
    int32_t result;
    int32_t stackChange;
};
ThreeArgumentCall callWithThreeArguments(void* function) {
    int32_t value = reinterpret_cast<int32_t>(function);
    int32_t change;
    asm volatile(
        "movl %%esp, %%esi\n\t"
        "pushl $9\n\t"
        "pushl $8\n\t"
        "pushl $7\n\t"
        "call *%%eax\n\t"
        "movl %%esp, %%edi\n\t"
        "movl %%esi, %%esp\n\t"
        "subl %%esi, %%edi\n\t"
        : "+a"(value), "=D"(change)
        :
        : "ecx", "edx", "esi", "memory", "cc");
    return {value, change};
}
#endif

class RecorderTest : public ::testing::Test {
  protected:
    void SetUp() override { useReal(armFile("full")); }
    void TearDown() override {
        recorder.unload();
        setVariable("KVO_RECORDER_REAL", "");
        setVariable("KVO_RECORDER_OUT", "");
    }

    void useReal(const std::string& path) {
        ASSERT_TRUE(real.load(path)) << path;
        if (auto reset = real.get<void (*)()>("va_reset")) reset();
        setVariable("KVO_RECORDER_REAL", path);
        setVariable("KVO_RECORDER_OUT", out.path());
    }
    void loadRecorder() {
        std::string path =
            joinPath(joinPath(testenv::buildDir(), "recorder"), libraryFile("winrds"));
        ASSERT_TRUE(recorder.load(path)) << path;
    }
    template <typename Fn>
    Fn entry(const char* name) {
        Fn function = recorder.get<Fn>(name);
        EXPECT_NE(function, nullptr) << name;
        return function;
    }
    template <typename Fn>
    Fn control(const char* name) {
        return real.get<Fn>(name);
    }
    std::string armLog() {
        auto text = control<int (*)(char*, int)>("va_log_text");
        std::vector<char> buffer(static_cast<size_t>(text(nullptr, 0)) + 1);
        text(buffer.data(), static_cast<int>(buffer.size()));
        return buffer.data();
    }
    // The one file of the recording with this extension (".csv", ".log"), read after the
    // recorder has been unloaded.
    std::string recording(const char* extension) {
        std::vector<std::filesystem::path> found;
        for (const auto& item : std::filesystem::directory_iterator(out.path())) {
            if (item.path().extension() == extension) found.push_back(item.path());
        }
        EXPECT_EQ(found.size(), 1u) << extension;
        return found.empty() ? std::string() : readFile(found.front());
    }
    std::vector<trace_replay::TraceRow> traceRows() {
        trace_replay::TraceParser parser;
        std::string text = recording(".csv");
        parser.feed(text.data(), text.size());
        EXPECT_TRUE(parser.finish()) << parser.error() << "\n" << text;
        return parser.rows();
    }

    testenv::TempDir out;
    testenv::Library real;
    testenv::Library recorder;
};

// Each typed entry point: the virtual arm receives the caller's arguments (its log line), the
// caller receives the virtual arm's result, and the recorder logs the call.
TEST_F(RecorderTest, TypedEntryPointsForwardArgumentsAndResults) {
    loadRecorder();
    control<void (*)(int)>("va_set_connect_result")(7);
    control<void (*)(int)>("va_set_reset_result")(-3);
    control<void (*)(int, int, int)>("va_set_version")(9, 8, 7);
    control<void (*)(const char*)>("va_set_error_text")("Probe lost");
    control<void (*)(double)>("va_set_ball_diameter")(3.25);
    control<void (*)(int, double)>("va_set_probe_data")(5, 2.5);
    int window = 0;

    struct Case {
        const char* name;
        std::function<std::string()> call;  // the result as the caller sees it
        const char* result;
        const char* armLogLine;
        const char* recorderLogLine;  // its end, after the time and thread
    };
    const Case cases[] = {
        {"RDS_GetErrorMessage",
         [&] {
             char buffer[260];
             memset(buffer, 'x', sizeof buffer);
             entry<Fn_RDS_GetErrorMessage>("RDS_GetErrorMessage")(buffer, 260);
             return std::string(buffer, strnlen(buffer, sizeof buffer));
         },
         "Probe lost", "RDS_GetErrorMessage(260)", ",260): \"Probe lost\""},
        {"RDS_InitializeAndConnect",
         [&] {
             return std::to_string(
                 entry<Fn_RDS_InitializeAndConnect>("RDS_InitializeAndConnect")(4));
         },
         "7", "RDS_InitializeAndConnect(4)", "] RDS_InitializeAndConnect(4) = 7"},
        {"RDS_OutputSpeakerSound",
         [&] {
             return std::to_string(
                 entry<Fn_RDS_OutputSpeakerSound>("RDS_OutputSpeakerSound")(100, -100));
         },
         "1", "RDS_OutputSpeakerSound(100,-100)", "] RDS_OutputSpeakerSound(100,-100) = 1"},
        {"RDS_ResetArm",
         [&] { return std::to_string(entry<Fn_RDS_ResetArm>("RDS_ResetArm")(1, 2, nullptr)); },
         "-3", "RDS_ResetArm(1,2,0)", "] RDS_ResetArm(1,2,null) = -3"},
        {"RDS_ResetArm with a window",
         [&] { return std::to_string(entry<Fn_RDS_ResetArm>("RDS_ResetArm")(0, 0, &window)); },
         "-3", "RDS_ResetArm(0,0,1)", ") = -3"},
        {"RDS_Disconnect",
         [&] { return std::to_string(entry<Fn_RDS_Disconnect>("RDS_Disconnect")()); }, "1",
         "RDS_Disconnect()", "] RDS_Disconnect() = 1"},
        {"RDS_GetVersion",
         [&] {
             RdsVersion version;
             memset(&version, 0, sizeof version);
             entry<Fn_RDS_GetVersion>("RDS_GetVersion")(&version);
             return std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
                    std::to_string(version.build);
         },
         "9.8.7", "RDS_GetVersion()", "): 9.8.7"},
        {"RDS_SpecialFunctionsDialog",
         [&] {
             entry<Fn_RDS_SpecialFunctionsDialog>("RDS_SpecialFunctionsDialog")(6);
             return std::string();
         },
         "", "RDS_SpecialFunctionsDialog(6)", "] RDS_SpecialFunctionsDialog(6)"},
        {"RDS_EditProfileSettings",
         [&] {
             return std::to_string(
                 entry<Fn_RDS_EditProfileSettings>("RDS_EditProfileSettings")(0, -1));
         },
         "1", "RDS_EditProfileSettings(0,-1)", "] RDS_EditProfileSettings(0,-1) = 1"},
        {"RDS_ValidateCurrentProbe",
         [&] {
             return std::to_string(
                 entry<Fn_RDS_ValidateCurrentProbe>("RDS_ValidateCurrentProbe")());
         },
         "1", "RDS_ValidateCurrentProbe()", "] RDS_ValidateCurrentProbe() = 1"},
        {"RDS_GetBallProbeDiameter",
         [&] {
             double diameter = entry<Fn_RDS_GetBallProbeDiameter>("RDS_GetBallProbeDiameter")();
             return std::to_string(diameter);
         },
         "3.250000", "RDS_GetBallProbeDiameter()", "] RDS_GetBallProbeDiameter() = 3.25"},
        {"RDS_RemoteMouseFunction",
         [&] {
             return std::to_string(entry<Fn_RDS_RemoteMouseFunction>("RDS_RemoteMouseFunction")(1));
         },
         "1", "RDS_RemoteMouseFunction(1)", "] RDS_RemoteMouseFunction(1) = 1"},
        {"RDS_GetProbeData",
         [&] {
             ProbeInfo info;
             memset(&info, 0, sizeof info);
             int32_t result = entry<Fn_RDS_GetProbeData>("RDS_GetProbeData")(&info);
             return std::to_string(result) + " " + std::to_string(info.ballDiameter);
         },
         "5 2.500000", "RDS_GetProbeData()", ") = 5; ballDiameter 2.5"},
        {"RDS_SetProbeAutoDetect",
         [&] {
             entry<Fn_RDS_SetProbeAutoDetect>("RDS_SetProbeAutoDetect")(0);
             return std::string();
         },
         "", "RDS_SetProbeAutoDetect(0)", "] RDS_SetProbeAutoDetect(0)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        control<void (*)()>("va_log_clear")();
        EXPECT_EQ(c.call(), c.result);
        EXPECT_EQ(armLog(), std::string(c.armLogLine) + "\n");
    }
    recorder.unload();

    // One log line per call, in order.
    std::string log = recording(".log");
    size_t at = 0;
    for (const Case& c : cases) {
        size_t found = log.find(c.recorderLogLine, at);
        EXPECT_NE(found, std::string::npos) << c.name << " after offset " << at << ":\n" << log;
        if (found != std::string::npos) at = found;
    }
    EXPECT_NE(recording(".csv").find("# real library version 9.8.7 (RDS_GetVersion)\n"),
              std::string::npos);
}

struct EventsSeen {
    std::vector<std::pair<int, int>> events;
} g_seen;

int32_t KVO_STDCALL pluginCallback(ButtonEvent* event) {
    g_seen.events.emplace_back(event->button1State, event->button2State);
    return 42;
}

// A wait: its button events reach the plug-in's callback through the recorder's, which is in
// the record only during the call; each event and each changed sample (a turn of the probe
// alone included) becomes a trace row, an unchanged record none (but is counted); an event the
// library sends later from a thread of its own still reaches the plug-in's callback.
TEST_F(RecorderTest, WaitsRecordSamplesAndButtonEvents) {
    loadRecorder();
    g_seen.events.clear();
    auto queueSample = control<void (*)(double, double, double, double, double, double, int, int)>(
        "va_queue_sample");
    auto queueEvent = control<void (*)(int, int)>("va_queue_event");
    auto wait = entry<Fn_RDS_WaitAndRecordOnProbeFunctionEx>("RDS_WaitAndRecordOnProbeFunctionEx");
    ProbeSampleEx record;
    memset(&record, 0, sizeof record);
    record.sample.buttonCallback = pluginCallback;

    queueEvent(1, 0);
    queueSample(1, 2, 3, 0, 0.6, 0.8, 1, 0);
    EXPECT_EQ(wait(&record), 1);
    EXPECT_EQ(record.sample.buttonCallback, &pluginCallback);
    EXPECT_EQ(record.sample.position[2], 3);
    EXPECT_EQ(record.sample.direction[1], 0.6);
    EXPECT_EQ(record.sample.button1State, 1);
    EXPECT_EQ(wait(&record), 0);  // nothing queued: the record comes back unchanged
    control<void (*)(int, int)>("va_fire_event_async")(0, 1);
    queueSample(1, 2, 3, 0, 0.6, 0.8, 1, 0);  // the same values again
    EXPECT_EQ(wait(&record), 1);
    EXPECT_EQ(record.sample.buttonCallback, &pluginCallback);
    queueSample(1, 2, 3, 0, 0.8, 0.6, 1, 0);  // only the direction turned
    EXPECT_EQ(wait(&record), 1);
    EXPECT_NE(armLog().find("ButtonCallback(1,0)=42"), std::string::npos) << armLog();
    EXPECT_EQ(g_seen.events, (std::vector<std::pair<int, int>>{{1, 0}, {0, 1}}));
    recorder.unload();

    auto rows = traceRows();
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_TRUE(rows[0].isEvent);
    EXPECT_EQ(rows[0].button1, 1);
    EXPECT_FALSE(rows[1].isEvent);
    EXPECT_EQ(rows[1].position[0], 1);
    EXPECT_EQ(rows[1].position[2], 3);
    EXPECT_EQ(rows[1].direction[2], 0.8);
    EXPECT_EQ(rows[1].button1, 1);
    EXPECT_TRUE(rows[2].isEvent);
    EXPECT_EQ(rows[2].button2, 1);
    EXPECT_FALSE(rows[3].isEvent);
    EXPECT_EQ(rows[3].direction[1], 0.8);
    std::string log = recording(".log");
    // Each event is logged before the plug-in's callback runs, its result after.
    EXPECT_NE(log.find("] ButtonEvent(1,0)\n"), std::string::npos) << log;
    EXPECT_NE(log.find("] ButtonEvent(0,1)\n"), std::string::npos) << log;
    EXPECT_LT(log.find("] ButtonEvent(0,1)\n"), log.rfind("] ButtonCallback = 42\n")) << log;
    EXPECT_NE(log.find("RDS_WaitAndRecordOnProbeFunctionEx x 2 since"), std::string::npos) << log;
    EXPECT_NE(log.find("unload: 4 trace rows (2 button events) from 4 waits"), std::string::npos)
        << log;
}

// The virtual arm serves a trace's first row at once: the first wait of a session is a row
// even when it leaves the record as it was.
TEST_F(RecorderTest, FirstWaitIsAlwaysARow) {
    loadRecorder();
    ProbeSample record;
    memset(&record, 0, sizeof record);
    auto wait = entry<Fn_RDS_WaitAndRecordOnProbeFunction>("RDS_WaitAndRecordOnProbeFunction");
    EXPECT_EQ(wait(&record), 0);
    EXPECT_EQ(wait(&record), 0);
    recorder.unload();
    auto rows = traceRows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].direction[2], 0);  // the zeroed record, not the format's default
}

// The names the plug-in never calls reach the real function with the caller's arguments and
// stack, and its result comes back: against the virtual arm (no arguments, nothing removed)
// and against a library whose function takes three (and removes them).
TEST_F(RecorderTest, UncalledNamesPassStraightThrough) {
    loadRecorder();
    for (const char* name : kUncalled) {
        SCOPED_TRACE(name);
        void* through = recorder.symbol(name);
        void* straight = real.symbol(name);
        ASSERT_NE(through, nullptr);
        control<void (*)()>("va_log_clear")();
#if defined(_WIN32) && defined(__i386__)
        ThreeArgumentCall viaRecorder = callWithThreeArguments(through);
        ThreeArgumentCall direct = callWithThreeArguments(straight);
        EXPECT_EQ(viaRecorder.result, direct.result);
        EXPECT_EQ(viaRecorder.stackChange, direct.stackChange);
        EXPECT_EQ(armLog(), std::string(name) + "()\n" + name + "()\n");
#else
        EXPECT_EQ(through, straight);  // the indirect function resolves to the real one
#endif
    }
}

TEST_F(RecorderTest, UncalledNameWithArgumentsKeepsStackAndResult) {
    real.unload();
    useReal(joinPath(joinPath(testenv::buildDir(), "tests"), libraryFile("stdcall_fixture")));
    loadRecorder();
    void* through = recorder.symbol("RDS_SetVolumeLevel");
    ASSERT_NE(through, nullptr);
#if defined(_WIN32) && defined(__i386__)
    ThreeArgumentCall viaRecorder = callWithThreeArguments(through);
    EXPECT_EQ(viaRecorder.result, 789);
    EXPECT_EQ(viaRecorder.stackChange, 0);
#else
    EXPECT_EQ(reinterpret_cast<int32_t (*)(int32_t, int32_t, int32_t)>(through)(7, 8, 9), 789);
#endif
    // Every name the fixture lacks is absent from the recorder too; the trace calls say "no
    // trace".
    for (const char* name : kAllNames) {
        if (strcmp(name, "RDS_SetVolumeLevel") == 0) continue;
        EXPECT_EQ(recorder.symbol(name), nullptr) << name;
    }
    auto status = recorder.get<int (*)(char*, int)>("va_trace_status");
    ASSERT_NE(status, nullptr);
    char text[16] = "x";
    EXPECT_EQ(status(text, sizeof text), 0);
    EXPECT_STREQ(text, "");
    recorder.unload();
    EXPECT_NE(recording(".log").find("missing names: RDS_GetErrorMessage, "), std::string::npos);
}

// The settings file's lines.
TEST(RecorderSettings, ParsesRealAndOut) {
    struct Case {
        const char* text;
        bool ok;
        const char* real;
        const char* out;
        const char* error;
    };
    const Case cases[] = {
        {"real=C:\\Arm\\WinRDS.dll\n", true, "C:\\Arm\\WinRDS.dll", "", ""},
        {"\xEF\xBB\xBF# comment\r\n\r\n  REAL = \"C:\\Program Files\\Arm\\WinRDS.dll\" \r\n"
         "\tout=D:\\rec\r\n",
         true, "C:\\Program Files\\Arm\\WinRDS.dll", "D:\\rec", ""},
        {"real=a\nreal=b", true, "b", "", ""},
        {"", true, "", "", ""},
        {"# only\n\n", true, "", "", ""},
        {"real C:\\x\n", false, "", "",
         "line 1: expected real=PATH or out=FOLDER, found 'real C:\\x'"},
        {"\nfolder=x\n", false, "", "", "line 2: unknown setting 'folder' (known: real, out)"},
        {"out=\n", false, "", "", "line 1: out= needs a value"},
        {"real=\"\"\n", false, "", "", "line 1: real= needs a value"},
        // Control characters quoted escaped: a message of one line, whatever the file holds.
        {"x\x1B[2J\rno value\n", false, "", "",
         "line 1: expected real=PATH or out=FOLDER, found 'x\\x1B[2J\\x0Dno value'"},
        {"fo\no=1\n", false, "", "", "line 1: expected real=PATH or out=FOLDER, found 'fo'"},
        {"o\x07ut=1\n", false, "", "", "line 1: unknown setting 'o\\x07ut' (known: real, out)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string real, out, error;
        EXPECT_EQ(recorder::parseSettingsText(c.text, real, out, error), c.ok);
        if (c.ok) {
            EXPECT_EQ(real, c.real);
            EXPECT_EQ(out, c.out);
        } else {
            EXPECT_EQ(error, c.error);
        }
    }
}

// The virtual arm's variables as a host sets them while it runs (SetEnvironmentVariableA on
// Windows, which the C runtime's getenv does not see; setenv elsewhere): the trace is found,
// and served fast. Its second row is due 100 s after the first, so only a fast replay serves
// both at once.
TEST(VirtualArmEnvironment, TraceVariablesSetByTheHostAreRead) {
    testenv::TempDir folder;
    std::string trace = joinPath(folder.path(), "set-by-host.csv");
    std::ofstream(trace, std::ios::binary) << "0,1,2,3,0,0,1,0,0\n100000,4,5,6,0,0,1,0,0\n";
    setVariable("KVO_ARM_TRACE", trace);
    setVariable("KVO_ARM_TRACE_FAST", "1");
    {
        // A variant no other test loads: it looks its trace up afresh. It stays loaded: the
        // arm's state is never freed, and once unloaded its frames would have no names for
        // the leak checker's suppressions.
        static testenv::Library& arm = *new testenv::Library;
        ASSERT_TRUE(arm.loaded() || arm.load(armFile("no-getversion")));
        char text[1024] = "";
        EXPECT_EQ(arm.get<int (*)(char*, int)>("va_trace_status")(text, sizeof text), 2);
        EXPECT_EQ(std::string(text), trace);
        auto wait =
            arm.get<Fn_RDS_WaitAndRecordOnProbeFunction>("RDS_WaitAndRecordOnProbeFunction");
        ASSERT_NE(wait, nullptr);
        ProbeSample sample{};
        wait(&sample);
        wait(&sample);
        EXPECT_EQ(arm.get<int (*)()>("va_trace_served")(), 2);
        EXPECT_EQ(sample.position[0], 4);
    }
    setVariable("KVO_ARM_TRACE", "");
    setVariable("KVO_ARM_TRACE_FAST", "");
}

}  // namespace
