// The 64-bit plug-in's bridge seen from outside, with a real host process: the x64 sample host
// runs a session with the plug-in in a folder of its own, beside either the real
// kvo-arm-bridge.exe or a stand-in that goes wrong (kvo_fake_bridge.exe), or none at all; and
// the x64 kvo-harness --check, which asks that bridge about the arm library.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/test_env.h"
#include "tools/virtual-arm/arm_channel_client.h"

namespace {

using Clock = std::chrono::steady_clock;

long msSince(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}

std::string i686File(const std::string& relative) {
    return testenv::joinPath(KVO_I686_BUILD_DIR, relative);
}

std::string x64File(const std::string& relative) {
    return testenv::joinPath(testenv::buildDir(), relative);
}

std::string readFile(const std::string& path) {
    std::string text;
    if (FILE* in = fopen(path.c_str(), "rb")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, in)) > 0) text.append(buffer, n);
        fclose(in);
    }
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
}

// A process of the test's, its output in a file; ended by force if it is still running when
// the object goes.
class Child {
  public:
    Child(const std::string& program, const std::string& arguments) {
        m_output = testenv::joinPath(m_folder.path(), "output.txt");
        SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
        HANDLE file = CreateFileA(m_output.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                  CREATE_ALWAYS, 0, nullptr);
        std::string command = quoted(program) + " " + arguments;
        STARTUPINFOA startup;
        memset(&startup, 0, sizeof startup);
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = file;
        startup.hStdError = file;
        PROCESS_INFORMATION process;
        if (CreateProcessA(program.c_str(), &command[0], nullptr, nullptr, TRUE, 0, nullptr,
                           nullptr, &startup, &process)) {
            CloseHandle(process.hThread);
            m_process = process.hProcess;
            m_id = process.dwProcessId;
        }
        CloseHandle(file);
    }
    ~Child() {
        if (!m_process) return;
        if (WaitForSingleObject(m_process, 0) != WAIT_OBJECT_0) kill();
        CloseHandle(m_process);
    }
    bool started() const { return m_process != nullptr; }
    DWORD id() const { return m_id; }
    // True when it ended by itself within the time.
    bool waitForEnd(DWORD ms) { return WaitForSingleObject(m_process, ms) == WAIT_OBJECT_0; }
    void kill() {
        TerminateProcess(m_process, 99);
        WaitForSingleObject(m_process, 5000);
    }
    DWORD exitCode() const {
        DWORD code = STILL_ACTIVE;
        GetExitCodeProcess(m_process, &code);
        return code;
    }
    std::string output() const { return readFile(m_output); }

  private:
    testenv::TempDir m_folder;
    std::string m_output;
    HANDLE m_process = nullptr;
    DWORD m_id = 0;
};

bool waitFor(long limitMs, const std::function<bool()>& done) {
    Clock::time_point start = Clock::now();
    while (!done()) {
        if (msSince(start) > limitMs) return false;
        Sleep(20);
    }
    return true;
}

// The plug-in in a folder of its own, with what the case puts beside it as its bridge.
struct PluginFolder {
    testenv::TempDir folder;
    std::string dll;
    explicit PluginFolder(const std::string& bridge) {
        dll = testenv::joinPath(folder.path(), "KvoScannerCimcore.dll");
        EXPECT_TRUE(testenv::copyFile(x64File("KvoScannerCimcore.dll"), dll));
        if (!bridge.empty()) {
            EXPECT_TRUE(
                testenv::copyFile(bridge, testenv::joinPath(folder.path(), "kvo-arm-bridge.exe")));
        }
    }
};

// A session of the sample host: the plug-in, the virtual arm, this long.
std::string sessionArguments(const PluginFolder& plugin, int ms) {
    return quoted(plugin.dll) + " " + quoted(i686File("arms\\full")) + " " + std::to_string(ms);
}

class EnvironmentValue {
  public:
    EnvironmentValue(const char* name, const std::string& value) : m_name(name) {
        SetEnvironmentVariableA(name, value.c_str());
    }
    ~EnvironmentValue() { SetEnvironmentVariableA(m_name, nullptr); }

