// The 64-bit plug-in's bridge process (kvo-arm-bridge.exe, which holds the arm library) going
// wrong: ended from outside, missing, hung, broken. Every export returns within its bound, a
// bridge fault is named as one, and a later Connect(1) starts a fresh bridge that works.
#include <windows.h>
// after windows.h, whose types they use
#include <aclapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <thread>

#include "bridge/protocol.h"
#include "tests/plugin/session.h"

namespace {

using Clock = std::chrono::steady_clock;

long msSince(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// The bridge processes this process has started and that are still running.
std::vector<uint32_t> bridgeProcesses() {
    return testenv::bridgeProcessesOf(GetCurrentProcessId());
}

bool endProcess(DWORD id) {
    HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id);
    if (!process) return false;
    bool ended =
        TerminateProcess(process, 1) && WaitForSingleObject(process, 10000) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
}

struct KillCase {
    const char* name;
    bool insideAWait;  // the arm holds the loop in its wait when the bridge goes
};

class BridgeKilledTest : public SessionTest, public ::testing::WithParamInterface<KillCase> {};

TEST_P(BridgeKilledTest, EndsTheMeasurementQuietlyAndAFreshBridgeConnects) {
    connect();
    plugin->ButtonModeSet(1);
    std::vector<uint32_t> bridges = bridgeProcesses();
    ASSERT_EQ(bridges.size(), 1u) << "one bridge, started by Connect";
    queue({S(0), S(1), S(2)});
    ASSERT_EQ(plugin->MeasureStart(&sink), 0);
    ASSERT_EQ(arm->waitUntilConsumed(20000), 1);
    if (GetParam().insideAWait) {
        arm->setBlocking(1);
        // A wait seen once may be one that began before the arm blocked, about to return: the
        // arm holds the loop once a wait is still there a moment later.
        bool held = false;
        for (int i = 0; i < 5000 && !held; ++i) {
            testenv::sleepMs(1);
            if (arm->waitsInProgress() == 0) continue;
            testenv::sleepMs(50);
            held = arm->waitsInProgress() == 1;
        }
        ASSERT_TRUE(held) << "the arm never held the loop in a wait";
    }

    ASSERT_TRUE(endProcess(bridges[0]));
    arm->setBlocking(0);  // for the fresh arm
    testenv::sleepMs(200);
    const Calls before = {"AB", "T(0,0,0)", "T(1,0,0)", "T(2,0,0)"};
    EXPECT_EQ(sink.calls(), before);
    Clock::time_point start = Clock::now();
    EXPECT_EQ(plugin->MeasureStop(), 0);
    long took = msSince(start);
    printf("[ info ] stop after the bridge was ended (%s) took %ld ms\n", GetParam().name, took);
    EXPECT_LT(took, 2000);  // below the 2500 ms bounded wait, with room for a loaded emulator
    EXPECT_EQ(sink.calls(), before);
    EXPECT_TRUE(messages.texts().empty());
    EXPECT_EQ(plugin->IsConnected(), 0);

    // A fresh bridge, with a fresh arm, on the next Connect; it measures as the first did.
    arm->logClear();
    EXPECT_EQ(plugin->Connect(1), 0);
    EXPECT_EQ(plugin->IsConnected(), 1);
    EXPECT_EQ(arm->calls(),
              (Calls{"RDS_GetVersion()", "RDS_InitializeAndConnect(0)", "RDS_ResetArm(0,0,0)"}));
    std::vector<uint32_t> fresh = bridgeProcesses();
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_NE(fresh[0], bridges[0]);
    testenv::RecordingSink next;
    queue({S(5), S(6)});
    ASSERT_EQ(plugin->MeasureStart(&next), 0);
    ASSERT_EQ(arm->waitUntilConsumed(20000), 1);
    EXPECT_EQ(plugin->MeasureStop(), 0);
    EXPECT_EQ(next.calls(), (Calls{"AB", "T(5,0,0)", "T(6,0,0)"}));
    // And it goes with the plug-in.
    plugin->unload();
    EXPECT_TRUE(testenv::bridgesEnded(3000));
}

INSTANTIATE_TEST_SUITE_P(Bridge, BridgeKilledTest,
                         ::testing::Values(KillCase{"LoopRunning", false},
                                           KillCase{"WaitHeldByTheArm", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- faults of the bridge, by phase --------------------------------------------------------

enum class Phase {
    Start,      // Connect(1) starts the bridge
    PlainCall,  // MouseSet's call of the library gets no answer
    Wait,       // the loop's wait for a sample gets no answer; MeasureStop
    FirstWait,  // the loop's first wait: the bridge goes, or answers garbage
};

struct FaultCase {
    const char* name;
    // What lies beside the plug-in as its bridge: null none; "" the real one; else the
    // stand-in kvo_fake_bridge.exe in this mode (KVO_FAKE_BRIDGE), or "not-a-program": a text file.
    const char* bridge;
    Phase phase;
    const char* message;  // in the message shown (null: no message)
    long boundMs;         // the export returns within this
    int connected;        // IsConnected after the fault (-1: either)
};

std::ostream& operator<<(std::ostream& out, const FaultCase& c) {
    return out << c.name;
}

class BridgeFaultBase : public SessionTest {
  protected:
    void TearDown() override {
        SetEnvironmentVariableA("KVO_FAKE_BRIDGE", nullptr);
        SessionTest::TearDown();
    }
    std::string bridgePath() const {
        return testenv::joinPath(plugin->folder.path(), "kvo-arm-bridge.exe");
    }
    void placeBridge(const char* bridge) {
        DeleteFileA(bridgePath().c_str());
        SetEnvironmentVariableA("KVO_FAKE_BRIDGE", nullptr);
        if (!bridge) return;
        if (std::string(bridge) == "not-a-program") {
            FILE* file = fopen(bridgePath().c_str(), "w");
            ASSERT_TRUE(file);
            fputs("not a program\n", file);
            fclose(file);
            return;
        }
        std::string from =
            *bridge ? testenv::joinPath(testenv::i686BuildDir(), "tests\\kvo_fake_bridge.exe")
                    : testenv::joinPath(testenv::i686BuildDir(), "kvo-arm-bridge.exe");
        ASSERT_TRUE(testenv::copyFile(from, bridgePath())) << from;
        if (*bridge) SetEnvironmentVariableA("KVO_FAKE_BRIDGE", bridge);
    }
    // The real bridge again, and a session with it, from Connect(1) on.
    // `placed`: what lay beside the plug-in as its bridge (see FaultCase::bridge).
    void expectAFreshBridgeMeasures(const char* placed) {
        arm->setHang("RDS_RemoteMouseFunction", 0);
        arm->setBlocking(0);
        // A wait given up on leaves the arm now; its answer comes while no measurement runs
        // and goes nowhere. Samples queued before it left would be its own, and lost with it.
        for (int i = 0; i < 5000 && arm->waitsInProgress() != 0; ++i) testenv::sleepMs(1);
        EXPECT_EQ(arm->waitsInProgress(), 0);
        // A stand-in still running holds its file: it goes first.
        if (!placed || *placed) {
            for (uint32_t id : bridgeProcesses()) endProcess(id);
            placeBridge("");
        }
        EXPECT_EQ(plugin->Connect(1), 0);
        EXPECT_EQ(plugin->IsConnected(), 1);
        testenv::RecordingSink fresh;
        plugin->ButtonModeSet(1);
        queue({S(5), S(6)});
        ASSERT_EQ(plugin->MeasureStart(&fresh), 0);
        EXPECT_EQ(arm->waitUntilConsumed(20000), 1);
        EXPECT_EQ(plugin->MeasureStop(), 0);
        EXPECT_EQ(fresh.calls(), (Calls{"AB", "T(5,0,0)", "T(6,0,0)"}));
        EXPECT_EQ(plugin->Connect(0), 0);
    }
};

class BridgeFaultTest : public BridgeFaultBase, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(BridgeFaultTest, ReturnsInTimeNamesTheFaultAndAFreshBridgeMeasures) {
    const FaultCase& c = GetParam();
    placeBridge(c.bridge);
    if (c.phase == Phase::PlainCall && c.bridge && !*c.bridge) {
        arm->setHang("RDS_RemoteMouseFunction", 1);
    }
    if (c.phase == Phase::Wait) arm->setBlocking(1);
    plugin->ButtonModeSet(1);
    long took = 0;
    Clock::time_point start = Clock::now();
    switch (c.phase) {
        case Phase::Start:
            EXPECT_EQ(plugin->Connect(1), 0);
            took = msSince(start);
            break;
        case Phase::PlainCall:
            connect();
            start = Clock::now();
            // The call the bridge failed in returns its failure value: nothing was applied.
            EXPECT_EQ(plugin->MouseSet(4), 1);
            took = msSince(start);
            break;
        case Phase::Wait:
            connect();
            ASSERT_EQ(plugin->MeasureStart(&sink), 0);
            for (int i = 0; i < 5000 && arm->waitsInProgress() == 0; ++i) testenv::sleepMs(1);
            ASSERT_EQ(arm->waitsInProgress(), 1);
            start = Clock::now();
            EXPECT_EQ(plugin->MeasureStop(), 0);
            took = msSince(start);
            break;
        case Phase::FirstWait: {
            connect();
            ASSERT_EQ(plugin->MeasureStart(&sink), 0);
            // The bridge is seen gone within a second, whoever still holds its pipes.
            Clock::time_point begun = Clock::now();
            while (plugin->IsConnected() && msSince(begun) < 5000) testenv::sleepMs(10);
            if (c.connected == 0) EXPECT_LT(msSince(begun), 1000 + 1000);
            start = Clock::now();
            EXPECT_EQ(plugin->MeasureStop(), 0);
            took = msSince(start);
            // Nothing of the garbage, nor anything after the bridge went, reached the sink.
            EXPECT_EQ(sink.calls(), (Calls{"AB"}));
            break;
        }
    }
    printf("[ info ] %s: the export took %ld ms\n", c.name, took);
    EXPECT_LT(took, c.boundMs);
    if (c.connected >= 0) EXPECT_EQ(plugin->IsConnected(), c.connected);
    std::vector<std::string> texts = messages.texts();
    if (c.message) {
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_NE(texts[0].find(std::string("kvo-arm-bridge.exe in ") + plugin->folder.path()),
                  std::string::npos)
            << texts[0];
        EXPECT_NE(texts[0].find(c.message), std::string::npos) << texts[0];
        EXPECT_NE(texts[0].find("Reinstall the scanner plug-in"), std::string::npos) << texts[0];
        // A start the system refused or held names what refuses and holds programs.
        const bool refusedAtStart =
            strstr(c.message, "could not be started") || strstr(c.message, "did not answer within");
        EXPECT_EQ(texts[0].find("Application control (AppLocker, Windows Defender Application "
                                "Control, Smart App Control) or an antivirus program") !=
                      std::string::npos,
                  refusedAtStart)
            << texts[0];
    } else {
        EXPECT_TRUE(texts.empty()) << texts[0];
    }
    // Whatever went wrong, no bridge of the fault's stays behind.
    if (c.connected == 0) {
        Clock::time_point begun = Clock::now();
        while (!bridgeProcesses().empty() && msSince(begun) < 3000) testenv::sleepMs(20);
        EXPECT_TRUE(bridgeProcesses().empty());
    }
    expectAFreshBridgeMeasures(c.bridge);
}

// Bounds with room for a loaded machine: the start's 5 s, a plain call's 5 s, a stop's 2.5 s
// for the loop and what is left of its 5 s for the mouse mode's call.
INSTANTIATE_TEST_SUITE_P(
    Bridge, BridgeFaultTest,
    ::testing::Values(
        FaultCase{"Missing", nullptr, Phase::Start, "is missing", 3000, 0},
        FaultCase{"NotAProgram", "not-a-program", Phase::Start,
                  "could not be started (system error 193)", 3000, 0},
        FaultCase{"ExitsAtStart", "exit", Phase::Start, "ended as it started (exit code 3)", 6000,
                  0},
        FaultCase{"HangsAtStart", "hang", Phase::Start, "did not answer within 5 s", 8000, 0},
        FaultCase{"SilentAtStart", "mute", Phase::Start, "did not answer within 5 s", 8000, 0},
        FaultCase{"OtherVersion", "old", Phase::Start, "another version of the plug-in", 6000, 0},
        FaultCase{"HangsInAPlainCall", "", Phase::PlainCall, nullptr, 8000, 0},
        FaultCase{"StandInHangsInAPlainCall", "hang-mouse", Phase::PlainCall, nullptr, 8000, 0},
        FaultCase{"HangsInAWait", "", Phase::Wait, nullptr, 7000, 1},
        FaultCase{"GrandchildHoldsThePipes", "grandchild", Phase::FirstWait, nullptr, 3000, 0},
        FaultCase{"AnswersGarbage", "garbage", Phase::FirstWait, nullptr, 3000, -1},
        FaultCase{"AnswersNaN", "nan", Phase::FirstWait, nullptr, 3000, -1}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// A stand-in bridge that marks a wait's answer ready on the shared board before the answer is
// whole: nothing half written reaches the sink (each whole answer is at z 9); the first torn
// answer seen ends the bridge, and the measurement ends quietly.
TEST_F(BridgeFaultBase, AnAnswerMarkedReadyBeforeItIsWholeNeverReachesTheSink) {
    placeBridge("torn");
    connect();
    plugin->ButtonModeSet(1);
    ASSERT_EQ(plugin->MeasureStart(&sink), 0);
    Clock::time_point begun = Clock::now();
    while (plugin->IsConnected() && sink.calls().size() < 200 && msSince(begun) < 30000) {
        testenv::sleepMs(10);
    }
    EXPECT_EQ(plugin->MeasureStop(), 0);
    std::vector<std::string> calls = sink.calls();
    printf("[ info ] %zu sink calls before the torn answer ended the bridge\n", calls.size());
    for (const std::string& call : calls) {
        if (call[0] == 'T') EXPECT_NE(call.find(",8,9)"), std::string::npos) << call;
    }
    EXPECT_EQ(plugin->IsConnected(), 0) << "no torn answer was taken in 200 waits";
    expectAFreshBridgeMeasures("torn");
}

// The bridge's pipes are the plug-in's and its bridge's alone. The bridge is given handles, not
// a pipe name (its command line, as the stand-in records it: Wine shows no other process's
// command line); this process keeps the two ends it reads and writes and nothing else of the
// pipes (its copies of the bridge's ends closed once the bridge holds its own); each pipe's
// DACL lets in this process's user and no one else; and no thread or process can open either
// pipe by its name. (The pipes also refuse remote clients: a flag nothing reports back, and
// Wine takes no remote clients at all.)
TEST_F(BridgeFaultBase, TheBridgesPipesAreHandedToItAndOpenToNoOneElse) {
    testenv::TempDir folder;
    std::string log = testenv::joinPath(folder.path(), "command-line.txt");
    placeBridge("slow");  // as a complete arm library, MouseSet(4) aside
    SetEnvironmentVariableA("KVO_FAKE_BRIDGE_LOG", log.c_str());
    EXPECT_EQ(plugin->Connect(1), 0);
    SetEnvironmentVariableA("KVO_FAKE_BRIDGE_LOG", nullptr);
    ASSERT_EQ(plugin->IsConnected(), 1);

    std::stringstream text;
    text << std::ifstream(log).rdbuf();
    std::string command = text.str();
    printf("[ info ] the bridge's command line: %s\n", command.c_str());
    EXPECT_EQ(command.find("pipe"), std::string::npos) << command;
    unsigned long in = 0, out = 0, host = 0;
    unsigned long long started = 0;
    const char* options = strstr(command.c_str(), " --in ");
    ASSERT_NE(options, nullptr) << command;
    EXPECT_EQ(sscanf(options, " --in %lu --out %lu --host %lu --host-started %llu", &in, &out,
                     &host, &started),
              4)
        << command;
    EXPECT_EQ(host, GetCurrentProcessId());
    EXPECT_NE(in, out);

    // This process's handles of the bridge's pipes, by the pipes' names.
    std::vector<std::pair<HANDLE, std::wstring>> ends;
    for (uintptr_t value = 4; value < 0x10000; value += 4) {
        HANDLE handle = reinterpret_cast<HANDLE>(value);
        DWORD flags = 0;
        if (!GetHandleInformation(handle, &flags) || GetFileType(handle) != FILE_TYPE_PIPE) {
            continue;
        }
        alignas(FILE_NAME_INFO) char buffer[1024];
        if (!GetFileInformationByHandleEx(handle, FileNameInfo, buffer, sizeof buffer)) continue;
        const auto* info = reinterpret_cast<const FILE_NAME_INFO*>(buffer);
        std::wstring name(info->FileName, info->FileNameLength / sizeof(wchar_t));
        if (name.find(L"kvo-arm-bridge-") != std::wstring::npos) ends.emplace_back(handle, name);
    }
    ASSERT_EQ(ends.size(), 2u) << "this process holds its two ends of the pipes, nothing more";

    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    alignas(TOKEN_USER) char userBuffer[256];
    DWORD size = 0;
    ASSERT_TRUE(GetTokenInformation(token, TokenUser, userBuffer, sizeof userBuffer, &size));
    CloseHandle(token);
    PSID user = reinterpret_cast<TOKEN_USER*>(userBuffer)->User.Sid;
    for (const auto& end : ends) {
        SCOPED_TRACE(std::string(end.second.begin(), end.second.end()));
        PACL dacl = nullptr;
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        ASSERT_EQ(GetSecurityInfo(end.first, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                  nullptr, &dacl, nullptr, &descriptor),
                  static_cast<DWORD>(ERROR_SUCCESS));
        ASSERT_NE(dacl, nullptr) << "no DACL: anyone may open it";
        EXPECT_GE(dacl->AceCount, 1);
        for (WORD i = 0; i < dacl->AceCount; ++i) {
            ACE_HEADER* ace = nullptr;
            ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
            ASSERT_EQ(ace->AceType, ACCESS_ALLOWED_ACE_TYPE) << "entry " << i;
            EXPECT_TRUE(EqualSid(&reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, user))
                << "entry " << i << " is not for this process's user";
        }
        LocalFree(descriptor);
        // By its name, from another thread of the same user, each way: refused.
        std::thread([&] {
            const DWORD ways[] = {GENERIC_READ, GENERIC_WRITE, GENERIC_READ | GENERIC_WRITE};
            for (DWORD access : ways) {
                std::wstring path = L"\\\\.\\pipe" + end.second;
                HANDLE opened =
                    CreateFileW(path.c_str(), access, 0, nullptr, OPEN_EXISTING, 0, nullptr);
                DWORD error = GetLastError();
                EXPECT_EQ(opened, INVALID_HANDLE_VALUE) << "opened for access " << access;
                if (opened != INVALID_HANDLE_VALUE) CloseHandle(opened);
                printf("[ info ] opening it by its name for access 0x%lx: error %lu\n",
                       static_cast<unsigned long>(access), static_cast<unsigned long>(error));
            }
        }).join();
    }
    // The session goes on: a call through the pipes is answered.
    EXPECT_EQ(plugin->MouseSet(0), 0);
    EXPECT_EQ(plugin->IsConnected(), 1);
    EXPECT_EQ(plugin->Connect(0), 0);
}

// A host thread ended by force (a watchdog's TerminateThread) while its Connect(1) starts the
// bridge leaves nothing held: the next Connect(1) takes the start over, ends the bridge that
// start had launched and starts a fresh one, which measures; the unload leaves no bridge.
TEST_F(BridgeFaultBase, AThreadEndedWhileItsConnectStartsTheBridgeLeavesNothingHeld) {
    placeBridge("hang");  // launched, and never takes its pipe ends: the start waits for it
    struct Connecting {
        static DWORD WINAPI run(void* plugin) {
            return static_cast<DWORD>(static_cast<testenv::Plugin*>(plugin)->Connect(1));
        }
    };
    HANDLE connecting = CreateThread(nullptr, 0, Connecting::run, plugin.get(), 0, nullptr);
    ASSERT_NE(connecting, nullptr);
    Clock::time_point begun = Clock::now();
    while (bridgeProcesses().empty() && msSince(begun) < 10000) testenv::sleepMs(5);
    ASSERT_EQ(bridgeProcesses().size(), 1u) << "the start never launched its bridge";
    std::vector<uint32_t> launched = bridgeProcesses();
    ASSERT_TRUE(TerminateThread(connecting, 0));
    WaitForSingleObject(connecting, 10000);
    CloseHandle(connecting);
    // The next start is this thread's at once (it runs its own start to its 5 s limit, the
    // stand-in still in place): it does not wait for the dead one, and ends what that one left.
    begun = Clock::now();
    EXPECT_EQ(plugin->Connect(1), 0);
    long took = msSince(begun);
    printf("[ info ] Connect(1) after the ended start took %ld ms\n", took);
    EXPECT_LT(took, 10000) << "the start was not taken over";
    std::vector<std::string> texts = messages.texts();
    ASSERT_FALSE(texts.empty());
    EXPECT_NE(texts.back().find("did not answer within 5 s"), std::string::npos) << texts.back();
    std::vector<uint32_t> now = bridgeProcesses();
    EXPECT_TRUE(std::find(now.begin(), now.end(), launched[0]) == now.end())
        << "the bridge the ended start launched is still there";
    for (uint32_t id : now) endProcess(id);
    placeBridge("");
    ASSERT_EQ(plugin->Connect(1), 0);
    EXPECT_EQ(plugin->IsConnected(), 1);
    std::vector<uint32_t> real = bridgeProcesses();
    printf("[ info ] ended start's %u, the real bridge %u of %zu\n", launched[0],
           real.empty() ? 0u : real[0], real.size());
    queue({S(1), S(2)});
    ASSERT_EQ(plugin->MeasureStart(&sink), 0);
    EXPECT_EQ(arm->waitUntilConsumed(20000), 1);
    EXPECT_EQ(plugin->MeasureStop(), 0);
    EXPECT_EQ(sink.calls(), (Calls{"AB", "T(1,0,0)", "T(2,0,0)"}));
    plugin->unload();
    begun = Clock::now();
    while (!bridgeProcesses().empty() && msSince(begun) < 3000) testenv::sleepMs(20);
    now = bridgeProcesses();
    EXPECT_TRUE(now.empty()) << now.size() << " bridge(s) left, the first " << now[0]
                             << (now[0] == launched[0] ? ": the ended start's" : "");
}

// ---- a frozen bridge, by export ---------------------------------------------------------------

// Suspends every thread of a process, as a debugger's break or a deadlock in all of them leaves
// it: nothing of it runs, and its process does not end.
bool freezeProcess(uint32_t id) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return false;
    THREADENTRY32 entry;
    entry.dwSize = sizeof entry;
    int frozen = 0;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID != id) continue;
        HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID);
        if (thread && SuspendThread(thread) != static_cast<DWORD>(-1)) ++frozen;
        if (thread) CloseHandle(thread);
    }
    CloseHandle(snapshot);
    return frozen > 0;
}

// How the bridge stops: every thread suspended, its threads blocking each other (the stand-in's
// deadlock: it answers as a complete library would, so only idle rows), or its process ended.
enum class Stop { Suspended, Deadlocked, Killed };

struct FrozenCase {
    const char* name;
    Stop stop;
    bool measuring;       // a measurement runs when the bridge freezes
    const char* call;     // the export called right after
    int32_t result;       // what it returns
    const char* message;  // in the one message shown (null: none)
};

std::ostream& operator<<(std::ostream& out, const FrozenCase& c) {
    return out << c.name;
}

class FrozenBridgeTest : public BridgeFaultBase, public ::testing::WithParamInterface<FrozenCase> {
  protected:
    int32_t call(const char* name) {
        std::string c = name;
        // "IsConnected,X": X once the loss has been seen.
        if (c.compare(0, 12, "IsConnected,") == 0) {
            EXPECT_EQ(call("IsConnected"), 0);
            return call(c.substr(12).c_str());
        }
        if (c == "IsConnected") {
            // Seen by itself, with no call made: polled until it reads 0.
            Clock::time_point begun = Clock::now();
            while (plugin->IsConnected() && msSince(begun) < 10000) testenv::sleepMs(10);
            return plugin->IsConnected();
        }
        if (c == "MeasureStart") return plugin->MeasureStart(&fresh);
        if (c == "MeasureStop") return plugin->MeasureStop();
        if (c == "SensorSet") return plugin->SensorSet(2);
        if (c == "MouseSet") return plugin->MouseSet(4);
        if (c == "Reset") return plugin->Reset();
        if (c == "Connect0") return plugin->Connect(0);
        if (c == "SensorGet") {
            int32_t sensor = -7, third = -7;
            double radius = -7;
            int32_t result = plugin->SensorGet(&sensor, &radius, &third);
            EXPECT_EQ(sensor, -7) << "written through a failed SensorGet";
            EXPECT_EQ(radius, -7);
            return result;
        }
        if (c == "SensorGetList") {
            SensorEntry list[4];
            int32_t count = -7;
            int32_t result = plugin->SensorGetList(list, 0, &count);
            EXPECT_EQ(count, 0);
            return result;
        }
        ADD_FAILURE() << "no such call " << c;
        return -1;
    }
    testenv::RecordingSink fresh;
};

// A bridge whose every thread stops (suspended, or deadlocked) is seen within 2 s, idle or
// measuring, never at a call's 5 s or 30 s limit; one that is killed, at once. The call it
// held returns its failure value, a lost bridge is named as one, the sink gets nothing of it,
// and a fresh bridge measures.
TEST_P(FrozenBridgeTest, IsSeenWithinTwoSecondsAndEveryExportAnswersAsTheGuideSays) {
    const FrozenCase& c = GetParam();
    const char* placed = c.stop == Stop::Deadlocked ? "deadlock" : "";
    if (*placed) placeBridge(placed);
    connect();
    plugin->ButtonModeSet(1);
    if (c.measuring) {
        queue({S(1), S(2), S(3)});
        ASSERT_EQ(plugin->MeasureStart(&sink), 0);
        ASSERT_EQ(arm->waitUntilConsumed(20000), 1);
        for (int i = 0; i < 5000 && arm->waitsInProgress() == 0; ++i) testenv::sleepMs(1);
    }
    std::vector<uint32_t> bridges = bridgeProcesses();
    ASSERT_EQ(bridges.size(), 1u);
    size_t shown = messages.texts().size();
    if (c.stop == Stop::Suspended) ASSERT_TRUE(freezeProcess(bridges[0]));
    if (c.stop == Stop::Killed) ASSERT_TRUE(endProcess(bridges[0]));
    if (c.stop == Stop::Deadlocked) {
        // The stand-in makes its events as it starts beating, soon after the connection.
        std::string id = std::to_string(bridges[0]);
        HANDLE deadlock = nullptr, deadlocked = nullptr;
        for (int i = 0; i < 1000 && !deadlocked; ++i) {
            if (i) testenv::sleepMs(10);
            deadlock =
                OpenEventA(EVENT_MODIFY_STATE, FALSE, ("Local\\kvo-fake-deadlock-" + id).c_str());
            deadlocked =
                OpenEventA(SYNCHRONIZE, FALSE, ("Local\\kvo-fake-deadlocked-" + id).c_str());
            if (!deadlocked && deadlock) CloseHandle(deadlock);
        }
        ASSERT_TRUE(deadlock && deadlocked) << "the stand-in does not beat";
        SetEvent(deadlock);
        bool blocked = WaitForSingleObject(deadlocked, 10000) == WAIT_OBJECT_0;
        CloseHandle(deadlock);
        CloseHandle(deadlocked);
        ASSERT_TRUE(blocked) << "the stand-in did not stop beating";
    }
    Clock::time_point start = Clock::now();
    int32_t result = call(c.call);
    long took = msSince(start);
    printf("[ info ] %s: %s took %ld ms\n", c.name, c.call, took);
    EXPECT_EQ(result, c.result);
    // 1.7 s without a beat, with room for a loaded machine; a plain call's limit is 5 s.
    EXPECT_LT(took, 4000);
    EXPECT_EQ(plugin->IsConnected(), 0);
    std::vector<std::string> texts = messages.texts();
    texts.erase(texts.begin(), texts.begin() + static_cast<long>(shown));
    if (c.message) {
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_NE(texts[0].find("lost its arm bridge kvo-arm-bridge.exe"), std::string::npos)
            << texts[0];
        EXPECT_NE(texts[0].find(c.message), std::string::npos) << texts[0];
    } else {
        EXPECT_TRUE(texts.empty()) << texts[0];
    }
    // Nothing of the fault is data: no point at the origin, none to a sink refused.
    for (const std::string& call : sink.calls()) EXPECT_EQ(call.find("(0,0,0)"), std::string::npos);
    EXPECT_TRUE(fresh.calls().empty());
    if (c.measuring && std::string(c.call) != "MeasureStop") EXPECT_EQ(plugin->MeasureStop(), 0);
    for (uint32_t id : bridgeProcesses()) endProcess(id);
    expectAFreshBridgeMeasures(placed);
}

// The guide's rows, export by export, for each way the bridge stops.
std::vector<FrozenCase> frozenCases() {
    struct Row {
        const char* name;
        bool measuring;
        const char* call;
        int32_t result;
        bool named;  // Reset names the lost bridge
    };
    const Row rows[] = {{"IdleIsConnected", false, "IsConnected", 0, false},
                        {"MeasuringIsConnected", true, "IsConnected", 0, false},
                        {"MeasureStart", false, "MeasureStart", 2, false},
                        {"MeasureStop", true, "MeasureStop", 0, false},
                        {"SensorSet", false, "SensorSet", 1, false},
                        {"MouseSet", false, "MouseSet", 1, false},
                        {"SensorGet", false, "SensorGet", 1, false},
                        {"SensorGetList", false, "SensorGetList", 0, false},
                        {"Reset", false, "Reset", 0, true},
                        {"Disconnect", false, "Connect0", 0, false},
                        // After the loss, as the call it was lost in.
                        {"ThenSensorSet", false, "IsConnected,SensorSet", 1, false},
                        {"ThenMouseSet", false, "IsConnected,MouseSet", 1, false},
                        {"ThenSensorGet", false, "IsConnected,SensorGet", 1, false},
                        {"ThenSensorGetList", false, "IsConnected,SensorGetList", 0, false},
                        {"ThenDisconnect", false, "IsConnected,Connect0", 0, false}};
    struct Way {
        const char* prefix;
        Stop stop;
        const char* message;
    };
    const Way ways[] = {{"Suspended", Stop::Suspended, "stopped answering"},
                        {"Deadlocked", Stop::Deadlocked, "stopped answering"},
                        {"Killed", Stop::Killed, "ended (exit code 1)"}};
    static std::vector<std::string> names;  // the cases point into it
    names.reserve(3 * (sizeof rows / sizeof rows[0]));
    std::vector<FrozenCase> cases;
    for (const Way& way : ways) {
        for (const Row& row : rows) {
            if (way.stop == Stop::Deadlocked && row.measuring) continue;
            names.push_back(std::string(way.prefix) + row.name);
            cases.push_back(FrozenCase{names.back().c_str(), way.stop, row.measuring, row.call,
                                       row.result, row.named ? way.message : nullptr});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Bridge, FrozenBridgeTest, ::testing::ValuesIn(frozenCases()),
                         [](const ::testing::TestParamInfo<FrozenCase>& info) {
                             return std::string(info.param.name);
                         });

// A window procedure that calls Connect(1) while the same thread's Connect(1) waits for a
// bridge to greet it (messages are dispatched once a call has taken a second): the inner call
// returns 2 at once, with no message and no second start, and the outer one ends as its
// bridge's fault says.
TEST_F(BridgeFaultTest, AConnectFromAMessageDispatchedDuringTheStartFailsAtOnce) {
    static testenv::Plugin* self;
    static long innerMs;
    static int innerResult;
    self = plugin.get();
    WNDCLASSA windowClass;
    memset(&windowClass, 0, sizeof windowClass);
    windowClass.lpszClassName = "KvoNestedConnectHost";
    windowClass.lpfnWndProc = [](HWND window, UINT message, WPARAM w, LPARAM l) -> LRESULT {
        if (message == WM_APP) {
            Clock::time_point start = Clock::now();
            innerResult = self->Connect(1);
            innerMs = msSince(start);
            return 0;
        }
        return DefWindowProcA(window, message, w, l);
    };
    RegisterClassA(&windowClass);
    HWND window = CreateWindowA("KvoNestedConnectHost", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    // Stand-ins that never take their pipe ends, and that take them but never greet.
    for (const char* mode : {"hang", "mute"}) {
        SCOPED_TRACE(mode);
        placeBridge(mode);
        size_t shown = messages.texts().size();
        innerMs = -1;
        innerResult = -1;
        PostMessageA(window, WM_APP, 0, 0);
        Clock::time_point start = Clock::now();
        EXPECT_EQ(plugin->Connect(1), 0);
        long took = msSince(start);
        printf("[ info ] %s: inner Connect %ld ms, outer %ld ms\n", mode, innerMs, took);
        EXPECT_EQ(innerResult, 2);
        EXPECT_GE(innerMs, 0) << "the message was not dispatched during the start";
        EXPECT_LT(innerMs, 1000);
        EXPECT_LT(took, 8000);
        EXPECT_EQ(plugin->IsConnected(), 0);
        std::vector<std::string> texts = messages.texts();
        texts.erase(texts.begin(), texts.begin() + static_cast<long>(shown));
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_NE(texts[0].find("did not answer within 5 s"), std::string::npos) << texts[0];
        for (uint32_t id : bridgeProcesses()) endProcess(id);
    }
    DestroyWindow(window);
    UnregisterClassA("KvoNestedConnectHost", nullptr);
}

// Stops that give up on a wait the arm holds, many more than the bridge has threads: each
// wait given up on is taken over by the next measurement's wait, never one beside it, and
// the first sample and press after them reach the newest sink.
TEST_F(SessionTest, AbandonedWaitsNeverPileUpNorTakeTheNextMeasurementsData) {
    connect();
    plugin->ButtonModeSet(1);
    arm->setBlocking(1);
    for (int i = 0; i < 40; ++i) {
        testenv::RecordingSink held;
        ASSERT_EQ(plugin->MeasureStart(&held), 0) << "stop " << i;
        for (int t = 0; t < 5000 && arm->waitsInProgress() == 0; ++t) testenv::sleepMs(1);
        ASSERT_EQ(plugin->MeasureStop(), 0) << "stop " << i;
        ASSERT_LE(arm->waitsInProgress(), 1) << "waits piled up in the bridge after stop " << i;
    }
    testenv::RecordingSink next;
    plugin->DetectSet(1);
    ASSERT_EQ(plugin->MeasureStart(&next), 0);
    queue({S(1), S(2, 0, 1), S(3)});
    arm->setBlocking(0);
    ASSERT_EQ(arm->waitUntilConsumed(20000), 1);
    EXPECT_EQ(plugin->MeasureStop(), 0);
    // The first sample and the press, in order (the release's own sample may or may not be
    // handed over before the stop).
    Calls calls = next.calls();
    if (calls.size() > 4) calls.resize(4);
    EXPECT_EQ(calls, (Calls{"AB", "T(1,0,0)", "BD1", "BC"}));
    EXPECT_EQ(plugin->Connect(0), 0);
    EXPECT_EQ(plugin->IsConnected(), 0);
}

// The bridge killed while the sink is inside a call, and the host connects again at once: the
// old measurement never comes back (no further call to its sink), and the new connection is a
// fresh bridge.
TEST_F(SessionTest, AMeasurementWhoseBridgeDiedNeverComesBack) {
    connect();
    plugin->ButtonModeSet(1);
    std::atomic<bool> inside{false};
    std::atomic<int> callsAfterKill{0};
    std::atomic<bool> killed{false};
    sink.onCall = [&](const std::string& call) {
        if (killed.load()) ++callsAfterKill;
        if (call[0] == 'T' && !inside.exchange(true)) testenv::sleepMs(300);
    };
    std::vector<Step> steps;
    for (int i = 0; i < 200; ++i) steps.push_back(S(i));
    queue(steps);
    ASSERT_EQ(plugin->MeasureStart(&sink), 0);
    for (int i = 0; i < 10000 && !inside.load(); ++i) testenv::sleepMs(1);
    ASSERT_TRUE(inside.load());
    std::vector<uint32_t> bridges = bridgeProcesses();
    ASSERT_EQ(bridges.size(), 1u);
    ASSERT_TRUE(endProcess(bridges[0]));
    killed.store(true);
    // At once: the old link is not trusted.
    EXPECT_EQ(plugin->Connect(1), 0);
    EXPECT_EQ(plugin->IsConnected(), 1);
    EXPECT_TRUE(messages.texts().empty());
    // Samples for the fresh arm: an old loop going on would hand them to the old sink.
    queue({S(900), S(901)});
    testenv::sleepMs(800);
    EXPECT_EQ(callsAfterKill.load(), 0) << "the old sink was called after its bridge died";
    EXPECT_EQ(plugin->MeasureStop(), 0);
    EXPECT_EQ(callsAfterKill.load(), 0);
    EXPECT_EQ(plugin->Connect(0), 0);
}

// The bridge raises the timer resolution for the measurement, in its own process (where the
// arm library's waits run), keeps Windows 11 honouring it whatever the bridge's windows show,
// and puts both back when the measurement ends. The arm's log keeps the bridge's throttling
// state as a Windows 11 process that never set it has it.
TEST_F(SessionTest, TheBridgeRaisesTheTimerResolutionWhileMeasuring) {
    SetEnvironmentVariableA("KVO_ARM_TIMER_LOG", "1");  // heard by the arm in the bridge
    connect();
    SetEnvironmentVariableA("KVO_ARM_TIMER_LOG", nullptr);
    EXPECT_TRUE(arm->calls().empty()) << "nothing raised before the measurement";
    plugin->ButtonModeSet(1);
    queue({S(1), S(2)});
    ASSERT_EQ(plugin->MeasureStart(&sink), 0);
    ASSERT_EQ(arm->waitUntilConsumed(20000), 1);
    EXPECT_EQ(plugin->MeasureStop(), 0);
    // The bridge's request is one-way: wait for its last call to arrive.
    const std::string restored = "SetProcessInformation(throttling, control=0x0, state=0x0)";
    Calls calls;
    for (int i = 0; i < 2000; ++i) {
        calls = arm->calls(true);
        if (std::count(calls.begin(), calls.end(), restored) > 0) break;
        testenv::sleepMs(1);
    }
    Calls timerCalls;
    std::copy_if(calls.begin(), calls.end(), std::back_inserter(timerCalls),
                 [](const std::string& call) {
                     return call.rfind("time", 0) == 0 || call.find("ProcessInformation") == 3;
                 });
    EXPECT_EQ(timerCalls, (Calls{"GetProcessInformation(throttling)",
                                 "SetProcessInformation(throttling, control=0x4, state=0x0)",
                                 "timeBeginPeriod(1)", "timeEndPeriod(1)",
                                 "GetProcessInformation(throttling)", restored}));
    // Raised before the arm's first wait that served a sample, restored after the last.
    auto begin = std::find(calls.begin(), calls.end(), "timeBeginPeriod(1)");
    auto firstWait = std::find_if(calls.begin(), calls.end(), [](const std::string& call) {
        return call.rfind("RDS_WaitAndRecord", 0) == 0;
    });
    ASSERT_NE(begin, calls.end());
    ASSERT_NE(firstWait, calls.end());
    EXPECT_LT(begin - calls.begin(), firstWait - calls.begin());
    EXPECT_EQ(plugin->Connect(0), 0);
}

// A program the arm library starts inherits no end of the bridge's pipes: the bridge holds
// none that can be inherited.
TEST_F(SessionTest, TheArmLibraryCanPassNoPipeOfTheBridgeToItsChildren) {
    SetEnvironmentVariableA("KVO_ARM_INHERIT_LOG", "1");  // heard by the arm in the bridge
    arm->logClear();
    EXPECT_EQ(plugin->Connect(1), 0);
    SetEnvironmentVariableA("KVO_ARM_INHERIT_LOG", nullptr);
    Calls calls = arm->calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "inheritablePipes(0)"), calls.end())
        << testing::PrintToString(calls);
    EXPECT_EQ(plugin->Connect(0), 0);
}

// The plug-in ends its loop thread by force while that thread waits for the bridge's answer
// (the loop's first call into the arm hangs past the stop's bound); the answer then comes late,
// to a thread that is gone. Nothing breaks: the same bridge answers the next calls, a fresh
// measurement works, and the unload is clean.
TEST_F(SessionTest, AnswerForAThreadEndedByForceArrivesLateAndHarmsNothing) {
    connect();
    plugin->ButtonModeSet(1);
    std::vector<uint32_t> bridges = bridgeProcesses();
    ASSERT_EQ(bridges.size(), 1u);
    arm->setHang("RDS_RemoteMouseFunction", 1);
    ASSERT_EQ(plugin->MeasureStart(&sink), 0);
    // The stop ends the loop thread by force after its 2.5 s, then makes its own mouse-mode
    // call: the hang is lifted once that call has reached the arm (the loop's has been given
    // up on by then), well before it runs out of its time.
    std::thread release([&] {
        auto mouseCalls = [&] {
            Calls calls = arm->calls();
            return std::count_if(calls.begin(), calls.end(), [](const std::string& call) {
                return call.rfind("RDS_RemoteMouseFunction(", 0) == 0;
            });
        };
        for (int i = 0; i < 4000 && mouseCalls() < 2; ++i) testenv::sleepMs(5);
        arm->setHang("RDS_RemoteMouseFunction", 0);
    });
    Clock::time_point start = Clock::now();
    EXPECT_EQ(plugin->MeasureStop(), 0);
    long took = msSince(start);
    release.join();
    printf("[ info ] the stop took %ld ms\n", took);
    EXPECT_GE(took, 2500);  // the loop was held: it had to be ended by force
    EXPECT_LT(took, 9000);
    EXPECT_EQ(plugin->IsConnected(), 1);
    EXPECT_EQ(bridgeProcesses(), bridges) << "the same bridge goes on";
    Clock::time_point next = Clock::now();
    EXPECT_EQ(plugin->MouseSet(4), 0);
    EXPECT_LT(msSince(next), 2000);
    testenv::RecordingSink fresh;
    queue({S(5), S(6)});
    ASSERT_EQ(plugin->MeasureStart(&fresh), 0);
    EXPECT_EQ(arm->waitUntilConsumed(20000), 1);
    EXPECT_EQ(plugin->MeasureStop(), 0);
    EXPECT_EQ(fresh.calls(), (Calls{"AB", "T(5,0,0)", "T(6,0,0)"}));
    EXPECT_TRUE(sink.calls().size() <= 1) << "the stopped measurement got no data";
    plugin->unload();
    EXPECT_TRUE(testenv::bridgesEnded(3000));
}

// The host's own threads start programs that inherit its handles while Connect(1) starts the
// bridge: no handle the plug-in makes can be inherited, so none of those programs holds the
// bridge's pipes; the bridge's end is seen at once all the same.
TEST_F(SessionTest, ProgramsTheHostStartsDuringConnectHoldNothingOfTheBridge) {
    auto inheritable = [] {
        std::vector<uintptr_t> found;
        for (uintptr_t value = 4; value < 0x4000; value += 4) {
            DWORD flags = 0;
            if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags) &&
                (flags & HANDLE_FLAG_INHERIT)) {
                found.push_back(value);
            }
        }
        return found;
    };
    std::vector<uintptr_t> before = inheritable();
    std::string sleeper = testenv::joinPath(testenv::i686BuildDir(), "tests\\kvo_fake_bridge.exe");
    SetEnvironmentVariableA("KVO_FAKE_BRIDGE", "sleep");  // what the children do; the real
                                                          // bridge pays it no heed
    std::atomic<bool> connecting{true};
    std::vector<HANDLE> children;
    std::thread spawner([&] {
        while (connecting.load()) {
            std::string command = "\"" + sleeper + "\"";
            STARTUPINFOA startup;
            memset(&startup, 0, sizeof startup);
            startup.cb = sizeof startup;
            PROCESS_INFORMATION process;
            if (CreateProcessA(sleeper.c_str(), &command[0], nullptr, nullptr, TRUE, 0, nullptr,
                               nullptr, &startup, &process)) {
                CloseHandle(process.hThread);
                children.push_back(process.hProcess);
            }
            testenv::sleepMs(5);
        }
    });
    EXPECT_EQ(plugin->Connect(1), 0);
    std::vector<uintptr_t> after = inheritable();
    connecting.store(false);
    spawner.join();
    SetEnvironmentVariableA("KVO_FAKE_BRIDGE", nullptr);
    printf("[ info ] %zu programs started during Connect\n", children.size());
    EXPECT_EQ(after, before) << "the plug-in made an inheritable handle";
    plugin->ButtonModeSet(1);
    ASSERT_EQ(plugin->MeasureStart(&sink), 0);
    std::vector<uint32_t> bridges = bridgeProcesses();
    ASSERT_EQ(bridges.size(), 1u);
    ASSERT_TRUE(endProcess(bridges[0]));
    Clock::time_point start = Clock::now();
    while (plugin->IsConnected() && msSince(start) < 5000) testenv::sleepMs(10);
    EXPECT_LT(msSince(start), 1000 + 500);
    EXPECT_EQ(plugin->MeasureStop(), 0);
    for (HANDLE child : children) {
        TerminateProcess(child, 0);
        CloseHandle(child);
    }
    EXPECT_EQ(plugin->Connect(1), 0);
    EXPECT_EQ(plugin->IsConnected(), 1);
}

// Unloading the plug-in while connected sends the arm no disconnect: the library goes with the
// bridge's exit, which runs its detach while the bridge's other threads are still there. A
// hundred such unloads, with the arm idle or measuring, and one in ten holding the loop in a
// wait (each of those waits out the stop's bound): every bridge ends, and none crashes. A crash
// under the emulator that runs the bridge here keeps the exit code the exit had set (0): the
// emulator's report on this program's output tells it, and the test command fails a program
// whose output has one (scripts/run-wine64-tests.sh).
TEST_F(SessionTest, UnloadsWhileConnectedEndTheBridgeEveryTime) {
    enum class Arm { Idle, Measuring, HoldingAWait };
    constexpr int kUnloads = 100;
    int endedByForce = 0;
    Clock::time_point start = Clock::now();
    for (int i = 0; i < kUnloads; ++i) {
        const Arm arming = i % 10 == 9 ? Arm::HoldingAWait : i % 2 ? Arm::Measuring : Arm::Idle;
        if (!plugin) plugin = std::make_unique<testenv::Plugin>();
        ASSERT_EQ(plugin->Connect(1), 0) << "unload " << i;
        testenv::RecordingSink measured;
        if (arming != Arm::Idle) {
            plugin->ButtonModeSet(1);
            queue({S(1), S(2)});
            ASSERT_EQ(plugin->MeasureStart(&measured), 0) << "unload " << i;
            ASSERT_EQ(arm->waitUntilConsumed(20000), 1) << "unload " << i;
        }
        if (arming == Arm::HoldingAWait) {
            arm->setBlocking(1);
            Clock::time_point blocked = Clock::now();
            while (arm->waitsInProgress() == 0 && msSince(blocked) < 20000) testenv::sleepMs(1);
            ASSERT_EQ(arm->waitsInProgress(), 1) << "unload " << i;
        }
        std::vector<uint32_t> bridges = bridgeProcesses();
        ASSERT_EQ(bridges.size(), 1u) << "unload " << i;
        HANDLE bridge =
            OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, bridges[0]);
        ASSERT_TRUE(bridge) << "unload " << i;
        plugin.reset();
        arm->setBlocking(0);
        DWORD code = STILL_ACTIVE;
        EXPECT_EQ(WaitForSingleObject(bridge, 10000), WAIT_OBJECT_0) << "unload " << i;
        GetExitCodeProcess(bridge, &code);
        CloseHandle(bridge);
        // Ended by the plug-in once its wait for the exit ran out (a loaded machine).
        const DWORD byForce = bridge::kEndedByPlugin;
        EXPECT_TRUE(code == 0 || code == byForce) << "unload " << i << ": exit code " << code;
        if (code == byForce) ++endedByForce;
    }
    printf("[ info ] %d unloads while connected in %ld ms, %d bridges ended by force\n", kUnloads,
           msSince(start), endedByForce);
}

}  // namespace
