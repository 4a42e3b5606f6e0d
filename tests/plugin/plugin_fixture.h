// A fresh copy of the plug-in per test, the virtual arm it is pointed at, and the captures.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "tests/support/hosts.h"

class PluginTest : public ::testing::Test {
  protected:
    void SetUp() override {
        arm = std::make_unique<testenv::VirtualArm>(armVariant());
        testenv::setInstallDirectory(arm->directory);
        plugin = std::make_unique<testenv::Plugin>();
    }
    void TearDown() override {
        plugin.reset();
#ifdef _WIN32
        // The next test starts with no bridge of this one's.
        EXPECT_TRUE(testenv::bridgesEnded(10000)) << "a bridge outlived the plug-in";
#endif
        arm->reset();
        testenv::deleteArmKey();
    }
    virtual std::string armVariant() const {
        return "full";
    }

    // A measurement (button mode 1) whose loop has begun and waits on an arm with nothing to
    // serve; the arm's log is cleared once it has turned the remote mouse off.
    void startIdleMeasurement(testenv::RecordingSink& sink) {
        plugin->ButtonModeSet(1);
        arm->logClear();
        ASSERT_EQ(plugin->MeasureStart(&sink), 0);
        const std::vector<std::string> begun = {"RDS_ValidateCurrentProbe()",
                                                "RDS_RemoteMouseFunction(0)"};
        for (int i = 0; i < 5000 && arm->calls() != begun; ++i) testenv::sleepMs(1);
        ASSERT_EQ(arm->calls(), begun) << "the loop's first calls";
        arm->logClear();
    }

    void connect() {
        ASSERT_EQ(plugin->Connect(1), 0);
        ASSERT_EQ(plugin->IsConnected(), 1);
        arm->logClear();
    }

    testenv::MessageCapture messages;
    std::unique_ptr<testenv::VirtualArm> arm;
    std::unique_ptr<testenv::Plugin> plugin;
};
