// The plug-in driven as hosts built with Microsoft's compiler drive it: through a sink with
// that compiler's layout and calling convention, with C++ exceptions raised the way that
// compiler throws them, and by a host process that exits in the middle of a measurement.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "tests/host/msvc_sink.h"
#include "tests/plugin/session.h"

namespace {

using Clock = std::chrono::steady_clock;

long msSince(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

MeasureSink* asSink(msvc_host::Sink& sink) {
    return static_cast<MeasureSink*>(sink.object());
}

// ---- the sink's layout ---------------------------------------------------------------------

struct LayoutCase {
    const char* name;
    int32_t mode;
    int32_t detect;  // 1: a short press of button 2 is a click; 2: every press is a press
};

std::ostream& operator<<(std::ostream& out, const LayoutCase& c) {
    return out << c.name;
}

class MsvcSinkTest : public SessionTest, public ::testing::WithParamInterface<LayoutCase> {};

// Strokes opened and closed, tracking, and a press of button 2: every called slot is reached.
TEST_P(MsvcSinkTest, GetsTheSameCallsAsTheRecordingSink) {
    const LayoutCase& c = GetParam();
    const std::vector<Step> steps = {S(0), S(1, 1), S(2, 1), S(3), S(4),    S(5, 0, 1),
                                     S(6), S(6),    S(7, 1), S(8), S(8, 1), S(9)};
    Calls expected = session(c.mode, c.detect, steps);
    ASSERT_NE(std::find(expected.begin(), expected.end(), "BD1"), expected.end());
    ASSERT_NE(std::find(expected.begin(), expected.end(), "SE"), expected.end());

    msvc_host::Sink host;
    connect();
    plugin->ButtonModeSet(c.mode);
    plugin->DetectSet(c.detect);
    queue(steps);
    ASSERT_EQ(plugin->MeasureStart(asSink(host)), 0);
    ASSERT_EQ(arm->waitUntilConsumed(20000), 1);
    EXPECT_EQ(plugin->MeasureStop(), 0);
    EXPECT_EQ(host.calls(), expected);
    EXPECT_EQ(host.badObjects(), 0);
    EXPECT_EQ(host.badRecords(), 0);
}

INSTANTIATE_TEST_SUITE_P(Host, MsvcSinkTest,
                         ::testing::Values(LayoutCase{"SinglePointClick", 0, 1},
                                           LayoutCase{"SinglePointPress", 0, 2},
                                           LayoutCase{"HeldStrokeClick", 1, 1},
                                           LayoutCase{"HeldStrokePress", 1, 2},
                                           LayoutCase{"ToggledStrokeClick", 2, 1},
                                           LayoutCase{"ToggledStrokePress", 2, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the sink throws -----------------------------------------------------------------------

struct RaiseCase {
    const char* name;
    int32_t mode;
    const char* raiseOn;  // the first call with this prefix throws
    std::vector<Step> steps;
    Calls calls;    // up to and with the throwing call
    int delivered;  // samples the loop took before it ended
    Calls next;     // the next measurement, with the samples left over
};

std::ostream& operator<<(std::ostream& out, const RaiseCase& c) {
    return out << c.name;
}

class SinkThrowsTest : public SessionTest, public ::testing::WithParamInterface<RaiseCase> {};

TEST_P(SinkThrowsTest, EndsTheMeasurementQuietly) {
    const RaiseCase& c = GetParam();
    connect();
    plugin->ButtonModeSet(c.mode);
    plugin->DetectSet(1);
    queue(c.steps);
    {
        msvc_host::Sink host;
        host.raiseOn(c.raiseOn);
        ASSERT_EQ(plugin->MeasureStart(asSink(host)), 0);
        for (int i = 0; i < 5000 && !host.raised(); ++i) testenv::sleepMs(1);
        ASSERT_TRUE(host.raised());
        testenv::sleepMs(100);  // room for any call that must not come
        EXPECT_EQ(host.calls(), c.calls);
        // The loop waits no more: the samples after the throw stay queued.
        EXPECT_EQ(arm->samplesDelivered(), c.delivered);
        EXPECT_EQ(arm->waitsInProgress(), 0);

        Clock::time_point start = Clock::now();
        EXPECT_EQ(plugin->MeasureStop(), 0);
        long took = msSince(start);
        printf("[ info ] stop after the sink threw in %s took %ld ms\n", c.raiseOn, took);
        EXPECT_LT(took, 1000);  // the thread had ended: no bounded wait ran out
        EXPECT_EQ(host.badObjects(), 0);
    }
    EXPECT_TRUE(messages.texts().empty());

    ASSERT_EQ(plugin->MeasureStart(&sink), 0);
    ASSERT_EQ(arm->waitUntilConsumed(20000), 1);
    EXPECT_EQ(plugin->MeasureStop(), 0);
    EXPECT_EQ(sink.calls(), c.next);
}

INSTANTIATE_TEST_SUITE_P(
    Host, SinkThrowsTest,
    ::testing::Values(
        RaiseCase{"TrackPoint",
                  1,
                  "T",
                  {S(0), S(1), S(2), S(3)},
                  {"AB", "T(0,0,0)"},
                  1,
                  {"AB", "T(1,0,0)", "T(2,0,0)", "T(3,0,0)"}},
        RaiseCase{
            "AcquisitionBegin", 0, "AB", {S(0), S(1)}, {"AB"}, 0, {"AB", "T(0,0,0)", "T(1,0,0)"}},
        RaiseCase{"ButtonDown",
                  2,
                  "BD",
                  {S(0), S(1, 0, 1), S(2), S(3)},
                  {"AB", "T(0,0,0)", "BD1"},
                  2,
                  {"AB", "T(2,0,0)", "T(3,0,0)"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the host exits while measuring --------------------------------------------------------

struct ExitCase {
    const char* name;
    const char* loop;  // "running" or "blocked" (in the arm library's wait)
};

std::ostream& operator<<(std::ostream& out, const ExitCase& c) {
    return out << c.name;
}

class ExitWhileMeasuringTest : public ::testing::TestWithParam<ExitCase> {
  protected:
    void TearDown() override { testenv::deleteArmKey(); }
};

// A host process calls ExitProcess during a measurement, without MeasureStop or FreeLibrary.
// Windows ends the acquisition thread first; the plug-in's teardown must not then wait for it.
TEST_P(ExitWhileMeasuringTest, ProcessEndsPromptly) {
    std::string arms = testenv::joinPath(testenv::buildDir(), "arms");
    std::string armDirectory = testenv::joinPath(arms, "full");
    testenv::setInstallDirectory(armDirectory);

    static int counter = 0;
    std::string eventName =
        "kvo-exit-host-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter++);
    HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, eventName.c_str());
    ASSERT_NE(ready, nullptr);

    std::string program =
        testenv::joinPath(testenv::joinPath(testenv::buildDir(), "tests"), "kvo_exit_host.exe");
    std::string command =
        "\"" + program + "\" \"" +
        testenv::joinPath(testenv::buildDir(), testenv::libraryFile("KvoScannerCimcore")) +
        "\" \"" + testenv::joinPath(armDirectory, testenv::libraryFile("winrds")) + "\" " +
        GetParam().loop + " " + eventName;
    STARTUPINFOA startup;
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process;
    ASSERT_TRUE(CreateProcessA(program.c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, &startup, &process));

    HANDLE both[2] = {ready, process.hProcess};
    DWORD first = WaitForMultipleObjects(2, both, FALSE, 30000);
    Clock::time_point start = Clock::now();
    DWORD ended = WAIT_TIMEOUT;
    if (first == WAIT_OBJECT_0) ended = WaitForSingleObject(process.hProcess, 10000);
    long took = msSince(start);
    DWORD code = STILL_ACTIVE;
    GetExitCodeProcess(process.hProcess, &code);
    if (code == STILL_ACTIVE) TerminateProcess(process.hProcess, 1);

    ASSERT_EQ(first, WAIT_OBJECT_0)
        << "the host ended (exit code " << code << ") or hung before its measurement got going";
    printf("[ info ] exit of a host measuring (%s loop) took %ld ms\n", GetParam().loop, took);
    EXPECT_EQ(ended, WAIT_OBJECT_0);
    EXPECT_EQ(code, 0u);
    EXPECT_LT(took, 1000);

    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    CloseHandle(ready);
}

INSTANTIATE_TEST_SUITE_P(Host, ExitWhileMeasuringTest,
                         ::testing::Values(ExitCase{"Running", "running"},
                                           ExitCase{"Blocked", "blocked"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the sample host -----------------------------------------------------------------------

struct SampleHostCase {
    const char* name;
    const char* armDirectory;  // under the build folder
    DWORD exitCode;
    const char* output;  // a line its report must hold
};

std::ostream& operator<<(std::ostream& out, const SampleHostCase& c) {
    return out << c.name;
}

class SampleHostTest : public ::testing::TestWithParam<SampleHostCase> {
  protected:
    void TearDown() override { testenv::deleteArmKey(); }
};

// examples/host, built as a host author builds it, against the real DLL: a session with the
// virtual arm; without an arm library, the plug-in's message box is found, logged and closed
// by the host's watcher (else the host would wait for a user). The installer's value is put
// back either way.
TEST_P(SampleHostTest, RunsASessionAndRestoresTheSetting) {
    const SampleHostCase& c = GetParam();
    testenv::setInstallDirectory("C:\\Installed\\WinRDS");
    testenv::TempDir folder;
    std::string output = testenv::joinPath(folder.path(), "report.txt");
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE file = CreateFileA(output.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                              CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    std::string program = testenv::joinPath(testenv::buildDir(), "kvo_sample_host.exe");
    std::string command =
        "\"" + program + "\" \"" +
        testenv::joinPath(testenv::buildDir(), testenv::libraryFile("KvoScannerCimcore")) +
        "\" \"" + testenv::joinPath(testenv::buildDir(), c.armDirectory) + "\" 300";
    STARTUPINFOA startup;
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = file;
    startup.hStdError = file;
    PROCESS_INFORMATION process;
    ASSERT_TRUE(CreateProcessA(program.c_str(), &command[0], nullptr, nullptr, TRUE, 0, nullptr,
                               nullptr, &startup, &process));
    CloseHandle(file);
    DWORD waited = WaitForSingleObject(process.hProcess, 30000);
    DWORD code = STILL_ACTIVE;
    GetExitCodeProcess(process.hProcess, &code);
    if (waited != WAIT_OBJECT_0) TerminateProcess(process.hProcess, 99);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);

    std::string report;
    if (FILE* in = fopen(output.c_str(), "rb")) {
        char buffer[4096];
        size_t n = fread(buffer, 1, sizeof buffer, in);
        report.assign(buffer, n);
        fclose(in);
    }
    report.erase(std::remove(report.begin(), report.end(), '\r'), report.end());
    ASSERT_EQ(waited, WAIT_OBJECT_0) << "the host hung:\n" << report;
    EXPECT_EQ(code, c.exitCode) << report;
    EXPECT_NE(report.find(c.output), std::string::npos) << report;

    char value[MAX_PATH] = {0};
    DWORD size = sizeof value;
    EXPECT_EQ(RegGetValueA(HKEY_CURRENT_USER, "SOFTWARE\\Romer\\WinRDS\\General",
                           "InstallDirectory", RRF_RT_REG_SZ, nullptr, value, &size),
              ERROR_SUCCESS);
    EXPECT_STREQ(value, "C:\\Installed\\WinRDS");
}

INSTANTIATE_TEST_SUITE_P(
    Host, SampleHostTest,
    ::testing::Values(SampleHostCase{"Session", "arms\\full", 0, "session ok\n"},
                      SampleHostCase{"NoArmLibrary", "no-such-arm", 3,
                                     "plug-in message: WinRDS is not installed or is an older "
                                     "version. Use the CD to install ver 2.3.3 or higher\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
