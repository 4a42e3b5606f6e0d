// The plug-in driven as hosts built with Microsoft's compiler drive it: through a sink with
// that compiler's layout and calling convention, with C++ exceptions raised the way that
// compiler throws them, and by a host process that exits in the middle of a measurement.
// Two kinds of host: a sink made here by hand in that compiler's shape (msvc_sink), and host
// programs built by clang-cl in MSVC mode (tests/host/msvc, run as child processes): real
// virtual tables, real C++ exceptions with destructors run by the unwinding, GUI threads.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <climits>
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

// ---- child processes -----------------------------------------------------------------------

std::string inQuotes(const std::string& text) {
    return "\"" + text + "\"";
}

std::string builtFile(const std::string& relative) {
    return testenv::joinPath(testenv::buildDir(), relative);
}

// An arm library folder of the build ("arms\\full", ...): on x64 the i686 build's, whose
// virtual arm the plug-in's bridge loads.
std::string armFolder(const std::string& relative) {
#ifdef _WIN64
    return testenv::joinPath(testenv::i686BuildDir(), relative);
#else
    return builtFile(relative);
#endif
}

std::string pluginFile() {
    return builtFile(testenv::libraryFile("KvoScannerCimcore"));
}

// A host program built in MSVC mode (cmake/msvc_host.cmake).
std::string msvcHost(const std::string& name) {
    return builtFile("tests\\msvc\\" + name + ".exe");
}

struct ChildRun {
    bool finished = false;  // ended by itself in time (else it was killed)
    DWORD exitCode = STILL_ACTIVE;
    bool signalled = false;  // it set its event
    long msFromEvent = -1;   // from its event to its end
    std::string report;      // what it wrote, without carriage returns
};

// How long a host process may take before it counts as hung: generous, as one that starts the
// bridge several times under a loaded emulator takes tens of seconds.
constexpr DWORD kChildLimitMs = 120000;

// Runs a program with its output in a file. With `withEvent`, a fresh named event's name is
// the last argument, and the time from the child setting it to the child's end is measured.
// A child that has not ended after timeoutMs (or after 10 s past its event) is killed.
ChildRun runChild(const std::string& program, const std::string& arguments, DWORD timeoutMs,
                  bool withEvent = false) {
    ChildRun run;
    static int counter = 0;
    std::string eventName =
        "kvo-host-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter++);
    HANDLE event = withEvent ? CreateEventA(nullptr, TRUE, FALSE, eventName.c_str()) : nullptr;
    testenv::TempDir folder;
    std::string output = testenv::joinPath(folder.path(), "report.txt");
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE file = CreateFileA(output.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                              CREATE_ALWAYS, 0, nullptr);
    std::string command = inQuotes(program) + " " + arguments + (withEvent ? " " + eventName : "");
    STARTUPINFOA startup;
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = file;
    startup.hStdError = file;
    PROCESS_INFORMATION process;
    bool started = CreateProcessA(program.c_str(), &command[0], nullptr, nullptr, TRUE, 0, nullptr,
                                  nullptr, &startup, &process);
    CloseHandle(file);
    if (!started) {
        run.report = "cannot start " + command;
        if (event) CloseHandle(event);
        return run;
    }
    DWORD waited;
    if (withEvent) {
        HANDLE both[2] = {event, process.hProcess};
        waited = WaitForMultipleObjects(2, both, FALSE, timeoutMs);
        if (waited == WAIT_OBJECT_0) {
            run.signalled = true;
            Clock::time_point start = Clock::now();
            waited = WaitForSingleObject(process.hProcess, 10000);
            run.msFromEvent = msSince(start);
        } else if (waited == WAIT_OBJECT_0 + 1) {
            waited = WAIT_OBJECT_0;
        }
    } else {
        waited = WaitForSingleObject(process.hProcess, timeoutMs);
    }
    run.finished = waited == WAIT_OBJECT_0;
    if (!run.finished) {
        TerminateProcess(process.hProcess, 99);
        WaitForSingleObject(process.hProcess, 5000);
    }
    GetExitCodeProcess(process.hProcess, &run.exitCode);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    if (event) CloseHandle(event);

    if (FILE* in = fopen(output.c_str(), "rb")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, in)) > 0) run.report.append(buffer, n);
        fclose(in);
    }
    run.report.erase(std::remove(run.report.begin(), run.report.end(), '\r'), run.report.end());
    return run;
}

// The rest of each report line that starts with "key ".
std::vector<std::string> linesWith(const std::string& report, const std::string& key) {
    std::vector<std::string> found;
    size_t at = 0;
    while (at < report.size()) {
        size_t end = report.find('\n', at);
        if (end == std::string::npos) end = report.size();
        std::string line = report.substr(at, end - at);
        if (line.compare(0, key.size() + 1, key + " ") == 0)
            found.push_back(line.substr(key.size() + 1));
        at = end + 1;
    }
    return found;
}