  private:
    const char* m_name;
};

struct BrokenBridgeCase {
    const char* name;
    const char* fake;  // KVO_FAKE_BRIDGE; null: no bridge beside the plug-in at all
    long limitMs;      // the whole session, host start-up included
};

class BrokenBridgeTest : public ::testing::TestWithParam<BrokenBridgeCase> {};

// A bridge that is missing, ends at once or never answers: the plug-in is as without an arm
// library (not connected), its message names the bridge, and the host goes on.
TEST_P(BrokenBridgeTest, HostIsNotConnectedAndGoesOn) {
    const BrokenBridgeCase& c = GetParam();
    PluginFolder plugin(c.fake ? i686File("tests\\kvo_fake_bridge.exe") : "");
    EnvironmentValue mode("KVO_FAKE_BRIDGE", c.fake ? c.fake : "");
    Clock::time_point start = Clock::now();
    Child host(x64File("kvo_sample_host.exe"), sessionArguments(plugin, 300));
    ASSERT_TRUE(host.started());
    bool ended = host.waitForEnd(c.limitMs);
    long took = msSince(start);
    std::string output = host.output();
    ASSERT_TRUE(ended) << "still running after " << c.limitMs << " ms:\n" << output;
    EXPECT_EQ(host.exitCode(), 3u) << output;
    EXPECT_NE(output.find("not connected"), std::string::npos) << output;
    EXPECT_NE(output.find("its arm bridge kvo-arm-bridge.exe in "), std::string::npos) << output;
    EXPECT_NE(output.find("Reinstall the scanner plug-in"), std::string::npos) << output;
    // No bridge stays behind: the one that never answered was ended.
    EXPECT_TRUE(testenv::bridgeProcessesOf(host.id()).empty());
    printf("[ info ] %s: host done in %ld ms\n", c.name, took);
}

INSTANTIATE_TEST_SUITE_P(Bridge, BrokenBridgeTest,
                         ::testing::Values(BrokenBridgeCase{"missing", nullptr, 20000},
                                           BrokenBridgeCase{"exits", "exit", 20000},
                                           BrokenBridgeCase{"hangs", "hang", 40000}),
                         [](const ::testing::TestParamInfo<BrokenBridgeCase>& info) {
                             return std::string(info.param.name);
                         });

// A bridge that dies at the first wait for a sample: the measurement ends quietly, the host
// stops it and disconnects as usual.
TEST(Bridge, DyingAtTheFirstWaitEndsTheMeasurementQuietly) {
    PluginFolder plugin(i686File("tests\\kvo_fake_bridge.exe"));
    EnvironmentValue mode("KVO_FAKE_BRIDGE", "crash");
    Child host(x64File("kvo_sample_host.exe"), sessionArguments(plugin, 500));
    ASSERT_TRUE(host.started());
    ASSERT_TRUE(host.waitForEnd(30000)) << host.output();
    std::string output = host.output();
    EXPECT_NE(output.find("connected; probe radius"), std::string::npos) << output;
    // The loop ended before a point: the sample host says so with its exit code 4.
    EXPECT_NE(output.find("measured: 1 begin, 0 tracked"), std::string::npos) << output;
    EXPECT_EQ(host.exitCode(), 4u) << output;
}

// A host killed in the middle of a measurement: its bridge disconnects the arm and ends.
TEST(Bridge, EndsWithItsHostAndLeavesTheArmDisconnected) {
    PluginFolder plugin(i686File("kvo-arm-bridge.exe"));
    testenv::TempDir logFolder;
    std::string log = testenv::joinPath(logFolder.path(), "arm-calls.txt");
    EnvironmentValue callLog("KVO_ARM_CALL_LOG", log);
    Child host(x64File("kvo_sample_host.exe"), sessionArguments(plugin, 60000));
    ASSERT_TRUE(host.started());
    ASSERT_TRUE(waitFor(30000, [&] {
        return readFile(log).find("RDS_ResetArm") != std::string::npos;
    })) << host.output();
    std::vector<uint32_t> bridges = testenv::bridgeProcessesOf(host.id());
    ASSERT_EQ(bridges.size(), 1u);
    Sleep(300);  // into the measurement
    host.kill();

    EXPECT_TRUE(waitFor(10000, [&] {
        HANDLE bridge = OpenProcess(SYNCHRONIZE, FALSE, bridges[0]);
        if (!bridge) return true;
        bool ended = WaitForSingleObject(bridge, 0) == WAIT_OBJECT_0;
        CloseHandle(bridge);
        return ended;
    })) << "the bridge outlived its host";
    std::string calls = readFile(log);
    size_t reset = calls.find("RDS_ResetArm");
    size_t disconnect = calls.find("RDS_Disconnect()", reset);
    EXPECT_NE(disconnect, std::string::npos) << calls;
}

