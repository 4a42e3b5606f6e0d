// The 64-bit plug-in's way to its bridge, seen from a host: which answer a call takes, how soon
// a bridge that ends is seen, the messages a host's window gets while it waits, the way a wait
// for a sample goes, and a sample's button 2 on its way through.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "tests/plugin/session.h"

namespace {

using Clock = std::chrono::steady_clock;

long msSince(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// A session whose bridge is the stand-in kvo_fake_bridge.exe in one of its modes.
class BridgeStandInTest : public SessionTest {
  protected:
    void TearDown() override {
        SetEnvironmentVariableA("KVO_FAKE_BRIDGE", nullptr);
        SessionTest::TearDown();
    }
    void placeStandIn(const char* mode) {
        std::string from = testenv::joinPath(testenv::i686BuildDir(), "tests\\kvo_fake_bridge.exe");
        std::string to = testenv::joinPath(plugin->folder.path(), "kvo-arm-bridge.exe");
        ASSERT_TRUE(testenv::copyFile(from, to)) << from;
        SetEnvironmentVariableA("KVO_FAKE_BRIDGE", mode);
    }
};

// ---- an answer is taken only by the call it names -------------------------------------------

enum class Asked { MouseSet, Wait };

struct AmissCase {
    const char* name;
    const char* mode;  // the stand-in's: it answers for another entry point, or another call id
    Asked asked;
};

std::ostream& operator<<(std::ostream& out, const AmissCase& c) {
    return out << c.name;
}

class BridgeAmissTest : public BridgeStandInTest,
                        public ::testing::WithParamInterface<AmissCase> {};

// An answer naming another entry point or another call is none: the call asked goes on waiting
// for its own, and fails as a call the bridge did not answer in time (MouseSet's failure value,
// the bridge lost); a wait taken so would hand its sample (x 77) to the sink.
TEST_P(BridgeAmissTest, IsNeverTakenForTheCallWaiting) {
    const AmissCase& c = GetParam();
    placeStandIn(c.mode);
    connect();
    plugin->ButtonModeSet(1);
    if (c.asked == Asked::MouseSet) {
        Clock::time_point start = Clock::now();
        EXPECT_EQ(plugin->MouseSet(4), 1);
        long took = msSince(start);
        printf("[ info ] %s: MouseSet took %ld ms\n", c.name, took);
        EXPECT_LT(took, 8000);
        EXPECT_EQ(plugin->IsConnected(), 0);
    } else {
        ASSERT_EQ(plugin->MeasureStart(&sink), 0);
        // The wrong answer comes at once; give the loop the time to take it, were it to.
        Clock::time_point begun = Clock::now();
        while (sink.count() < 2 && msSince(begun) < 1500) testenv::sleepMs(10);
        EXPECT_EQ(plugin->MeasureStop(), 0);
        EXPECT_EQ(sink.calls(), (Calls{"AB"}));
    }
    EXPECT_TRUE(messages.texts().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Bridge, BridgeAmissTest,
    ::testing::Values(AmissCase{"PlainCallAnsweredForAnotherEntryPoint", "misnamed",
                                Asked::MouseSet},
                      AmissCase{"PlainCallAnsweredForAnotherCall", "misnumbered", Asked::MouseSet},
                      AmissCase{"WaitAnsweredForTheOtherWait", "misnamed", Asked::Wait},
                      AmissCase{"WaitAnsweredForAnotherCall", "misnumbered", Asked::Wait}),
    [](const ::testing::TestParamInfo<AmissCase>& info) { return std::string(info.param.name); });

// ---- a bridge that ends as it starts ----------------------------------------------------------

// Seen by its process's end, not at the start's 5 s limit: Connect(1) fails with its reason
// well before that. The message goes to the debugger output, so that the time is the plug-in's
// alone; the bound leaves room for the emulator's start of the stand-in on a loaded machine.
TEST_F(BridgeStandInTest, EndingAsItStartsIsSeenAtOnce) {
    placeStandIn("exit");
    SetEnvironmentVariableA("KVO_SCANNER_MESSAGES", "debug");
    testenv::DebugCapture debug;
    Clock::time_point start = Clock::now();
    int32_t result = plugin->Connect(1);
    long took = msSince(start);
    SetEnvironmentVariableA("KVO_SCANNER_MESSAGES", nullptr);
    printf("[ info ] Connect(1) took %ld ms\n", took);
    EXPECT_EQ(result, 0);
    EXPECT_LT(took, 3000);
    EXPECT_EQ(plugin->IsConnected(), 0);
    std::vector<std::string> lines = debug.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                return line.find("KvoScannerCimcore message: ") == 0 &&
                                       line.find("ended as it started (exit code 3)") !=
                                           std::string::npos;
                            }),
              1)
        << testing::PrintToString(lines);
}

