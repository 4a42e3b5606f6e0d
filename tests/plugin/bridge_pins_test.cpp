// The 64-bit plug-in's way to its bridge, seen from a host: which answer a call takes, how soon
// a bridge that ends is seen, the messages a host's window gets while it waits, the way a wait
// for a sample goes, and a sample's button 2 on its way through.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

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
// well before that (the bound leaves room for a loaded machine and the emulator's start).
TEST_F(BridgeStandInTest, EndingAsItStartsIsSeenAtOnce) {
    placeStandIn("exit");
    Clock::time_point start = Clock::now();
    EXPECT_EQ(plugin->Connect(1), 0);
    long took = msSince(start);
    printf("[ info ] Connect(1) took %ld ms\n", took);
    EXPECT_LT(took, 2500);
    EXPECT_EQ(plugin->IsConnected(), 0);
    std::vector<std::string> texts = messages.texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find("ended as it started (exit code 3)"), std::string::npos) << texts[0];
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

}  // namespace