// Every pipe handle a process holds, duplicated into this one: its pipes stay open once it has
// gone, as when the system has yet to close a killed process's handles.
std::vector<HANDLE> holdPipesOf(DWORD id) {
    std::vector<HANDLE> held;
    HANDLE process = OpenProcess(PROCESS_DUP_HANDLE, FALSE, id);
    if (!process) return held;
    for (uintptr_t value = 4; value < 0x10000; value += 4) {
        HANDLE copy = nullptr;
        if (!DuplicateHandle(process, reinterpret_cast<HANDLE>(value), GetCurrentProcess(), &copy,
                             0, FALSE, DUPLICATE_SAME_ACCESS)) {
            continue;
        }
        if (GetFileType(copy) == FILE_TYPE_PIPE) {
            held.push_back(copy);
        } else {
            CloseHandle(copy);
        }
    }
    CloseHandle(process);
    return held;
}

// A host killed while the arm library holds its Connect in the bridge, the host's pipes still
// open: the bridge sees its host go by the host's process, on a thread of its own that never
// enters the library, and ends in bounded time (no arm was connected: nothing to undo).
TEST(Bridge, EndsWithItsHostWhileTheLibraryHoldsACall) {
    PluginFolder plugin(i686File("kvo-arm-bridge.exe"));
    std::shared_ptr<armchannel::ArmControl> arm =
        armchannel::ArmControl::forDirectory(i686File("arms\\full"));
    arm->reset();
    arm->setHang("RDS_InitializeAndConnect", 1);
    Child host(x64File("kvo_sample_host.exe"), sessionArguments(plugin, 60000));
    ASSERT_TRUE(host.started());
    bool connecting = waitFor(30000, [&] {
        char log[4096] = "";
        arm->logText(log, sizeof log);
        return strstr(log, "RDS_InitializeAndConnect") != nullptr;
    });
    std::vector<uint32_t> bridges = testenv::bridgeProcessesOf(host.id());
    std::vector<HANDLE> pipes = holdPipesOf(host.id());
    HANDLE bridge = bridges.size() == 1
                        ? OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, bridges[0])
                        : nullptr;
    Clock::time_point killed = Clock::now();
    host.kill();
    bool ended = bridge && WaitForSingleObject(bridge, 15000) == WAIT_OBJECT_0;
    long took = msSince(killed);
    for (HANDLE pipe : pipes) CloseHandle(pipe);
    if (bridge) {
        TerminateProcess(bridge, 1);
        CloseHandle(bridge);
    }
    arm->reset();
    ASSERT_TRUE(connecting) << "the arm never saw the connect:\n" << host.output();
    ASSERT_EQ(bridges.size(), 1u);
    EXPECT_FALSE(pipes.empty()) << "none of the host's pipes was held";
    printf("[ info ] the bridge ended %ld ms after its host, %zu pipe ends held\n", took,
           pipes.size());
    EXPECT_TRUE(ended) << "the bridge outlived its host";
    // Its last resort ends it 3 s after the end began: well inside, with room for a loaded
    // machine.
    EXPECT_LT(took, 6000);
}

