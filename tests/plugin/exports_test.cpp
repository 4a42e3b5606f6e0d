// The plug-in loaded by a host: active only under its own file name.
#include <cstring>
#include <map>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

#include "tests/plugin/plugin_fixture.h"

namespace {

TEST(Exports, InactiveUnderAnotherNameEveryExportGivesItsFallback) {
    for (const char* stem : {"KvoScannerMouse", "Other"}) {
        testenv::Plugin p(stem);
        testenv::RecordingSink sink;
        EXPECT_EQ(p.ButtonModeAvailable(), 0x100000);
        EXPECT_EQ(p.ButtonModeGet(), 1);
        EXPECT_EQ(p.ButtonModeSet(2), 1);
        EXPECT_EQ(p.Connect(1), 1);
        EXPECT_EQ(p.DetectGet(), 1);
        EXPECT_EQ(p.DetectSet(1), 1);
        EXPECT_EQ(p.GetPluginVersion(7, 8), 1);
        EXPECT_EQ(p.IsConnected(), 0);
        EXPECT_EQ(p.MeasureStart(&sink), 1);
        EXPECT_EQ(p.MeasureStop(), 1);
        EXPECT_EQ(p.MouseGet(), 1);
        EXPECT_EQ(p.MouseSet(4), 1);
        EXPECT_EQ(p.Reset(), 1);
        int32_t sensor = 77, third = 77;
        double radius = 77.0;
        EXPECT_EQ(p.SensorGet(&sensor, &radius, &third), 1);
        EXPECT_EQ(sensor, 77);
        EXPECT_EQ(radius, 77.0);
        SensorEntry list[2];
        memset(list, 0xAB, sizeof list);
        int32_t count = 42;
        EXPECT_EQ(p.SensorGetList(list, 0, &count), 0);
        EXPECT_EQ(count, 42);
        EXPECT_EQ(list[0].number, static_cast<int32_t>(0xABABABAB));
        EXPECT_EQ(p.SensorSet(1), 0);
        EXPECT_EQ(p.SetDiameter(3.0f), 1);
        EXPECT_FALSE(p.SoundGet());
        EXPECT_EQ(p.SoundSet(1), 1);
        EXPECT_EQ(p.Config(), 1);
        EXPECT_TRUE(sink.calls().empty());
    }
}

// The name that counts is this copy's own file name: a KvoScannerCimcore.dll loaded beside it
// (before it or after it) makes a renamed copy no more active.
TEST(Exports, RenamedCopyStaysInactiveBesideTheRealOne) {
    testenv::Plugin before("KvoScannerCimcore");
    testenv::Plugin renamed("KvoScannerMouse");
    testenv::Plugin after("kvoscannercimcore");
    EXPECT_EQ(renamed.ButtonModeAvailable(), 0x100000);
    EXPECT_EQ(renamed.Connect(1), 1);
    EXPECT_EQ(before.ButtonModeAvailable(), 7);
    EXPECT_EQ(after.ButtonModeAvailable(), 7);
}

TEST(Exports, ActiveUnderItsOwnNameInAnyLetterCase) {
    for (const char* stem : {"KvoScannerCimcore", "kvoscannercimcore", "KVOSCANNERCIMCORE"}) {
        testenv::Plugin p(stem);
        EXPECT_EQ(p.ButtonModeAvailable(), 7) << stem;
        EXPECT_EQ(p.MouseGet(), 3);
        EXPECT_EQ(p.IsConnected(), 0);
        EXPECT_EQ(p.ButtonModeGet(), 0);
        EXPECT_EQ(p.DetectGet(), 0);
        EXPECT_FALSE(p.SoundGet());
    }
}

TEST(Exports, ForwardArgumentsAndResults) {
    testenv::Plugin p;
    EXPECT_EQ(p.GetPluginVersion(0x7FFFFFFF, -1), 0);
    EXPECT_EQ(p.SoundSet(5), 0);
    EXPECT_TRUE(p.SoundGet());
    EXPECT_EQ(p.SoundSet(256), 0);  // no low byte set: still on
    EXPECT_TRUE(p.SoundGet());
    EXPECT_EQ(p.SoundSet(0), 0);
    EXPECT_FALSE(p.SoundGet());
    EXPECT_EQ(p.ButtonModeSet(2), 0);
    EXPECT_EQ(p.ButtonModeGet(), 2);
    EXPECT_EQ(p.DetectSet(-3), 0);
    EXPECT_EQ(p.DetectGet(), -3);
    EXPECT_EQ(p.MouseSet(4), 0);
    EXPECT_EQ(p.MouseGet(), 4);
    EXPECT_EQ(p.SetDiameter(-1.0f), 0);
    EXPECT_EQ(p.Connect(7), 0);
    EXPECT_EQ(p.Reset(), 0);
    testenv::RecordingSink sink;
    EXPECT_EQ(p.MeasureStart(&sink), 2);  // not connected
    EXPECT_EQ(p.MeasureStop(), 1);
}

#ifdef _WIN32
// A plug-in (and, for 64-bit hosts, its bridge) in a folder whose path is longer than the
// classic 260 characters, loaded by its long path: it is active, and it connects.
TEST_F(PluginTest, ActiveAndConnectsFromAFolderWithALongPath) {
    plugin.reset();
    testenv::TempDir base;
    std::string basePath = base.path();
    std::wstring deep = L"\\\\?\\" + std::wstring(basePath.begin(), basePath.end());
    std::vector<std::wstring> made;
    while (deep.size() < 4 + 300) {
        deep += L"\\a-folder-of-forty-characters-to-go-deep";
        ASSERT_TRUE(CreateDirectoryW(deep.c_str(), nullptr)) << GetLastError();
        made.push_back(deep);
    }
    std::string built = testenv::buildDir();
    auto copy = [&](const std::string& from, const wchar_t* name) {
        std::wstring source(from.begin(), from.end());
        return CopyFileW(source.c_str(), (deep + L"\\" + name).c_str(), FALSE) != 0;
    };
    ASSERT_TRUE(copy(testenv::joinPath(built, "KvoScannerCimcore.dll"), L"KvoScannerCimcore.dll"));
    if (testenv::kArmBehindBridge) {
#ifdef _WIN64
        ASSERT_TRUE(copy(testenv::joinPath(testenv::i686BuildDir(), "kvo-arm-bridge.exe"),
                         L"kvo-arm-bridge.exe"));
#endif
    }
    HMODULE module = LoadLibraryW((deep + L"\\KvoScannerCimcore.dll").c_str());
    ASSERT_NE(module, nullptr) << GetLastError();
    auto available = reinterpret_cast<int32_t (*)()>(
        reinterpret_cast<void*>(GetProcAddress(module, "ButtonModeAvailable")));
    auto connect = reinterpret_cast<int32_t (*)(int32_t)>(
        reinterpret_cast<void*>(GetProcAddress(module, "Connect")));
    auto isConnected = reinterpret_cast<int32_t (*)()>(
        reinterpret_cast<void*>(GetProcAddress(module, "IsConnected")));
    EXPECT_EQ(available(), 7);
    EXPECT_EQ(connect(1), 0);
    EXPECT_EQ(isConnected(), 1);
    std::vector<std::string> texts = messages.texts();
    EXPECT_TRUE(texts.empty()) << texts[0];
    EXPECT_EQ(connect(0), 0);
    FreeLibrary(module);
    for (const wchar_t* name : {L"KvoScannerCimcore.dll", L"kvo-arm-bridge.exe"}) {
        DeleteFileW((deep + L"\\" + name).c_str());
    }
    for (auto it = made.rbegin(); it != made.rend(); ++it) RemoveDirectoryW(it->c_str());
}

// The kernel objects of this process, counted by type name ("Event", "Thread", "Key", ...).
std::map<std::wstring, int> handlesByType() {
    struct TypeName {
        USHORT length;
        USHORT maximum;
        PWSTR buffer;
    };
    using Query = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
    auto query = reinterpret_cast<Query>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryObject")));
    std::map<std::wstring, int> counts;
    alignas(8) unsigned char buffer[1024];
    for (uintptr_t value = 4; value < 0x2000; value += 4) {
        HANDLE handle = reinterpret_cast<HANDLE>(value);
        DWORD flags = 0;
        if (!GetHandleInformation(handle, &flags)) continue;
        std::wstring type = L"?";
        if (query && query(handle, 2, buffer, sizeof buffer, nullptr) >= 0) {
            const TypeName* name = reinterpret_cast<const TypeName*>(buffer);
            type.assign(name->buffer, name->length / sizeof(wchar_t));
        }
        ++counts[type];
    }
    return counts;
}

// Loading and unloading the plug-in, idle or after a session, leaves no kernel object behind
// in the host: a host that reloads its plug-ins must not grow.
TEST(Exports, LoadAndUnloadLeaveNoKernelObjectsBehind) {
    testenv::MessageCapture messages;
    testenv::VirtualArm arm("full");
    testenv::setInstallDirectory(arm.directory);
    for (bool session : {false, true}) {
        auto cycle = [&] {
            testenv::Plugin plugin;
            EXPECT_EQ(plugin.ButtonModeAvailable(), 7);
            if (!session) return;
            EXPECT_EQ(plugin.Connect(1), 0);
            testenv::RecordingSink sink;
            EXPECT_EQ(plugin.MeasureStart(&sink), 0);
            testenv::sleepMs(50);
            EXPECT_EQ(plugin.MeasureStop(), 0);
            EXPECT_EQ(plugin.Connect(0), 0);
        };
        cycle();  // what the first load sets up for good (the system's own libraries)
        std::map<std::wstring, int> before = handlesByType();
        const int kCycles = 4;
        for (int i = 0; i < kCycles; ++i) cycle();
        // The bridge's last handles may take a moment to go after its process ends.
        std::map<std::wstring, int> after;
        for (int wait = 0; wait < 50; ++wait) {
            after = handlesByType();
            if (after == before) break;
            testenv::sleepMs(100);
        }
        for (const auto& [type, count] : after) {
            int grew = count - (before.count(type) ? before[type] : 0);
            // Less than one per cycle: a per-load leak shows as kCycles or more.
            EXPECT_LT(grew, kCycles) << std::string(type.begin(), type.end()) << " handles grew by "
                                     << grew << (session ? " with sessions" : " idle");
        }
    }
    arm.reset();
    testenv::deleteArmKey();
}
#endif

}  // namespace