// The number after "key " on its report line; LONG_MIN when the line is missing.
long valueOf(const std::string& report, const std::string& key) {
    std::vector<std::string> lines = linesWith(report, key);
    return lines.empty() ? LONG_MIN : atol(lines.front().c_str());
}

// The steps as kvo_msvc_sink_host reads them: "x:button1:button2" or "e:button1:button2".
std::string stepsArgument(const std::vector<Step>& steps) {
    std::string text;
    for (const Step& s : steps) {
        char item[64];
        if (s.event) {
            snprintf(item, sizeof item, "e:%d:%d", s.button1, s.button2);
        } else {
            snprintf(item, sizeof item, "%g:%d:%d", s.x, s.button1, s.button2);
        }
        text += (text.empty() ? "" : ",") + std::string(item);
    }
    return text;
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
const std::vector<Step> kEverySlot = {S(0), S(1, 1), S(2, 1), S(3), S(4),    S(5, 0, 1),
                                      S(6), S(6),    S(7, 1), S(8), S(8, 1), S(9)};

TEST_P(MsvcSinkTest, GetsTheSameCallsAsTheRecordingSink) {
    const LayoutCase& c = GetParam();
    const std::vector<Step>& steps = kEverySlot;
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

// The same session with a host built in MSVC mode: a class derived from the header's
// MeasureSink, its table as that compiler lays it out, called in its own process.
TEST_P(MsvcSinkTest, MsvcBuiltHostGetsTheSameCalls) {
    const LayoutCase& c = GetParam();
    Calls expected = session(c.mode, c.detect, kEverySlot);
    ChildRun host = runChild(msvcHost("kvo_msvc_sink_host"),
                             "calls " + inQuotes(pluginFile()) + " " + inQuotes(arm->directory) +
                                 " " + std::to_string(c.mode) + " " + std::to_string(c.detect) +
                                 " " + stepsArgument(kEverySlot),
                             kChildLimitMs);
    ASSERT_TRUE(host.finished) << host.report;
    ASSERT_EQ(host.exitCode, 0u) << host.report;
    EXPECT_EQ(linesWith(host.report, "call"), expected);
    EXPECT_EQ(valueOf(host.report, "consumed"), 1);
    EXPECT_EQ(valueOf(host.report, "stop_result"), 0);
    EXPECT_EQ(valueOf(host.report, "wrong_objects"), 0);
    EXPECT_EQ(valueOf(host.report, "bad_records"), 0);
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
        EXPECT_LT(took, 2000);  // the thread had ended: no 2500 ms bounded wait ran out
        EXPECT_EQ(host.badObjects(), 0);
    }
    EXPECT_TRUE(messages.texts().empty());

    ASSERT_EQ(plugin->MeasureStart(&sink), 0);
    ASSERT_EQ(arm->waitUntilConsumed(20000), 1);
    EXPECT_EQ(plugin->MeasureStop(), 0);
    EXPECT_EQ(sink.calls(), c.next);
}

// A host built in MSVC mode whose sink throws a real C++ exception two frames down, with an
// object to destroy in each frame on the way: the unwinding runs every destructor, the
// measurement ends quietly, and the next one takes the samples left over.
TEST_P(SinkThrowsTest, MsvcBuiltHostEndsTheMeasurementQuietly) {
    const RaiseCase& c = GetParam();
    ChildRun host =
        runChild(msvcHost("kvo_msvc_sink_host"),
                 "throw " + inQuotes(pluginFile()) + " " + inQuotes(arm->directory) + " " +
                     std::to_string(c.mode) + " " + c.raiseOn + " " + stepsArgument(c.steps),
                 kChildLimitMs);
    ASSERT_TRUE(host.finished) << host.report;
    ASSERT_EQ(host.exitCode, 0u) << host.report;
    printf("[ info ] stop after the MSVC-built sink threw in %s took %ld ms\n", c.raiseOn,
           valueOf(host.report, "stop_ms"));
    EXPECT_EQ(linesWith(host.report, "call"), c.calls);
    EXPECT_EQ(valueOf(host.report, "delivered"), c.delivered);
    EXPECT_EQ(valueOf(host.report, "waits_in_progress"), 0);
    EXPECT_EQ(valueOf(host.report, "stop_result"), 0);
    EXPECT_LT(valueOf(host.report, "stop_ms"), 2000);  // no 2500 ms bounded wait ran out
    // One object per call, two more on the way to the throw: all destroyed.
    EXPECT_EQ(valueOf(host.report, "constructed"), static_cast<long>(c.calls.size()) + 2);
    EXPECT_EQ(valueOf(host.report, "destroyed"), valueOf(host.report, "constructed"));
    EXPECT_EQ(linesWith(host.report, "next"), c.next);
    EXPECT_EQ(valueOf(host.report, "consumed"), 1);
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

// ---- a processor fault in the sink ----------------------------------------------------------

class SinkFaultTest : public ::testing::Test {
  protected:
    void TearDown() override { testenv::deleteArmKey(); }
};

// A host built in MSVC mode whose sink writes through a null pointer in TrackPoint: the fault
// is the host's, not the plug-in's (which stops C++ exceptions only), so it reaches the host's
// unhandled-exception filter, on the plug-in's acquisition thread.
TEST_F(SinkFaultTest, MsvcBuiltSinkFaultReachesTheHostsFilter) {
    ChildRun host = runChild(
        msvcHost("kvo_msvc_sink_host"),
        "fault " + inQuotes(pluginFile()) + " " + inQuotes(armFolder("arms\\full")), kChildLimitMs);
    ASSERT_TRUE(host.finished) << host.report;
    EXPECT_EQ(host.exitCode, 0u) << host.report;
    std::vector<std::string> codes = linesWith(host.report, "unhandled");
    ASSERT_EQ(codes.size(), 1u) << host.report;
#ifdef _WIN64
    EXPECT_EQ(codes[0], "0xC0000005");
#else
    // 32-bit Wine under qemu-i386 reports an access violation as an illegal instruction.
    EXPECT_TRUE(codes[0] == "0xC0000005" || codes[0] == "0xC000001D") << codes[0];
#endif
    EXPECT_EQ(valueOf(host.report, "on_main_thread"), 0);
}

// ---- the host exits while measuring --------------------------------------------------------

struct ExitCase {
    const char* name;
    bool msvcBuilt;  // kvo_msvc_sink_host; else kvo_exit_host (GCC, a hand-made sink)
    // "running", "blocked" (in the arm library's wait) or "churning" (other threads start and
    // end the plug-in's thread and threads that call the plug-in meanwhile)
    const char* loop;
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
// Churning: whether a thread is ended holding the thread library's lock is chance (about one
// exit in four, here, when the teardown would wait for that lock), so the exit is repeated.
// kvo_exit_host reports where its process's detach got to (exit_marker.cpp): a host that did
// not end although every library's detach had run, or before any had begun, hung in the
// system's own ending of the process, not in the plug-in. 64-bit Wine does that now and then
// with many threads to end (seen: about one exit in 150 on a loaded machine, its last thread
// waiting on a lock of Wine's inside NtTerminateProcess); such an exit is noted, not failed.
// Wine also ends such a process now and then without any library's detach (seen: one exit in
// about eight among churning threads, 32-bit): nothing of the plug-in's runs then, so that is
// noted too, as long as some run of the case shows that the markers are there.
TEST_P(ExitWhileMeasuringTest, ProcessEndsPromptly) {
    const ExitCase& c = GetParam();
    std::string armDirectory = armFolder("arms\\full");
    testenv::setInstallDirectory(armDirectory);
    int runs = std::string(c.loop) == "churning" ? 8 : 1;
    int marked = 0;  // runs that ended with both markers
    for (int run = 0; run < runs; ++run) {
        ChildRun host = c.msvcBuilt
                            ? runChild(msvcHost("kvo_msvc_sink_host"),
                                       "exit " + inQuotes(pluginFile()) + " " +
                                           inQuotes(armDirectory) + " " + c.loop,
                                       kChildLimitMs, true)
                            : runChild(builtFile("tests\\kvo_exit_host.exe"),
                                       inQuotes(pluginFile()) + " " +
                                           inQuotes(testenv::joinPath(
                                               armDirectory, testenv::libraryFile("winrds"))) +
                                           " " + c.loop,
                                       kChildLimitMs, true);
        ASSERT_TRUE(host.signalled) << "the host ended (exit code " << host.exitCode
                                    << ") or hung before its measurement got going\n"
                                    << host.report;
        printf("[ info ] exit of a host measuring (%s) took %ld ms\n", c.name, host.msFromEvent);
        const bool begun = host.report.find("exit marker: detach begun") != std::string::npos;
        const bool done = host.report.find("exit marker: detach done") != std::string::npos;
        if (!host.finished && !c.msvcBuilt && begun == done) {
            printf("[ info ] run %d: the host hung in the system's ending of the process, %s\n",
                   run, done ? "after every library's detach" : "before any library's detach");
            continue;
        }
        ASSERT_TRUE(host.finished) << "run " << run << "\n" << host.report;
        EXPECT_EQ(host.exitCode, 0u);
        EXPECT_LT(host.msFromEvent, 2000);  // no 2500 ms bounded wait ran out
        if (c.msvcBuilt) continue;
        EXPECT_FALSE(begun && !done) << "the process ended inside the plug-in's detach\n"
                                     << host.report;
        if (begun && done) {
            ++marked;
        } else if (!begun) {
            printf("[ info ] run %d: the system ended the host without any library's detach\n",
                   run);
        }
    }
    if (!c.msvcBuilt) EXPECT_GT(marked, 0) << "no run showed the markers of the detach";
}

INSTANTIATE_TEST_SUITE_P(Host, ExitWhileMeasuringTest,
                         ::testing::Values(ExitCase{"Running", false, "running"},
                                           ExitCase{"Blocked", false, "blocked"},
                                           ExitCase{"Churning", false, "churning"},
                                           ExitCase{"MsvcBuiltRunning", true, "running"},
                                           ExitCase{"MsvcBuiltBlocked", true, "blocked"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- GUI hosts built in MSVC mode -----------------------------------------------------------

// kvo_msvc_gui_host: a window on the host's main thread, its messages, its exceptions.
class GuiHostTest : public ::testing::Test {
  protected:
    void TearDown() override { testenv::deleteArmKey(); }

    ChildRun gui(const std::string& mode, const std::string& armFolderName,
                 const std::string& more = "", bool withEvent = false) {
        return runChild(msvcHost("kvo_msvc_gui_host"),
                        mode + " " + inQuotes(pluginFile()) + " " +
                            inQuotes(armFolder(armFolderName)) + (more.empty() ? "" : " " + more),
                        kChildLimitMs, withEvent);
    }
};

// The sink SendMessages each point to a window of the thread that then calls MeasureStop,
// while a SendMessage is pending and with no message loop of the host's running. The stop
// handles the sent message (the call returns, the loop ends by itself in the normal stop
// time) and leaves the host's own posted message in its queue.
TEST_F(GuiHostTest, SendMessageSinkStopsOnTheWindowsThread) {
    ChildRun host = gui("send-message", "arms\\full");
    ASSERT_TRUE(host.finished) << host.report;
    ASSERT_EQ(host.exitCode, 0u) << host.report;
    long sent = valueOf(host.report, "sent"), returned = valueOf(host.report, "returned");
    printf("[ info ] MeasureStop with a SendMessage pending took %ld ms; %ld sent, %ld returned\n",
           valueOf(host.report, "stop_ms"), sent, returned);
    EXPECT_EQ(valueOf(host.report, "stop_result"), 0);
    EXPECT_LT(valueOf(host.report, "stop_ms"), 2000);  // no 2500 ms bounded wait ran out
    EXPECT_GT(sent, 20);
    EXPECT_EQ(returned, sent) << "the acquisition thread was ended inside SendMessage";
    EXPECT_EQ(valueOf(host.report, "posted_kept"), 1) << "the host's posted message was taken";
    EXPECT_EQ(valueOf(host.report, "calls_after_stop"), 0);
}

// "The arm's button ends the scan": the window procedure that handles the sink's SendMessage
// calls MeasureStop right there. The stop lets that SendMessage return before it waits, so the
// loop ends by itself at once; nothing is ended by force inside SendMessage.
TEST_F(GuiHostTest, StopFromTheWindowProcedureHandlingTheSinksMessage) {
    ChildRun host = gui("stop-in-handler", "arms\\full");
    ASSERT_TRUE(host.finished) << host.report;
    ASSERT_EQ(host.exitCode, 0u) << host.report;
    printf("[ info ] MeasureStop from the window procedure took %ld ms\n",
           valueOf(host.report, "stop_ms"));
    EXPECT_EQ(valueOf(host.report, "stop_result"), 0);
    EXPECT_LT(valueOf(host.report, "stop_ms"), 1000);
    EXPECT_EQ(valueOf(host.report, "returned"), valueOf(host.report, "sent"))
        << "the acquisition thread was ended inside SendMessage";
    EXPECT_EQ(valueOf(host.report, "calls_after_stop"), 0);
}

// The arm library's own dialog, up for seconds from the settings dialog while a SendMessage
// sink measures: the host's window answers every probe and the points keep coming. Where the
// library lives in the bridge, the settings dialog is disabled while the library's is up (as a
// modal dialog disables its owner) and enabled again after.
TEST_F(GuiHostTest, ArmDialogLeavesTheHostAnswering) {
    ChildRun host = gui("arm-dialog", "arms\\full");
    ASSERT_TRUE(host.finished) << host.report;
    ASSERT_EQ(host.exitCode, 0u) << host.report;
    ASSERT_EQ(valueOf(host.report, "arm_dialog_shown"), 1) << host.report;
    long probes = valueOf(host.report, "probes");
    printf("[ info ] with the arm's dialog up: %ld of %ld probes answered, %ld points\n",
           valueOf(host.report, "answered"), probes, valueOf(host.report, "points_during"));
    EXPECT_GT(probes, 3);
    EXPECT_EQ(valueOf(host.report, "answered"), probes);
    EXPECT_GT(valueOf(host.report, "points_during"), 0);
    if (testenv::kArmBehindBridge) EXPECT_EQ(valueOf(host.report, "settings_disabled"), 1);
    EXPECT_EQ(valueOf(host.report, "settings_enabled_after"), 1);
}

// ExitProcess while a second host thread waits in MeasureStop behind a sink call that takes
// seconds. The time from just before the exit to the process's end, against the same exit of
// a host without the plug-in (a few ms under our Wine and qemu): the plug-in's part must stay
// well below the sink call's seconds and the 2500 ms bounded wait, with room for a loaded machine.
TEST_F(GuiHostTest, ExitWhileAnotherThreadIsInMeasureStop) {
    ChildRun baseline = gui("exit-baseline", "arms\\full", "", true);
    ASSERT_TRUE(baseline.signalled && baseline.finished) << baseline.report;
    ChildRun host = gui("exit-in-stop", "arms\\full", "", true);
    ASSERT_TRUE(host.signalled) << "exit code " << host.exitCode << "\n" << host.report;
    printf("[ info ] exit with a thread in MeasureStop took %ld ms (%s); a bare exit %ld ms\n",
           host.msFromEvent, host.finished ? "ended" : "hung, killed", baseline.msFromEvent);
    ASSERT_TRUE(host.finished) << "the process hung in its exit";
    EXPECT_EQ(host.exitCode, 0u);
    EXPECT_LE(host.msFromEvent, baseline.msFromEvent + 1000);
}

struct FreeCase {
    const char* name;
    const char* arm;  // "streaming": samples queued for the loop; "idle": none
};

std::ostream& operator<<(std::ostream& out, const FreeCase& c) {
    return out << c.name;
}

class FreeAfterStartTest : public GuiHostTest, public ::testing::WithParamInterface<FreeCase> {};

// FreeLibrary right after MeasureStart, before the new thread has run (five tries, as that is
// a race): the unload may not wait for a thread that cannot start while the loader's lock is
// held. The arm library goes
// with the plug-in, and the process goes on normally.
TEST_P(FreeAfterStartTest, UnloadsPromptly) {
    ChildRun host = gui("free-after-start", "arms\\full", GetParam().arm);
    ASSERT_TRUE(host.finished) << host.report;
    printf("[ info ] FreeLibrary right after MeasureStart (%s arm) took up to %ld ms\n",
           GetParam().arm, valueOf(host.report, "free_ms_max"));
    EXPECT_EQ(host.exitCode, 0u) << host.report;
    EXPECT_EQ(valueOf(host.report, "rounds"), 5);
    EXPECT_EQ(valueOf(host.report, "not_freed"), 0);
    EXPECT_LE(valueOf(host.report, "free_ms_max"), 1000);  // no 2500 ms bounded wait
    EXPECT_EQ(valueOf(host.report, "arm_still_loaded"), 0);
    EXPECT_EQ(valueOf(host.report, "calls_after_free"), 0);
    EXPECT_NE(host.report.find("alive\n"), std::string::npos) << host.report;
}

INSTANTIATE_TEST_SUITE_P(Host, FreeAfterStartTest,
                         ::testing::Values(FreeCase{"Streaming", "streaming"},
                                           FreeCase{"Idle", "idle"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The host's window procedure throws (two frames down, an object in each) while the plug-in's
// message box runs its modal loop inside Connect: the host's exception is the host's, and
// reaches its own catch around Connect, destructors run on the way.
TEST_F(GuiHostTest, WindowProcedureThrowingDuringTheMessageBox) {
    ChildRun host = gui("throw-in-box", "no-such-arm");
    ASSERT_TRUE(host.finished) << host.report;
    ASSERT_EQ(host.exitCode, 0u) << host.report;
    EXPECT_EQ(valueOf(host.report, "thrown"), 1) << "the box did not dispatch the message";
    EXPECT_EQ(valueOf(host.report, "caught"), 42) << host.report;
    EXPECT_TRUE(linesWith(host.report, "connect_returned").empty()) << host.report;
    EXPECT_EQ(valueOf(host.report, "destroyed"), 2);
}

// The host's window procedure throws on a point the sink sent, which MeasureStop delivers while
// it waits. Where the exception goes is the system's to say: to the host's catch around
// MeasureStop (past the plug-in's frames), or nowhere (stopped where the system called the
// procedure for another thread's message; the stop then finishes). Either way nothing of the
// plug-in's stays held: the next MeasureStop returns within its bounds (0 when it finishes the
// stop the exception cut short, 1 when there is nothing left), a new session measures, and the
// unload does not hang.
TEST_F(GuiHostTest, WindowProcedureThrowingFromAMessageMeasureStopDelivers) {
    ChildRun host = gui("throw-in-stop", "arms\\full");
    ASSERT_TRUE(host.finished) << host.report;
    ASSERT_EQ(host.exitCode, 0u) << host.report;
    ASSERT_EQ(valueOf(host.report, "thrown"), 1) << "the stop did not deliver the message";
    long caught = valueOf(host.report, "caught");
    printf("[ info ] the exception %s\n",
           caught == 42 ? "reached the host's catch" : "was stopped by the system");
    if (caught == 42) {
        EXPECT_TRUE(linesWith(host.report, "stop_returned").empty()) << host.report;
        EXPECT_EQ(valueOf(host.report, "second_stop"), 0) << host.report;
    } else {
        EXPECT_EQ(valueOf(host.report, "stop_returned"), 0) << host.report;
        EXPECT_EQ(valueOf(host.report, "second_stop"), 1) << host.report;
    }
    EXPECT_LT(valueOf(host.report, "second_stop_ms"), 8000) << host.report;
    EXPECT_EQ(valueOf(host.report, "start_after"), 0) << host.report;
    EXPECT_GE(valueOf(host.report, "points_after"), 5) << host.report;
    EXPECT_EQ(valueOf(host.report, "stop_after"), 0) << host.report;
    EXPECT_LT(valueOf(host.report, "unload_ms"), 8000) << host.report;
}

// The host's window procedure throws from a timer that fires while Connect(1) connects to an
// arm that takes 3 s. The x64 plug-in lets the timer through there: the exception reaches the
// host's catch around Connect, past the plug-in's frames, as from a modal loop, and leaves
// nothing held (the window its wait disabled is enabled again, the start can be taken again, a
// session measures). The 32-bit plug-in lets nothing through: the exception comes from the
// host's own loop once Connect has returned.
TEST_F(GuiHostTest, WindowProcedureThrowingDuringASlowConnect) {
    ChildRun host = gui("in-connect", "arms\\full", "throw");
    ASSERT_TRUE(host.finished) << host.report;
    ASSERT_EQ(host.exitCode, 0u) << host.report;
    ASSERT_EQ(valueOf(host.report, "thrown"), 1) << host.report;
    EXPECT_EQ(valueOf(host.report, "window_enabled"), 1) << host.report;
    if (sizeof(void*) == 4) {
        EXPECT_EQ(valueOf(host.report, "acted_inside"), 0) << host.report;
        EXPECT_EQ(valueOf(host.report, "call_returned"), 0) << host.report;
        EXPECT_EQ(valueOf(host.report, "caught_after"), 42) << host.report;
        return;
    }
    ASSERT_EQ(valueOf(host.report, "acted_inside"), 1) << host.report;
    EXPECT_EQ(valueOf(host.report, "caught"), 42) << host.report;
    EXPECT_TRUE(linesWith(host.report, "call_returned").empty()) << host.report;
    printf("[ info ] after the unwound Connect: IsConnected %ld\n",
           valueOf(host.report, "connected_after"));
    EXPECT_EQ(valueOf(host.report, "stop_after"), 0) << host.report;
    EXPECT_GE(valueOf(host.report, "points_after"), 5) << host.report;
}

struct NestedCase {
    const char* action;  // what the host's timer does inside Config's dialog
    long result;         // what that call returned (free: FreeLibrary's TRUE)
};

std::ostream& operator<<(std::ostream& out, const NestedCase& c) {
    return out << c.action;
}

class NestedCallTest : public GuiHostTest, public ::testing::WithParamInterface<NestedCase> {};

// A host message during a plug-in call: a timer of the host's window fires while the settings
// dialog of a connected plug-in is up, and its window procedure unloads the plug-in or calls
// it again. Nothing crashes, the inner call answers at once with its documented result and
// undoes nothing of the outer one, an unload completes once Config has returned, and the next
// session measures.
TEST_P(NestedCallTest, AHostMessageDuringConfig) {
    const NestedCase& c = GetParam();
    ChildRun host = gui("in-config", "arms\\full", c.action);
    ASSERT_TRUE(host.finished) << host.report;
    ASSERT_EQ(host.exitCode, 0u) << host.report;
    ASSERT_EQ(valueOf(host.report, "acted"), 1) << "the timer never fired during the dialog";
    EXPECT_EQ(valueOf(host.report, "action_result"), c.result) << host.report;
    EXPECT_LT(valueOf(host.report, "action_ms"), 1000) << host.report;
    EXPECT_EQ(valueOf(host.report, "config_returned"), 0) << host.report;
    EXPECT_EQ(valueOf(host.report, "nested_sink_calls"), 0) << host.report;
    if (std::string(c.action) == "free") EXPECT_EQ(valueOf(host.report, "unloaded"), 1);
    EXPECT_EQ(valueOf(host.report, "connected_after"), 1) << host.report;
    EXPECT_EQ(valueOf(host.report, "stop_after"), 0) << host.report;
    EXPECT_GE(valueOf(host.report, "points_after"), 5) << host.report;
}

// The same while the arm library's own dialog (the settings dialog's "Settings") is up: on i686
// its modal loop runs on the host's thread, inside Config and inside the arm library; on x64
// the dialog is in the bridge and the plug-in's wait lets the host's messages through.
TEST_P(NestedCallTest, AHostMessageDuringTheArmLibrarysDialog) {
    const NestedCase& c = GetParam();
    ChildRun host = gui("in-arm-dialog", "arms\\full", c.action);
    ASSERT_TRUE(host.finished) << host.report;
    ASSERT_EQ(host.exitCode, 0u) << host.report;
    ASSERT_EQ(valueOf(host.report, "arm_dialog_shown"), 1) << host.report;
    ASSERT_EQ(valueOf(host.report, "acted"), 1) << "the message never ran during the dialog";
    EXPECT_EQ(valueOf(host.report, "action_result"), c.result) << host.report;
    EXPECT_LT(valueOf(host.report, "action_ms"), 1000) << host.report;
    EXPECT_EQ(valueOf(host.report, "config_returned"), 0) << host.report;
    EXPECT_EQ(valueOf(host.report, "nested_sink_calls"), 0) << host.report;
    if (std::string(c.action) == "free") EXPECT_EQ(valueOf(host.report, "unloaded"), 1);
    EXPECT_EQ(valueOf(host.report, "connected_after"), 1) << host.report;
    EXPECT_EQ(valueOf(host.report, "stop_after"), 0) << host.report;
    EXPECT_GE(valueOf(host.report, "points_after"), 5) << host.report;
}

// The same from a timer that fires 1.5 s into a slow call: Connect(1) or Reset with an arm
// that takes 3 s to connect or reset, or MouseSet with the arm library hung in it (x64: the
// bridge's 5 s limit ends it and the bridge). The x64 plug-in waits for its bridge there and
// lets the host's messages through once the call has taken a second (its window disabled, as
// a modal dialog's owner): the inner call answers at once and the outer one ends as it would
// have. The 32-bit plug-in's connection lets nothing through (the timer fires once the call
// has returned), which is all there is to check there; a hung library hangs its call there.
class NestedSlowCallTest : public NestedCallTest {
  protected:
    void check(const char* mode, long outerResult, long outerMinMs, long connectedAfter) {
        const NestedCase& c = GetParam();
        if (std::string(c.action) == "config")
            GTEST_SKIP() << "Config from inside another call: as in-config";
        if (sizeof(void*) == 4 && std::string(mode) == "in-hung-call")
            GTEST_SKIP() << "the 32-bit plug-in's arm library runs in the host's process";
        ChildRun host = gui(mode, "arms\\full", c.action);
        ASSERT_TRUE(host.finished) << host.report;
        ASSERT_EQ(host.exitCode, 0u) << host.report;
        ASSERT_EQ(valueOf(host.report, "acted"), 1) << host.report;
        EXPECT_EQ(valueOf(host.report, "call_returned"), outerResult) << host.report;
        EXPECT_GE(valueOf(host.report, "call_ms"), outerMinMs) << "the arm's time was not taken";
        EXPECT_EQ(valueOf(host.report, "window_enabled"), 1) << host.report;
        if (sizeof(void*) == 4) {
            EXPECT_EQ(valueOf(host.report, "acted_inside"), 0) << host.report;
            return;
        }
        ASSERT_EQ(valueOf(host.report, "acted_inside"), 1) << host.report;
        EXPECT_EQ(valueOf(host.report, "action_result"), c.result) << host.report;
        EXPECT_LT(valueOf(host.report, "action_ms"), 1000) << host.report;
        EXPECT_EQ(valueOf(host.report, "nested_sink_calls"), 0) << host.report;
        if (std::string(c.action) == "free") EXPECT_EQ(valueOf(host.report, "unloaded"), 1);
        if (std::string(c.action) != "free")
            EXPECT_EQ(valueOf(host.report, "connected_after"), connectedAfter) << host.report;
        EXPECT_EQ(valueOf(host.report, "stop_after"), 0) << host.report;
        EXPECT_GE(valueOf(host.report, "points_after"), 5) << host.report;
    }
};

TEST_P(NestedSlowCallTest, AHostMessageDuringASlowConnect) {
    check("in-connect", 0, 2500, 1);
}

TEST_P(NestedSlowCallTest, AHostMessageDuringASlowReset) {
    check("in-reset", 0, 2500, 1);
}

// The bridge is ended at the hung call's limit: the outer call fails, the plug-in reads
// disconnected, and the next Connect(1) starts a fresh bridge that measures.
TEST_P(NestedSlowCallTest, AHostMessageDuringACallToAHungBridge) {
    check("in-hung-call", 1, 4000, 0);
}

const NestedCase kNestedCases[] = {NestedCase{"free", 1},     NestedCase{"connect1", 2},
                                   NestedCase{"connect0", 2}, NestedCase{"start", 2},
                                   NestedCase{"stop", 1},     NestedCase{"config", 0}};
std::string nestedName(const ::testing::TestParamInfo<NestedCase>& info) {
    return info.param.action;
}
INSTANTIATE_TEST_SUITE_P(Host, NestedCallTest, ::testing::ValuesIn(kNestedCases), nestedName);
INSTANTIATE_TEST_SUITE_P(Host, NestedSlowCallTest, ::testing::ValuesIn(kNestedCases), nestedName);

struct OwnerCase {
    const char* name;
    const char* from;  // "window": the thread of the active host window; "thread": one without
    const char* what;  // "box": Connect's message box; "config": the settings dialog
    const char* owner;
    long hostEnabledDuring;
};

std::ostream& operator<<(std::ostream& out, const OwnerCase& c) {
    return out << c.name;
}

class ModalOwnerTest : public GuiHostTest, public ::testing::WithParamInterface<OwnerCase> {};

// The plug-in's modal windows belong to the calling thread's active window, which is disabled
// while they show; from a thread without a window they have no owner (the host's window on
// another thread stays as it is).
TEST_P(ModalOwnerTest, OwnedByTheCallingThreadsActiveWindow) {
    const OwnerCase& c = GetParam();
    ChildRun host = gui("owner", "no-such-arm", std::string(c.from) + " " + c.what);
    ASSERT_TRUE(host.finished) << host.report;
    ASSERT_EQ(host.exitCode, 0u) << host.report;
    ASSERT_EQ(valueOf(host.report, "host_active"), 1);
    std::vector<std::string> owner = linesWith(host.report, "owner");
    EXPECT_EQ(owner, std::vector<std::string>{c.owner});
    EXPECT_EQ(valueOf(host.report, "host_enabled_during"), c.hostEnabledDuring);
    EXPECT_EQ(valueOf(host.report, "host_enabled_after"), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Host, ModalOwnerTest,
    ::testing::Values(OwnerCase{"MessageBoxFromTheWindowsThread", "window", "box", "host", 0},
                      OwnerCase{"SettingsFromTheWindowsThread", "window", "config", "host", 0},
                      OwnerCase{"MessageBoxFromAThreadWithoutWindow", "thread", "box", "none", 1},
                      OwnerCase{"SettingsFromAThreadWithoutWindow", "thread", "config", "none", 1}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the sample host -----------------------------------------------------------------------

struct SampleHostCase {
    const char* name;
    const char* program;       // under the build folder: the mingw or the MSVC-mode build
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
    ChildRun run = runChild(
        builtFile(c.program),
        inQuotes(pluginFile()) + " " + inQuotes(armFolder(c.armDirectory)) + " 300", kChildLimitMs);
    ASSERT_TRUE(run.finished) << "the host hung:\n" << run.report;
    EXPECT_EQ(run.exitCode, c.exitCode) << run.report;
    EXPECT_NE(run.report.find(c.output), std::string::npos) << run.report;

    char value[MAX_PATH] = {0};
    DWORD size = sizeof value;
    EXPECT_EQ(RegGetValueA(HKEY_CURRENT_USER, "SOFTWARE\\Romer\\WinRDS\\General",
                           "InstallDirectory", RRF_RT_REG_SZ, nullptr, value, &size),
              ERROR_SUCCESS);
    EXPECT_STREQ(value, "C:\\Installed\\WinRDS");
}

const char* const kNotInstalled =
    "plug-in message: WinRDS is not installed or is an older version. Use the CD to install "
    "ver 2.3.3 or higher\n";

INSTANTIATE_TEST_SUITE_P(
    Host, SampleHostTest,
    ::testing::Values(
        SampleHostCase{"Session", "kvo_sample_host.exe", "arms\\full", 0, "session ok\n"},
        SampleHostCase{"NoArmLibrary", "kvo_sample_host.exe", "no-such-arm", 3, kNotInstalled},
        SampleHostCase{"MsvcBuiltSession", "kvo_sample_host_msvc.exe", "arms\\full", 0,
                       "session ok\n"},
        SampleHostCase{"MsvcBuiltNoArmLibrary", "kvo_sample_host_msvc.exe", "no-such-arm", 3,
                       kNotInstalled}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
