// The virtual arm's control channel: this (64-bit) process drives virtual arms that i686 peer
// processes load (kvo-arm-peer, a stand-in for the plug-in's bridge), through the same calls
// the tests make in-process.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/hosts.h"
#include "tools/virtual-arm/arm_channel.h"
#include "tools/virtual-arm/arm_channel_client.h"

namespace {

using armchannel::ArmControl;
using Clock = std::chrono::steady_clock;
using Lines = std::vector<std::string>;

long msSince(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

std::string armDirectory(const std::string& variant) {
    return testenv::joinPath(testenv::joinPath(testenv::i686BuildDir(), "arms"), variant);
}

// An i686 process holding a virtual arm, told what to call line by line.
class Peer {
  public:
    // withChannel false: started without the channel's variable in its environment.
    explicit Peer(const std::string& variant, bool withChannel = true) {
        std::string program = testenv::joinPath(testenv::i686BuildDir(), "tests\\kvo-arm-peer.exe");
        std::string command = "\"" + program + "\" \"" +
                              testenv::joinPath(armDirectory(variant), "winrds.dll") + "\"";
        SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
        HANDLE childIn = nullptr, childOut = nullptr;
        CreatePipe(&childIn, &m_toPeer, &inherit, 0);
        CreatePipe(&m_fromPeer, &childOut, &inherit, 0);
        SetHandleInformation(m_toPeer, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(m_fromPeer, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOA startup = {};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = childIn;
        startup.hStdOutput = childOut;
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        char channel[256] = "";
        if (!withChannel) {
            GetEnvironmentVariableA(armchannel::kVariable, channel, sizeof channel);
            SetEnvironmentVariableA(armchannel::kVariable, nullptr);
        }
        PROCESS_INFORMATION process = {};
        if (CreateProcessA(program.c_str(), &command[0], nullptr, nullptr, TRUE, 0, nullptr,
                           nullptr, &startup, &process)) {
            m_process = process.hProcess;
            CloseHandle(process.hThread);
        }
        if (!withChannel) SetEnvironmentVariableA(armchannel::kVariable, channel);
        CloseHandle(childIn);
        CloseHandle(childOut);
        m_ready = m_process && readLine() == "ready";
    }
    ~Peer() {
        if (m_process) {
            ask("exit");
            if (WaitForSingleObject(m_process, 10000) != WAIT_OBJECT_0) kill();
            CloseHandle(m_process);
        }
        CloseHandle(m_toPeer);
        CloseHandle(m_fromPeer);
    }
    bool ready() const { return m_ready; }

    // The peer's answer to one command; "<no answer>" when it gives none within 20 s.
    std::string ask(const std::string& command) {
        std::string line = command + "\n";
        DWORD written = 0;
        WriteFile(m_toPeer, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
        return command == "exit" ? std::string() : readLine();
    }
    void kill() {
        TerminateProcess(m_process, 9);
        WaitForSingleObject(m_process, 10000);
    }

  private:
    std::string readLine() {
        std::string line;
        Clock::time_point start = Clock::now();
        while (msSince(start) < 20000) {
            DWORD available = 0;
            if (!PeekNamedPipe(m_fromPeer, nullptr, 0, nullptr, &available, nullptr)) break;
            if (available == 0) {
                Sleep(1);
                continue;
            }
            char c;
            DWORD read = 0;
            if (!ReadFile(m_fromPeer, &c, 1, &read, nullptr) || read == 0) break;
            if (c == '\n') return line;
            if (c != '\r') line += c;
        }
        return "<no answer>";
    }

    HANDLE m_process = nullptr;
    HANDLE m_toPeer = nullptr;
    HANDLE m_fromPeer = nullptr;
    bool m_ready = false;
};

// The entry points of the call log, without their arguments.
Lines entryPoints(ArmControl& arm) {
    int length = arm.logText(nullptr, 0);
    std::string text(static_cast<size_t>(length) + 1, '\0');
    arm.logText(&text[0], length + 1);
    Lines names;
    std::istringstream stream(text.c_str());
    for (std::string line; std::getline(stream, line);)
        names.push_back(line.substr(0, line.find('(')));
    return names;
}

bool waitFor(const std::function<bool()>& condition, int timeoutMs = 5000) {
    Clock::time_point start = Clock::now();
    while (!condition()) {
        if (msSince(start) > timeoutMs) return false;
        Sleep(1);
    }
    return true;
}

class ChannelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        arm = ArmControl::forDirectory(armDirectory("full"));
        // Arms of earlier tests have gone: nothing of theirs is left to answer.
        ASSERT_TRUE(waitFor([&] { return !arm->connected(); }));
        arm->reset();
    }
    std::shared_ptr<ArmControl> arm;
};

TEST_F(ChannelTest, WhatWasSetBeforeTheArmCameIsInPlaceAtItsFirstCall) {
    arm->setVersion(2, 3, 4);
    arm->setConnectResult(0);
    arm->setErrorText("Cable unplugged");
    arm->queueSample(7, 0, 0, 0, 0, 1, 0, 0);
    Peer peer("full");
    ASSERT_TRUE(peer.ready());
    EXPECT_EQ(peer.ask("version"), "2.3.4");
    EXPECT_EQ(peer.ask("connect"), "0");
    EXPECT_EQ(peer.ask("error"), "Cable unplugged");
    EXPECT_EQ(peer.ask("wait"), "1 7");
    EXPECT_EQ(entryPoints(*arm),
              (Lines{"RDS_GetVersion", "RDS_InitializeAndConnect", "RDS_GetErrorMessage",
                     "RDS_WaitAndRecordOnProbeFunction"}));
}

TEST_F(ChannelTest, CallsMadeWhileTheArmIsConnectedReachItAtOnce) {
    Peer peer("full");
    EXPECT_EQ(peer.ask("version"), "5.1.3");
    ASSERT_TRUE(arm->connected());
    for (int result : {0, 1, 0}) {
        arm->setConnectResult(result);
        EXPECT_EQ(peer.ask("connect"), std::to_string(result));
    }
    arm->queueSample(3, 0, 0, 0, 0, 1, 0, 0);
    EXPECT_EQ(peer.ask("wait"), "1 3");
    EXPECT_EQ(arm->samplesDelivered(), 1);
    int major = 0, minor = 0, build = 0;
    ASSERT_TRUE(arm->version(major, minor, build));
    EXPECT_EQ(major * 100 + minor * 10 + build, 513);
    EXPECT_NE(arm->libraryFile().find("winrds.dll"), std::string::npos) << arm->libraryFile();
}

// A bridge that ends takes its arm along; the next one loads a fresh arm, which gets the
// settings again, and the script items no arm has taken yet, but not those the first one took.
// The call log covers both.
TEST_F(ChannelTest, AFreshArmGetsTheSettingsAgainButNotTheScriptItemsTaken) {
    int before = arm->instances();
    arm->setConnectResult(0);
    arm->queueSample(1, 0, 0, 0, 0, 1, 0, 0);
    arm->queueSample(2, 0, 0, 0, 0, 1, 0, 0);
    {
        Peer first("full");
        EXPECT_EQ(first.ask("wait"), "1 1");
        first.kill();
    }
    ASSERT_TRUE(waitFor([&] { return !arm->connected(); }));
    arm->queueSample(3, 0, 0, 0, 0, 1, 0, 0);  // no arm now: kept for the next
    Peer second("full");
    EXPECT_EQ(second.ask("connect"), "0");
    EXPECT_EQ(second.ask("wait"), "1 3");
    EXPECT_EQ(second.ask("wait"), "0 0");  // the 2 went with the first arm
    EXPECT_EQ(arm->instances(), before + 2);
    EXPECT_EQ(entryPoints(*arm),
              (Lines{"RDS_WaitAndRecordOnProbeFunction", "RDS_InitializeAndConnect",
                     "RDS_WaitAndRecordOnProbeFunction"}));
}

// With no arm connected every question gets a fresh arm's answer, also once an arm that had
// delivered samples has gone.
TEST_F(ChannelTest, WithoutAnArmQuestionsGetAFreshArmsAnswers) {
    for (bool armHasBeen : {false, true}) {
        SCOPED_TRACE(armHasBeen ? "after an arm has gone" : "before any arm");
        if (armHasBeen) {
            arm->queueSample(4, 0, 0, 0, 0, 1, 0, 0);
            Peer peer("full");
            EXPECT_EQ(peer.ask("wait"), "1 4");
            EXPECT_EQ(arm->samplesDelivered(), 1);
            peer.kill();
            ASSERT_TRUE(waitFor([&] { return !arm->connected(); }));
        }
        EXPECT_EQ(arm->samplesDelivered(), 0);
        EXPECT_EQ(arm->waitsInProgress(), 0);
        char text[64] = "untouched";
        EXPECT_EQ(arm->traceStatus(text, sizeof text), 0);
        EXPECT_STREQ(text, "");
        EXPECT_EQ(arm->traceServed(), 0);
        EXPECT_EQ(arm->traceFinished(), 0);
        int major = -1, minor = -1, build = -1;
        EXPECT_FALSE(arm->version(major, minor, build));
        EXPECT_EQ(arm->libraryFile(), "");
        Clock::time_point start = Clock::now();
        EXPECT_EQ(arm->waitUntilConsumed(100), 0);
        EXPECT_GE(msSince(start), 90);
    }
}

TEST_F(ChannelTest, WaitUntilConsumedWaitsForAnArmToCome) {
    arm->queueSample(5, 0, 0, 0, 0, 1, 0, 0);
    std::string first, second;
    std::atomic<bool> answered{false};
    std::thread bridge([&] {
        Sleep(300);
        Peer peer("full");
        first = peer.ask("wait");
        second = peer.ask("wait");  // the wait after the last item: the loop has handled it
        waitFor([&] { return answered.load(); }, 20000);
    });
    Clock::time_point start = Clock::now();
    EXPECT_EQ(arm->waitUntilConsumed(15000), 1);
    EXPECT_GE(msSince(start), 250);
    answered = true;
    bridge.join();
    EXPECT_EQ(first, "1 5");
    EXPECT_EQ(second, "0 0");
}

// Whatever the arm logged before a question was asked is in its answer, however soon after
// the call it comes; a clear drops exactly those lines.
TEST_F(ChannelTest, TheLogHoldsEveryLineLoggedBeforeTheQuestion) {
    Peer peer("full");
    for (int i = 1; i <= 20; ++i) {
        peer.ask(i % 2 ? "connect" : "disconnect");
        ASSERT_EQ(arm->logCount(), i);
    }
    arm->logClear();
    EXPECT_EQ(arm->logCount(), 0);
    peer.ask("disconnect");
    EXPECT_EQ(entryPoints(*arm), Lines{"RDS_Disconnect"});
    arm->reset();
    EXPECT_TRUE(entryPoints(*arm).empty());
}

TEST_F(ChannelTest, EachFolderIsAnArmOfItsOwnWhateverItsSpelling) {
    std::string directory = armDirectory("no-getversion");
    std::shared_ptr<ArmControl> other = ArmControl::forDirectory(directory);
    other->reset();
    other->setConnectResult(0);
    arm->setConnectResult(1);
    // The same folder in capitals, with forward slashes and a separator at the end.
    std::string spelt = directory;
    for (char& c : spelt) c = c == '\\' ? '/' : static_cast<char>(toupper(c));
    std::shared_ptr<ArmControl> same = ArmControl::forDirectory(spelt + "/");
    int before = same->instances();

    Peer full("full");
    Peer old("no-getversion");
    EXPECT_EQ(full.ask("connect"), "1");
    EXPECT_EQ(old.ask("connect"), "0");
    EXPECT_EQ(old.ask("version"), "none");
    int major, minor, build;
    EXPECT_TRUE(arm->version(major, minor, build));
    EXPECT_FALSE(other->version(major, minor, build));  // no RDS_GetVersion in that arm
    EXPECT_EQ(entryPoints(*arm), (Lines{"RDS_InitializeAndConnect", "RDS_GetVersion"}));
    EXPECT_EQ(entryPoints(*other), Lines{"RDS_InitializeAndConnect"});
    EXPECT_EQ(same->instances(), before + 1);
    EXPECT_EQ(entryPoints(*same), Lines{"RDS_InitializeAndConnect"});
}

// Without the variable the arm is what it always was: its own settings, its own log.
TEST_F(ChannelTest, AnArmStartedWithoutTheVariableRunsOnItsOwn) {
    int before = arm->instances();
    arm->setConnectResult(0);
    Peer alone("full", false);
    EXPECT_EQ(alone.ask("connect"), "1");
    EXPECT_EQ(alone.ask("locallog"), "1");
    EXPECT_EQ(arm->instances(), before);
    EXPECT_TRUE(entryPoints(*arm).empty());
    // With it, the line is the controller's.
    Peer driven("full");
    EXPECT_EQ(driven.ask("connect"), "0");
    EXPECT_EQ(driven.ask("locallog"), "0");
    EXPECT_EQ(entryPoints(*arm), Lines{"RDS_InitializeAndConnect"});
}

// The thread serving the channel runs in the arm library: a loader that lets the library go
// does not pull the code from under it.
TEST_F(ChannelTest, TheArmIsStillServedAfterItsLoaderLetsItGo) {
    Peer peer("full");
    arm->queueSample(6, 0, 0, 0, 0, 1, 0, 0);
    EXPECT_EQ(peer.ask("wait"), "1 6");
    EXPECT_EQ(peer.ask("unload"), "unloaded");
    arm->setBlocking(0);
    EXPECT_EQ(arm->samplesDelivered(), 1);
    EXPECT_TRUE(arm->connected());
}

// A question that waits (here for a queue no wait consumes) holds up no other caller.
TEST_F(ChannelTest, AWaitingQuestionHoldsUpNoOtherCall) {
    Peer peer("full");
    EXPECT_EQ(peer.ask("version"), "5.1.3");
    arm->queueSample(1, 0, 0, 0, 0, 1, 0, 0);
    int consumed = -1;
    std::thread waiting([&] { consumed = arm->waitUntilConsumed(2000); });
    Sleep(200);
    Clock::time_point start = Clock::now();
    arm->setConnectResult(0);
    EXPECT_EQ(arm->samplesDelivered(), 0);
    EXPECT_EQ(peer.ask("connect"), "0");
    EXPECT_LT(msSince(start), 1000);
    waiting.join();
    EXPECT_EQ(consumed, 0);
}

}  // namespace
