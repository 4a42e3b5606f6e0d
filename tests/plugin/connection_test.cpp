// Connecting, resetting and disconnecting the arm: calls made, messages shown, results.
#include <functional>

#include "tests/plugin/plugin_fixture.h"

namespace {

// Message expected when the arm library cannot be found. The NotInstalled row and the last test
// compare it word for word, so any change to the plugin's wording must be made here too.
const std::string kNotInstalled =
    "WinRDS is not installed or is an older version. Use the CD to install ver 2.3.3 or higher";
// Expected when Start::Incomplete loads the "no-setprobenumber" arm variant. In that case only
// RDS_GetVersion() is called before the message appears.
const std::string kTooLow = "WinRDS version too low";
// Text the refused and failed-reset rows expect from RDS_GetErrorMessage when the row sets no
// error text of its own.
const std::string kArmText = "Arm not responding";
// Expected when the arm's error text is null, and also when reset mode 2 runs before any library
// was loaded.
const std::string kNoText = "The arm reported an error without a description.";

using Calls = std::vector<std::string>;

// Start state the test body sets up before clearing the log. Connected and Disconnected go through
// connect(), NoLibrary deletes the arm key, Incomplete only changes armVariant(), and Fresh does
// nothing.
enum class Start { Fresh, Connected, Disconnected, NoLibrary, Incomplete };

// One row of the state table: a start state, extra arm setup, the plugin call, and what must
// follow from it (return value, arm calls, messages shown, IsConnected).
struct ConnectionCase {
    const char* name;
    Start start;
    std::function<void(testenv::VirtualArm&)> arm;  // set up after the start state
    std::function<int32_t(testenv::Plugin&)> act;
    int32_t result;
    // Only calls made by act: the log is cleared after the start state is set up.
    Calls calls;
    std::vector<std::string> messages;
    int32_t connected;
};

// Arm setup for rows that keep the virtual arm's defaults.
const std::function<void(testenv::VirtualArm&)> kAsIs = [](testenv::VirtualArm&) {};
// Per the table, mode 1 connects and 0 disconnects. Mode 2 resets, and after a disconnect it then
// runs a full connect. Modes such as 3 and -1 make no call and return 0.
auto connectWith(int32_t mode) {
    return [mode](testenv::Plugin& p) { return p.Connect(mode); };
}
const std::function<int32_t(testenv::Plugin&)> kReset = [](testenv::Plugin& p) {
    return p.Reset();
};

// A complete connect: version check, connect, then a reset with zero arguments. The retry test
// reuses it.
const Calls kFullConnect = {"RDS_GetVersion()", "RDS_InitializeAndConnect(0)",
                            "RDS_ResetArm(0,0,0)"};

// Connect returns 2 where the arm refuses a connect or a mode-2 reset, and 0 in the other rows.
// Reset() returns 0 even when the reset fails and the connection is lost.
const ConnectionCase kCases[] = {
    {"Connects", Start::Fresh, kAsIs, connectWith(1), 0, kFullConnect, {}, 1},
    {"ConnectsWithBeep",
     Start::Fresh,
     kAsIs,
     [](testenv::Plugin& p) {
         // With sound on, one speaker call follows the reset.
         p.SoundSet(1);
         return p.Connect(1);
     },
     0,
     {"RDS_GetVersion()", "RDS_InitializeAndConnect(0)", "RDS_ResetArm(0,0,0)",
      "RDS_OutputSpeakerSound(100,100)"},
     {},
     1},
    // The minimum version asked for is 0: any version the library reports will do.
    {"ConnectsVersion000",
     Start::Fresh,
     [](testenv::VirtualArm& a) { a.setVersion(0, 0, 0); },
     connectWith(1),
     0,
     kFullConnect,
     {},
     1},
    {"ConnectsVersion232",
     Start::Fresh,
     [](testenv::VirtualArm& a) { a.setVersion(2, 3, 2); },
     connectWith(1),
     0,
     kFullConnect,
     {},
     1},
    {"NotInstalled", Start::NoLibrary, kAsIs, connectWith(1), 0, {}, {kNotInstalled}, 0},
    {"Incomplete", Start::Incomplete, kAsIs, connectWith(1), 0, {"RDS_GetVersion()"}, {kTooLow}, 0},
    {"ConnectionRefused",
     Start::Fresh,
     [](testenv::VirtualArm& a) { a.setConnectResult(0); },
     connectWith(1),
     2,
     {"RDS_GetVersion()", "RDS_InitializeAndConnect(0)", "RDS_GetErrorMessage(260)"},
     {kArmText},
     0},
    {"ResetAtConnectRefused",
     Start::Fresh,
     [](testenv::VirtualArm& a) { a.setResetResult(0); },
     connectWith(1),
     2,
     {"RDS_GetVersion()", "RDS_InitializeAndConnect(0)", "RDS_ResetArm(0,0,0)",
      "RDS_GetErrorMessage(260)"},
     {kArmText},
     0},
    {"RefusedWithoutText",
     Start::Fresh,
     [](testenv::VirtualArm& a) {
         a.setConnectResult(0);
         a.setErrorText(nullptr);
     },
     connectWith(1),
     2,
     {"RDS_GetVersion()", "RDS_InitializeAndConnect(0)", "RDS_GetErrorMessage(260)"},
     {kNoText},
     0},
    {"RefusedWithUnterminatedText",
     Start::Fresh,
     [](testenv::VirtualArm& a) {
         // With the text unterminated, the message is 259 'E's: one less than the 260 asked for in
         // RDS_GetErrorMessage(260).
         a.setConnectResult(0);
         a.setErrorText("E");
         a.setErrorUnterminated(1);
     },
     connectWith(1),
     2,
     {"RDS_GetVersion()", "RDS_InitializeAndConnect(0)", "RDS_GetErrorMessage(260)"},
     {std::string(259, 'E')},
     0},
    {"ConnectWhenConnected", Start::Connected, kAsIs, connectWith(1), 0, {}, {}, 1},
    {"Disconnect", Start::Connected, kAsIs, connectWith(0), 0, {"RDS_Disconnect()"}, {}, 0},
    {"DisconnectBeforeAnyLoad", Start::Fresh, kAsIs, connectWith(0), 0, {}, {}, 0},
    {"ResetModeOnConnectedArm",
     Start::Connected,
     kAsIs,
     connectWith(2),
     2,
     {"RDS_ResetArm(1,1,0)"},
     {},
     1},
    {"ResetOnConnectedArm", Start::Connected, kAsIs, kReset, 0, {"RDS_ResetArm(1,1,0)"}, {}, 1},
    {"ResetModeFails",
     Start::Connected,
     [](testenv::VirtualArm& a) { a.setResetResult(0); },
     connectWith(2),
     2,
     {"RDS_ResetArm(1,1,0)", "RDS_GetErrorMessage(260)"},
     {kArmText},
     0},
    {"ResetFails",
     Start::Connected,
     [](testenv::VirtualArm& a) { a.setResetResult(0); },
     kReset,
     0,
     {"RDS_ResetArm(1,1,0)", "RDS_GetErrorMessage(260)"},
     {kArmText},
     0},
    {"ResetWhenDisconnected", Start::Disconnected, kAsIs, kReset, 0, {}, {}, 0},
    {"ResetModeWhenDisconnectedConnects",
     Start::Disconnected,
     kAsIs,
     connectWith(2),
     0,
     {"RDS_ResetArm(1,1,0)", "RDS_GetVersion()", "RDS_InitializeAndConnect(0)",
      "RDS_ResetArm(0,0,0)"},
     {},
     1},
    {"ResetModeWhenDisconnectedRefused",
     Start::Disconnected,
     [](testenv::VirtualArm& a) { a.setConnectResult(0); },
     connectWith(2),
     2,
     {"RDS_ResetArm(1,1,0)", "RDS_GetVersion()", "RDS_InitializeAndConnect(0)",
      "RDS_GetErrorMessage(260)"},
     {kArmText},
     0},
    {"ResetModeBeforeAnyLoad", Start::Fresh, kAsIs, connectWith(2), 2, {}, {kNoText}, 0},
    {"OtherModesDoNothing",
     Start::Connected,
     kAsIs,
     [](testenv::Plugin& p) { return p.Connect(3) + p.Connect(-1); },
     0,
     {},
     {},
     1},
};

class ConnectionTest : public PluginTest, public ::testing::WithParamInterface<ConnectionCase> {
  protected:
    // Only Incomplete rows load the reduced variant. Every other row gets the full arm.
    std::string armVariant() const override {
        return GetParam().start == Start::Incomplete ? "no-setprobenumber" : "full";
    }
};

// Each row puts the plugin in its start state and clears the log. It then applies the row's arm
// setup, runs act, and compares all four outcomes.
TEST_P(ConnectionTest, FollowsTheStateTable) {
    const ConnectionCase& c = GetParam();
    switch (c.start) {
        case Start::Connected:
            connect();
            break;
        case Start::Disconnected:
            connect();
            // Disconnected means connected once and then Connect(0). The row stops here if that
            // disconnect already fails.
            ASSERT_EQ(plugin->Connect(0), 0);
            break;
        case Start::NoLibrary:
            testenv::deleteArmKey();
            break;
        default:
            break;
    }
    arm->logClear();
    // Applied after the start state, so setConnectResult(0) or setResetResult(0) affects only act,
    // not the connect() before it.
    c.arm(*arm);
    EXPECT_EQ(c.act(*plugin), c.result);
    EXPECT_EQ(arm->calls(), c.calls);
    EXPECT_EQ(messages.texts(), c.messages);
    EXPECT_EQ(plugin->IsConnected(), c.connected);
}

// Rows are named after their name field, as in
// States/ConnectionTest.FollowsTheStateTable/NotInstalled. The names must stay unique.
INSTANTIATE_TEST_SUITE_P(States, ConnectionTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// After a failed Reset() drops the connection, Connect(1) must redo the whole procedure rather
// than treat the arm as still connected.
TEST_F(PluginTest, AfterAFailedResetAConnectRunsTheWholeProcedure) {
    connect();
    arm->setResetResult(0);
    EXPECT_EQ(plugin->Reset(), 0);
    // Resets succeed again, so the reconnect can complete.
    arm->setResetResult(1);
    arm->logClear();
    EXPECT_EQ(plugin->Connect(1), 0);
    EXPECT_EQ(arm->calls(), kFullConnect);
    EXPECT_EQ(plugin->IsConnected(), 1);
}

// Unloading a connected plugin must not call RDS_Disconnect or any other arm function.
TEST_F(PluginTest, UnloadWhileConnectedSendsNoDisconnect) {
    connect();
    plugin->unload();
    EXPECT_TRUE(arm->calls().empty());
}

// The stub's three progress lines, once each and in order, on the debugger output of the
// host's own process (where the arm library is loaded in another process, too).
TEST_F(PluginTest, ConnectWritesTheStubsLinesInTheHostsProcess) {
    testenv::DebugCapture debug;
    ASSERT_EQ(plugin->Connect(1), 0);
    std::vector<std::string> stub;
    for (const std::string& line : debug.lines()) {
        // rfind from position 0 is a prefix test, so any other debugger output is ignored.
        if (line.rfind("WinRDS stub", 0) == 0) stub.push_back(line);
    }
    EXPECT_EQ(stub,
              (std::vector<std::string>{"WinRDS stub - Starting\n", "WinRDS stub - Found path\n",
                                        "WinRDS stub - Loaded WinRDS\n"}));
}

// The current-directory rule looks at the host's current directory of each Connect, not at
// one of an earlier connection.
TEST_F(PluginTest, EachConnectLooksInTheHostsCurrentDirectoryOfItsOwn) {
    testenv::searchCurrentDirectoryForLibraries(true);
    // nothing serves as an empty install directory. elsewhere is a current directory that holds no
    // arm library.
    testenv::TempDir nothing, elsewhere;
    // The install directory holds no arm library: only the current directory's rule can
    // find one, in the arm's own folder.
    testenv::setInstallDirectory(nothing.path());
    {
        // Scoped, so the current directory is restored before the second connect.
        testenv::CurrentDirectory here(arm->directory);
        ASSERT_EQ(plugin->Connect(1), 0);
        ASSERT_EQ(plugin->IsConnected(), 1);
        // Disconnects, so the next Connect(1) starts from scratch.
        ASSERT_EQ(plugin->Connect(0), 0);
    }
    testenv::CurrentDirectory there(elsewhere.path());
    // From a directory without the library, this connect fails (returns 0, stays disconnected,
    // shows kNotInstalled). This shows the path found by the first connect is not reused.
    EXPECT_EQ(plugin->Connect(1), 0);
    EXPECT_EQ(plugin->IsConnected(), 0);
    EXPECT_EQ(messages.texts(), std::vector<std::string>{kNotInstalled});
}

}  // namespace
