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
        arm->reset();
        testenv::deleteArmKey();
    }
    virtual std::string armVariant() const { return "full"; }

    void connect() {
        ASSERT_EQ(plugin->Connect(1), 0);
        ASSERT_EQ(plugin->IsConnected(), 1);
        arm->logClear();
    }

    testenv::MessageCapture messages;
    std::unique_ptr<testenv::VirtualArm> arm;
    std::unique_ptr<testenv::Plugin> plugin;
};
