// The 64-bit stub on its own, linked into this program, with the bridge it starts from this
// program's folder and the i686 virtual arm in that bridge: how a wait's answer and the button
// events before it reach the caller, and how a bridge that ends is seen.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/hosts.h"
#include "tests/support/test_env.h"
#include "winrds/winrds_stub.h"

namespace {

constexpr uint16_t kHoldReader = 7;  // a press from the library's own thread that holds the reader

std::mutex g_seenLock;
std::vector<std::string> g_seen;  // "b1,b2" of each event, with "other thread" where not ours
DWORD g_caller = 0;
std::atomic<bool> g_readerHeld{false};
// Set to hold the reader until it is cleared, in place of a short hold.
std::atomic<bool> g_holdReader{false};

int32_t KVO_STDCALL recordEvent(ButtonEvent* event) {
    if (event->button1State == kHoldReader) {
        // Reported from outside any wait, so the stub runs this on its reader thread: the
        // messages behind it on the pipe wait until it returns.
        g_readerHeld.store(true);
        if (!g_holdReader.load()) Sleep(400);
        for (int i = 0; i < 30000 && g_holdReader.load(); ++i) Sleep(1);
        return 1;
    }
    std::string text =
        std::to_string(event->button1State) + "," + std::to_string(event->button2State);
    if (GetCurrentThreadId() != g_caller) text += " other thread";
    std::lock_guard<std::mutex> lock(g_seenLock);
    g_seen.push_back(text);
    return 1;
}

std::vector<std::string> seen() {
    std::lock_guard<std::mutex> lock(g_seenLock);
    return g_seen;
}

// The bridge beside this program, as beside the plug-in; gone again with the object.
struct BridgeBesideThisProgram {
    BridgeBesideThisProgram() {
        char self[MAX_PATH] = "";
        GetModuleFileNameA(nullptr, self, sizeof self);
        path = self;
        path = path.substr(0, path.find_last_of("\\/") + 1) + "kvo-arm-bridge.exe";
        copied = testenv::copyFile(testenv::joinPath(testenv::i686BuildDir(), "kvo-arm-bridge.exe"),
                                   path);
    }
    ~BridgeBesideThisProgram() { DeleteFileA(path.c_str()); }
    std::string path;
    bool copied = false;
};

}  // namespace

// The stub loaded, with the bridge beside this program and the virtual arm in it; unloaded
// again after the test.
class BridgeStub : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(bridge.copied) << "no kvo-arm-bridge.exe in " << testenv::i686BuildDir();
        testenv::setInstallDirectory(arm.directory);
        ASSERT_EQ(winrds::LoadWinRds(0), 0);
    }
    void TearDown() override {
        g_holdReader.store(false);  // a test that failed while it held the reader
        winrds::UnloadWinRds();
        testenv::deleteArmKey();
    }
    BridgeBesideThisProgram bridge;
    testenv::VirtualArm arm;
};

// The button events the library reports during a wait reach the caller's callback, in order,
// before the wait returns, even when the bridge has put the answer where the caller finds it
// at once while the events are still on their way through the stub's reader (held up here).
TEST_F(BridgeStub, ButtonEventsOfAWaitComeBeforeItsAnswerWhenTheReaderLags) {
    g_caller = GetCurrentThreadId();

    ProbeSampleEx record;
    memset(&record, 0, sizeof record);
    record.sample.buttonCallback = recordEvent;
    // A first wait gives the library the callback it reports presses from its own thread with.
    arm.queueSample(1, 0, 0, 0, 0, 1, 0, 0);
    ASSERT_EQ(winrds::RDS_WaitAndRecordOnProbeFunctionEx(&record), 1);
    arm.fireEventAsync(kHoldReader, 0);
    for (int i = 0; i < 5000 && !g_readerHeld.load(); ++i) Sleep(1);
    ASSERT_TRUE(g_readerHeld.load()) << "the stub's reader never ran the library's press";

    arm.queueEvent(1, 0);
    arm.queueEvent(0, 0);
    arm.queueSample(2, 0, 0, 0, 0, 1, 0, 0);
    // A long pause: the bridge has answered before the caller looks, its events not yet in.
    winrds::PauseStartingWait(&record, 100);
    ASSERT_EQ(winrds::RDS_WaitAndRecordOnProbeFunctionEx(&record), 1);
    EXPECT_EQ(seen(), (std::vector<std::string>{"1,0", "0,0"}));
    EXPECT_EQ(record.sample.position[0], 2.0);
}