// An orderly session: the bridge ends with the plug-in's unload, and the arm sees the
// session's calls as the 32-bit plug-in makes them.
TEST(Bridge, EndsWithTheUnload) {
    PluginFolder plugin(i686File("kvo-arm-bridge.exe"));
    testenv::TempDir logFolder;
    std::string log = testenv::joinPath(logFolder.path(), "arm-calls.txt");
    EnvironmentValue callLog("KVO_ARM_CALL_LOG", log);
    Child host(x64File("kvo_sample_host.exe"), sessionArguments(plugin, 300));
    ASSERT_TRUE(host.started());
    ASSERT_TRUE(host.waitForEnd(30000)) << host.output();
    EXPECT_EQ(host.exitCode(), 0u) << host.output();
    // The bridge left by itself at the unload (the system may list it a moment longer).
    EXPECT_TRUE(waitFor(2000, [&] { return testenv::bridgeProcessesOf(host.id()).empty(); }));
    std::string calls = readFile(log);
    EXPECT_NE(calls.find("RDS_InitializeAndConnect(0)\nRDS_ResetArm(0,0,"), std::string::npos)
        << calls;
    EXPECT_NE(calls.find("RDS_Disconnect()"), std::string::npos) << calls;
}

// kvo-harness --check asks the plug-in's bridge about the arm library: a bridge that ends at
// once or never answers, and an arm library that raises an exception in its load, each give
// the check's FAIL (exit code 4) with the reason, in bounded time, and leave no bridge behind.
struct CheckCase {
    const char* name;
    const char* fake;     // KVO_FAKE_BRIDGE; null: the real bridge
    const char* raise;    // the virtual arm raises in this entry point's next call (null: none)
    const char* detail;   // in the load step's detail
    const char* message;  // the JSON's "message" field, as written
};

std::ostream& operator<<(std::ostream& out, const CheckCase& c) {
    return out << c.name;
}

class BridgeCheckTest : public ::testing::TestWithParam<CheckCase> {};

TEST_P(BridgeCheckTest, FailsWithTheReason) {
    const CheckCase& c = GetParam();
    PluginFolder plugin(c.fake ? i686File("tests\\kvo_fake_bridge.exe")
                               : i686File("kvo-arm-bridge.exe"));
    EnvironmentValue mode("KVO_FAKE_BRIDGE", c.fake ? c.fake : "");
    // The channel opened here reaches the arm the bridge loads (the harness and the bridge
    // inherit it).
    std::shared_ptr<armchannel::ArmControl> arm =
        armchannel::ArmControl::forDirectory(i686File("arms\\full"));
    arm->reset();
    if (c.raise) arm->setRaise(c.raise);
    Child check(
        x64File("kvo-harness.exe"),
        "--check --json --arm-dir " + quoted(i686File("arms\\full")) + " " + ::quoted(plugin.dll));
    ASSERT_TRUE(check.started());
    bool ended = check.waitForEnd(40000);
    std::string output = check.output();
    arm->reset();
    ASSERT_TRUE(ended) << output;
    EXPECT_EQ(check.exitCode(), 4u) << output;
    EXPECT_NE(output.find("{\"name\":\"bridge\",\"verdict\":\"ok\""), std::string::npos) << output;
    EXPECT_NE(output.find("{\"name\":\"load\",\"verdict\":\"FAIL\",\"detail\":\"" +
                          std::string(c.detail)),
              std::string::npos)
        << output;
    EXPECT_NE(output.find(std::string("\"message\":") + c.message), std::string::npos) << output;
    EXPECT_TRUE(testenv::bridgeProcessesOf(check.id()).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Bridge, BridgeCheckTest,
    ::testing::Values(CheckCase{"EndsAtOnce", "exit", nullptr, "the bridge did not answer (it ",
                                "\"The scanner plug-in cannot reach the arm: its arm bridge "},
                      CheckCase{"NeverAnswers", "hang", nullptr,
                                "the bridge did not answer (it gave no answer within 15 s)",
                                "\"The scanner plug-in cannot reach the arm: its arm bridge "},
                      CheckCase{"ArmRaisesInItsLoad", nullptr, "RDS_GetVersion",
                                "the arm library raised an exception as the bridge loaded it",
                                "null"}),
    [](const ::testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

}  // namespace
