// Messages for unattended hosts: with KVO_SCANNER_MESSAGES=debug the plug-in writes each
// message to the debugger output and goes on as if the user had pressed OK.
#include <cstdlib>

#include "tests/plugin/plugin_fixture.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

// Sets the variable for this process, or removes it when given null; on Windows a null value to
// SetEnvironmentVariableA deletes the variable.
void setMessagesVariable(const char* value) {
#ifdef _WIN32
    SetEnvironmentVariableA("KVO_SCANNER_MESSAGES", value);
#else
    if (value) {
        setenv("KVO_SCANNER_MESSAGES", value, 1);
    } else {
        unsetenv("KVO_SCANNER_MESSAGES");
    }
#endif
}

// The plug-in's own text when no arm library is available; the test expects it as the first
// message.
const char* kNotInstalled =
    "WinRDS is not installed or is an older version. Use the CD to install ver 2.3.3 or higher";

struct MessagesCase {
    const char* name;
    // Name of the test instance, used as its suffix by the generator lambda below.
    const char* variable;  // null: unset
    bool toDebugger;
};

class MessagesTest : public PluginTest, public ::testing::WithParamInterface<MessagesCase> {
  protected:
    // Removes the variable before the base teardown, so tests that run later see it unset.
    void TearDown() override {
        setMessagesVariable(nullptr);
        PluginTest::TearDown();
    }
};

TEST_P(MessagesTest, GoToABoxOrOnlyToTheDebuggerOutput) {
    // Set before the capture starts and before any Connect, so both messages below follow this
    // case's setting.
    setMessagesVariable(GetParam().variable);
    testenv::DebugCapture debug;
    // No arm library: the plug-in's own text. Then the arm refuses: the arm library's text.
    testenv::deleteArmKey();
    EXPECT_EQ(plugin->Connect(1), 0);
    EXPECT_EQ(plugin->IsConnected(), 0);
    testenv::setInstallDirectory(arm->directory);
    arm->setConnectResult(0);
    arm->setErrorText("Arm not found on COM3");
    // Connect answers 2 when the library loads but its connect fails; that library's error text
    // becomes the second message.
    EXPECT_EQ(plugin->Connect(1), 2);
    EXPECT_EQ(plugin->IsConnected(), 0);

    std::vector<std::string> lines;
    for (const std::string& line : debug.lines()) {
        // rfind at position 0 is a prefix test: only the plug-in's message lines are kept, and
        // other debugger output is ignored.
        if (line.rfind("KvoScannerCimcore message: ", 0) == 0) lines.push_back(line);
    }
    const std::vector<std::string> texts = {kNotInstalled, "Arm not found on COM3"};
    // Only the exact value "debug" sends messages to the debugger, each as one line ending in a
    // newline; the "box" case behaves like the unset one.
    if (GetParam().toDebugger) {
        EXPECT_TRUE(messages.texts().empty());
        EXPECT_EQ(lines,
                  (std::vector<std::string>{"KvoScannerCimcore message: " + texts[0] + "\n",
                                            "KvoScannerCimcore message: " + texts[1] + "\n"}));
    } else {
        EXPECT_EQ(messages.texts(), texts);
        EXPECT_TRUE(lines.empty());
    }
}

// Each instance is named by its name field, for example a suffix of Debug.
INSTANTIATE_TEST_SUITE_P(Messages, MessagesTest,
                         ::testing::Values(MessagesCase{"Unset", nullptr, false},
                                           MessagesCase{"Debug", "debug", true},
                                           MessagesCase{"OtherValue", "box", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