// Two threads wait at once while the arm holds every wait: the second wait reaches the library
// beside the first (the bridge serves a wait sent while another is held up on a thread of its
// own), and each gets its own sample once the arm delivers again.
TEST_F(BridgeStub, AWaitTheArmHoldsHoldsUpNoOtherWait) {
    arm.setBlocking(1);

    ProbeSampleEx first, second;
    memset(&first, 0, sizeof first);
    memset(&second, 0, sizeof second);
    std::atomic<int> firstResult{-1}, secondResult{-1};
    std::thread one([&] { firstResult.store(winrds::RDS_WaitAndRecordOnProbeFunctionEx(&first)); });
    for (int i = 0; i < 10000 && arm.waitsInProgress() < 1; ++i) Sleep(1);
    EXPECT_EQ(arm.waitsInProgress(), 1);
    std::thread two(
        [&] { secondResult.store(winrds::RDS_WaitAndRecordOnProbeFunctionEx(&second)); });
    for (int i = 0; i < 10000 && arm.waitsInProgress() < 2; ++i) Sleep(1);
    EXPECT_EQ(arm.waitsInProgress(), 2) << "the second wait never reached the library";

    arm.queueSample(1, 0, 0, 0, 0, 1, 0, 0);
    arm.queueSample(2, 0, 0, 0, 0, 1, 0, 0);
    arm.setBlocking(0);
    one.join();
    two.join();
    EXPECT_EQ(firstResult.load(), 1);
    EXPECT_EQ(secondResult.load(), 1);
    EXPECT_EQ(first.sample.position[0] + second.sample.position[0], 3.0);
}

// A bridge that ends while the stub's reader is held up (here by the button callback that a
// press from the library's own thread runs on it) is lost at once for whoever asks, and named
// as lost: a reset made right after shows why, before the reader has seen the end itself.
TEST_F(BridgeStub, ABridgeThatEndedIsNamedAsLostBeforeTheReaderHasSeenIt) {
    ProbeSampleEx record;
    memset(&record, 0, sizeof record);
    record.sample.buttonCallback = recordEvent;
    arm.queueSample(1, 0, 0, 0, 0, 1, 0, 0);
    // On a thread of its own, as a measurement's waits are: a thread's waits keep to the bridge
    // they began with.
    int32_t waited = -1;
    std::thread([&] { waited = winrds::RDS_WaitAndRecordOnProbeFunctionEx(&record); }).join();
    ASSERT_EQ(waited, 1);
    g_readerHeld.store(false);
    g_holdReader.store(true);
    arm.fireEventAsync(kHoldReader, 0);
    for (int i = 0; i < 5000 && !g_readerHeld.load(); ++i) Sleep(1);
    ASSERT_TRUE(g_readerHeld.load()) << "the stub's reader never ran the library's press";

    std::vector<uint32_t> bridges = testenv::bridgeProcessesOf(GetCurrentProcessId());
    ASSERT_EQ(bridges.size(), 1u);
    HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, bridges[0]);
    ASSERT_NE(process, nullptr);
    ASSERT_TRUE(TerminateProcess(process, 7));
    ASSERT_EQ(WaitForSingleObject(process, 10000), WAIT_OBJECT_0);
    CloseHandle(process);

    EXPECT_TRUE(winrds::LinkLost());
    char text[1024] = "";
    EXPECT_TRUE(winrds::BridgeFault(text, sizeof text));
    EXPECT_NE(std::string(text).find("lost its arm bridge kvo-arm-bridge.exe"), std::string::npos)
        << text;
    EXPECT_NE(std::string(text).find("ended (exit code 7)"), std::string::npos) << text;
    EXPECT_TRUE(g_readerHeld.load() && g_holdReader.load()) << "the reader was let go too soon";
    g_holdReader.store(false);
}