// ---- a host's window while its thread waits for the bridge --------------------------------------

struct SentCase {
    const char* name;
    const char* mode;  // the stand-in's
    bool start;        // the wait is the bridge's start (Connect(1)), else MouseSet's answer
};

std::ostream& operator<<(std::ostream& out, const SentCase& c) {
    return out << c.name;
}

class BridgeSentMessageTest : public BridgeStandInTest,
                              public ::testing::WithParamInterface<SentCase> {};

// Another thread's SendMessage to the window of a thread that waits for the bridge returns at
// once, not when the wait has taken a second (from then on the thread's other messages are
// dispatched too), nor at the call's end: the sender is a sink handing its points over.
TEST_P(BridgeSentMessageTest, ReachTheWindowAtOnce) {
    const SentCase& c = GetParam();
    placeStandIn(c.mode);
    if (!c.start) connect();
    static std::atomic<int> delivered;
    delivered.store(0);
    WNDCLASSA windowClass;
    memset(&windowClass, 0, sizeof windowClass);
    windowClass.lpszClassName = "KvoSentDuringWaitHost";
    windowClass.lpfnWndProc = [](HWND window, UINT message, WPARAM w, LPARAM l) -> LRESULT {
        if (message == WM_APP) {
            ++delivered;
            return 1;
        }
        return DefWindowProcA(window, message, w, l);
    };
    RegisterClassA(&windowClass);
    std::atomic<HWND> window{nullptr};
    std::atomic<bool> calling{false}, done{false};
    Clock::time_point called;
    long took = 0;
    int32_t result = -1;
    std::thread host([&] {
        HWND own = CreateWindowA("KvoSentDuringWaitHost", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                 nullptr, nullptr);
        called = Clock::now();
        window.store(own);
        calling.store(true);
        result = c.start ? plugin->Connect(1) : plugin->MouseSet(4);
        took = msSince(called);
        done.store(true);
        DestroyWindow(own);
    });
    while (!calling.load()) testenv::sleepMs(1);
    ASSERT_NE(window.load(), nullptr);
    DWORD_PTR answer = 0;
    LRESULT sent = SendMessageTimeoutA(window.load(), WM_APP, 0, 0, SMTO_NORMAL, 10000, &answer);
    long returned = msSince(called);
    bool beforeTheEnd = !done.load();
    host.join();
    UnregisterClassA("KvoSentDuringWaitHost", nullptr);
    printf("[ info ] %s: SendMessage returned %ld ms into a call of %ld ms\n", c.name, returned,
           took);
    EXPECT_NE(sent, 0);
    EXPECT_EQ(answer, 1u);
    EXPECT_EQ(delivered.load(), 1);
    EXPECT_TRUE(beforeTheEnd);
    // Within the wait's first second, with room for a loaded machine.
    EXPECT_LT(returned, 900);
    EXPECT_GE(took, 1500) << "the call was not slow: nothing was waited for";
    EXPECT_EQ(result, 0);
}

INSTANTIATE_TEST_SUITE_P(Bridge, BridgeSentMessageTest,
                         ::testing::Values(SentCase{"DuringTheStart", "hang", true},
                                           SentCase{"DuringACall", "slow", false}),
                         [](const ::testing::TestParamInfo<SentCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- the way a wait for a sample goes ---------------------------------------------------------

// The measurement's waits go by the answer board, one at a time, never by the pipe: the
// stand-in serves the board as the bridge does and marks each sample with the way its request
// came (y 1 the board, 2 the pipe).
TEST_F(BridgeStandInTest, WaitsOfAMeasurementGoByTheBoard) {
    placeStandIn("board");
    connect();
    plugin->ButtonModeSet(1);
    ASSERT_EQ(plugin->MeasureStart(&sink), 0);
    Clock::time_point begun = Clock::now();
    while (sink.count() < 101 && msSince(begun) < 20000) testenv::sleepMs(10);
    EXPECT_EQ(plugin->MeasureStop(), 0);
    int board = 0, pipe = 0;
    for (const testenv::RecordingSink::Point& p : sink.points()) {
        if (p.position[1] == 1) ++board;
        if (p.position[1] == 2) ++pipe;
    }
    printf("[ info ] %d waits by the board, %d by the pipe\n", board, pipe);
    EXPECT_GE(board, 100);
    EXPECT_EQ(pipe, 0);
}

// ---- button 2 through the bridge --------------------------------------------------------------

struct Button2Case {
    const char* name;
    int32_t mode;
    int32_t detect;
    std::vector<Step> steps;
    Calls expected;
};

std::ostream& operator<<(std::ostream& out, const Button2Case& c) {
    return out << c.name;
}

class BridgeButton2Test : public SessionTest, public ::testing::WithParamInterface<Button2Case> {};

// A sample with button 2 pressed reaches the loop as button 2, through either wait (mode 0
// takes the plain one, mode 1 the extended one).
TEST_P(BridgeButton2Test, ReachesTheSinkAsButton2) {
    const Button2Case& c = GetParam();
    EXPECT_EQ(session(c.mode, c.detect, c.steps), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Bridge, BridgeButton2Test,
    ::testing::Values(Button2Case{"ClickThroughTheExtendedWait",
                                  1,
                                  1,
                                  {S(0, 1), S(1, 1, 1), S(2, 1, 1), S(3, 1), S(4, 1)},
                                  {"AB", "SB", "SP(0,0,0)", "BD1", "BC", "SP(4,0,0)"}},
                      Button2Case{"PressThroughThePlainWait",
                                  0,
                                  2,
                                  {S(0), S(1, 0, 1), S(2), S(2)},
                                  {"AB", "T(0,0,0)", "BD1", "BP", "T(2,0,0)"}}),
    [](const ::testing::TestParamInfo<Button2Case>& info) { return std::string(info.param.name); });

// ---- the 30 s limit of the arm's long calls
// ------------------------------------------------------

struct HungCase {
    const char* name;
    const char* entryPoint;  // hangs in the arm library
    const char* call;        // the export that reaches it
    bool connected;          // the plug-in is connected before the call
    int32_t result;          // what the export returns
    bool message;            // the lost bridge's message is shown
};

std::ostream& operator<<(std::ostream& out, const HungCase& c) {
    return out << c.name;
}

const HungCase kHungCases[] = {
    {"Connect", "RDS_InitializeAndConnect", "Connect1", false, 2, true},
    {"ResetOfAConnection", "RDS_ResetArm", "Connect2", true, 2, true},
    {"Reset", "RDS_ResetArm", "Reset", true, 0, true},
    // The arm's connection ended with the bridge that was ended: what Connect(0) asked for.
    {"Disconnect", "RDS_Disconnect", "Connect0", true, 0, false},
    // Config returns once its dialog is closed: 1, the button's call having failed.
    {"SettingsButton", "RDS_EditProfileSettings", "Settings", true, 1, false},
    {"SpecialFunctionsButton", "RDS_SpecialFunctionsDialog", "SpecialFunctions", true, 1, false},
};

struct SettingsDialogOf {
    DWORD thread;
    HWND found;
};

HWND settingsDialogOf(DWORD thread) {
    SettingsDialogOf search{thread, nullptr};
    EnumWindows(
        [](HWND window, LPARAM p) -> BOOL {
            auto* s = reinterpret_cast<SettingsDialogOf*>(p);
            char title[64] = "";
            GetWindowTextA(window, title, sizeof title);
            if (strcmp(title, "Cimcore Settings") == 0 && IsWindowVisible(window) &&
                GetWindowThreadProcessId(window, nullptr) == s->thread) {
                s->found = window;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// An arm call that never returns ends at its 30 s limit, not before and not much after: the
// bridge is ended, the export returns its failure value, and a connection or reset names the
// lost bridge. One plug-in (and bridge) per case, the cases side by side.
class BridgeLimitTest : public PluginTest {};

TEST_F(BridgeLimitTest, ArmCallsThatHangEndAtTheirThirtySecondLimit) {
    constexpr size_t kCases = sizeof kHungCases / sizeof kHungCases[0];
    std::vector<std::unique_ptr<testenv::Plugin>> plugins;
    for (const HungCase& c : kHungCases) {
        plugins.push_back(std::make_unique<testenv::Plugin>());
        if (c.connected) ASSERT_EQ(plugins.back()->Connect(1), 0) << c.name;
    }
    for (const HungCase& c : kHungCases) arm->setHang(c.entryPoint, 1);
    std::vector<int32_t> results(kCases, -1);
    std::vector<std::atomic<long>> took(kCases);
    for (std::atomic<long>& t : took) t.store(-1);
    std::vector<std::atomic<DWORD>> threads(kCases);
    std::atomic<size_t> returned{0};
    std::vector<std::thread> calls;
    for (size_t i = 0; i < kCases; ++i) {
        calls.emplace_back([&, i] {
            const HungCase& c = kHungCases[i];
            testenv::Plugin& p = *plugins[i];
            threads[i].store(GetCurrentThreadId());
            std::string call = c.call;
            Clock::time_point start = Clock::now();
            if (call == "Connect1") results[i] = p.Connect(1);
            if (call == "Connect2") results[i] = p.Connect(2);
            if (call == "Reset") results[i] = p.Reset();
            if (call == "Connect0") results[i] = p.Connect(0);
            if (call == "Settings" || call == "SpecialFunctions") results[i] = p.Config();
            if (took[i].load() < 0) took[i].store(msSince(start));
            ++returned;
        });
    }
    // The dialogs' buttons, clicked without waiting for their calls; each dialog is closed once
    // its plug-in has lost the bridge.
    std::vector<std::thread> closers;
    for (size_t i = 0; i < kCases; ++i) {
        std::string call = kHungCases[i].call;
        if (call != "Settings" && call != "SpecialFunctions") continue;
        HWND dialog = nullptr;
        Clock::time_point begun = Clock::now();
        while (!dialog && msSince(begun) < 30000) {
            if (DWORD thread = threads[i].load()) dialog = settingsDialogOf(thread);
            if (!dialog) testenv::sleepMs(5);
        }
        EXPECT_NE(dialog, nullptr) << kHungCases[i].name;
        if (!dialog) continue;
        Clock::time_point clicked = Clock::now();
        PostMessageA(GetDlgItem(dialog, call == "Settings" ? 1029 : 1030), BM_CLICK, 0, 0);
        closers.emplace_back([&, i, dialog, clicked] {
            while (plugins[i]->IsConnected() && msSince(clicked) < 60000) testenv::sleepMs(10);
            took[i].store(msSince(clicked));
            PostMessageA(dialog, WM_COMMAND, IDOK, 0);
        });
    }
    // A call past its limit and more is held by the arm: let go, so that the test ends.
    Clock::time_point begun = Clock::now();
    while (returned.load() < kCases && msSince(begun) < 60000) testenv::sleepMs(20);
    for (const HungCase& c : kHungCases) arm->setHang(c.entryPoint, 0);
    for (std::thread& t : closers) t.join();
    for (std::thread& t : calls) t.join();
    size_t lost = 0;
    for (const std::string& text : messages.texts()) {
        EXPECT_NE(text.find("did not answer a call within its limit"), std::string::npos) << text;
        ++lost;
    }
    size_t expectedMessages = 0;
    for (size_t i = 0; i < kCases; ++i) {
        const HungCase& c = kHungCases[i];
        printf("[ info ] %s: %s returned %d after %ld ms\n", c.name, c.call, results[i],
               took[i].load());
        EXPECT_EQ(results[i], c.result) << c.name;
        EXPECT_GE(took[i].load(), 29500) << c.name;
        EXPECT_LT(took[i].load(), 45000) << c.name;
        EXPECT_EQ(plugins[i]->IsConnected(), 0) << c.name;
        if (c.message) ++expectedMessages;
    }
    EXPECT_EQ(lost, expectedMessages);
    plugins.clear();
}

}  // namespace
