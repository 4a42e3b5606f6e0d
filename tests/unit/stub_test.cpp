// The WinRDS stub against the virtual arm, through the real loader and registry.
#include <gtest/gtest.h>

#include <cstring>

#ifdef _WIN32
#include <windows.h>
#endif

#include "tests/support/hosts.h"
#include "winrds/winrds_stub.h"

using testenv::VirtualArm;

namespace {

const char* const kStarting = "WinRDS stub - Starting\n";
const char* const kFoundPath = "WinRDS stub - Found path\n";
const char* const kLoaded = "WinRDS stub - Loaded WinRDS\n";

class StubTest : public ::testing::Test {
  protected:
    void TearDown() override {
        winrds::UnloadWinRds();
        testenv::deleteArmKey();
    }
    testenv::DebugCapture debug;
};

int countOf(const std::vector<std::string>& lines, const std::string& call) {
    int n = 0;
    for (const auto& line : lines) n += line == call ? 1 : 0;
    return n;
}

// Every null-safe call with nothing resolved: defaults, arguments untouched.
void expectAllDefaults() {
    char buffer[8] = "keep";
    winrds::RDS_GetErrorMessage(buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "keep");
    EXPECT_EQ(winrds::RDS_GetBallProbeDiameter(), 0.0);
    EXPECT_EQ(winrds::RDS_InitializeAndConnect(0), 0);
    EXPECT_EQ(winrds::RDS_OutputSpeakerSound(100, 100), 0);
    EXPECT_EQ(winrds::RDS_ResetArm(1, 1, nullptr), 0);
    EXPECT_EQ(winrds::RDS_Disconnect(), 0);
    ProbeSampleEx sample;
    memset(&sample, 0x5A, sizeof sample);
    EXPECT_EQ(winrds::RDS_WaitAndRecordOnProbeFunction(&sample.sample), 0);
    EXPECT_EQ(winrds::RDS_WaitAndRecordOnProbeFunctionEx(&sample), 0);
    EXPECT_EQ(sample.sample.button1State, 0x5A5A);
    EXPECT_EQ(winrds::RDS_EditProfileSettings(0, -1), 0);
    EXPECT_EQ(winrds::RDS_ValidateCurrentProbe(), 0);
    EXPECT_EQ(winrds::RDS_RemoteMouseFunction(1), 0);
    ProbeInfo info;
    memset(&info, 0x11, sizeof info);
    EXPECT_EQ(winrds::RDS_GetProbeData(&info), 0);
    EXPECT_EQ(info.reserved0[0], 0x11);
    winrds::RDS_SpecialFunctionsDialog(0);
    winrds::RDS_SetProbeAutoDetect(1);
}

// A WinRDS.dll in the current directory makes the stub try the bare name first. A host that
// took the current directory out of the library search (as hardened hosts do) cannot load
// it that way: the install directory's library is loaded instead of failing.
TEST_F(StubTest, BareNameThatCannotLoadFallsBackToTheInstallDirectory) {
    // On Windows the search cannot be put back: the test runs in a process of its own.
    if (!testenv::inChildProcess()) {
        EXPECT_EQ(testenv::runInChildProcess(
                      "StubTest.BareNameThatCannotLoadFallsBackToTheInstallDirectory"),
                  0);
        return;
    }
    // Not loaded by this test: a bare name would find a library already loaded by its name.
    std::string armDirectory =
        testenv::joinPath(testenv::joinPath(testenv::buildDir(), "arms"), "full");
    if (testenv::libraryLoaded(testenv::joinPath(armDirectory, testenv::libraryFile("winrds")))) {
        // (POSIX keeps the virtual arm mapped once a test has loaded it.) This test comes first.
        GTEST_SKIP() << "the arm library is loaded already: a bare name would find it";
    }
    testenv::setInstallDirectory(armDirectory);
    testenv::TempDir folder;
    ASSERT_TRUE(
        testenv::copyFile(testenv::joinPath(armDirectory, testenv::libraryFile("winrds")),
                          testenv::joinPath(folder.path(), testenv::libraryFile("WinRDS"))));
    testenv::CurrentDirectory inFolder(folder.path());
    testenv::SystemWatch watch;
    testenv::searchCurrentDirectoryForLibraries(false);
    EXPECT_EQ(winrds::LoadWinRds(0), 0);
    testenv::searchCurrentDirectoryForLibraries(true);
    EXPECT_EQ(watch.loadPaths(), (std::vector<std::string>{"winrds", armDirectory + "\\winrds"}));
    EXPECT_TRUE(winrds::libraryLoaded());
}

TEST_F(StubTest, CallsBeforeLoadAndAfterUnloadTakeTheirDefaults) {
    expectAllDefaults();
    VirtualArm arm;
    testenv::setInstallDirectory(arm.directory);
    ASSERT_EQ(winrds::LoadWinRds(0), 0);
    EXPECT_EQ(winrds::RDS_GetBallProbeDiameter(), 6.0);
    winrds::UnloadWinRds();
    EXPECT_FALSE(winrds::libraryLoaded());
    expectAllDefaults();
    EXPECT_TRUE(arm.calls().size() == 2u) << "only GetVersion and GetBallProbeDiameter reached it";
}

// "%arm%" in a registry value or a path stands for the virtual arm's folder.
std::string withArm(const std::string& text, const std::string& armDirectory) {
    std::string result = text;
    size_t at = result.find("%arm%");
    if (at != std::string::npos) result.replace(at, 5, armDirectory);
    return result;
}

struct RegistryCase {
    const char* name;
    enum { kNoKey, kEmptyKey, kValue } registry;
    const char* value;  // the install directory (kValue)
    bool armInCurrentDirectory;
    int result;
    int debugLines;
    const char* loadPath;  // the path handed to the loader; null when nothing is loaded
};

class StubRegistryTest : public StubTest, public ::testing::WithParamInterface<RegistryCase> {};

TEST_P(StubRegistryTest, FindsTheLibrary) {
    const RegistryCase& c = GetParam();
    VirtualArm arm;
    testenv::deleteArmKey();
    if (c.registry == RegistryCase::kEmptyKey) testenv::createArmKey();
    if (c.registry == RegistryCase::kValue) {
        testenv::setInstallDirectory(withArm(c.value, arm.directory));
    }
    testenv::TempDir cwd;
    if (c.armInCurrentDirectory) {
        ASSERT_TRUE(
            testenv::copyFile(testenv::joinPath(arm.directory, testenv::libraryFile("winrds")),
                              testenv::joinPath(cwd.path(), testenv::libraryFile("WinRDS"))));
    }
    testenv::SystemWatch watch;
    {
        testenv::CurrentDirectory inside(cwd.path());
        EXPECT_EQ(winrds::LoadWinRds(0), c.result);
        if (c.result == 0) {
            EXPECT_EQ(winrds::RDS_ValidateCurrentProbe(), 1);
        }
        winrds::UnloadWinRds();
    }
    std::vector<std::string> expected = {kStarting, kFoundPath, kLoaded};
    expected.resize(static_cast<size_t>(c.debugLines));
    EXPECT_EQ(debug.lines(), expected);
    std::vector<std::string> paths;
    if (c.loadPath) paths.push_back(withArm(c.loadPath, arm.directory));
    EXPECT_EQ(watch.loadPaths(), paths);
}

INSTANTIATE_TEST_SUITE_P(
    Registry, StubRegistryTest,
    ::testing::Values(
        RegistryCase{"NoKey", RegistryCase::kNoKey, "", false, 1, 1, nullptr},
        RegistryCase{"NoKeyArmInCwd", RegistryCase::kNoKey, "", true, 1, 1, nullptr},
        RegistryCase{"KeyWithoutValue", RegistryCase::kEmptyKey, "", false, 1, 1, nullptr},
        RegistryCase{"EmptyValue", RegistryCase::kValue, "", false, 1, 1, nullptr},
        // The registry is asked first: an empty value ends the search.
        RegistryCase{"EmptyValueArmInCwd", RegistryCase::kValue, "", true, 1, 1, nullptr},
        RegistryCase{"Directory", RegistryCase::kValue, "%arm%", false, 0, 3, "%arm%\\winrds"},
        RegistryCase{"TrailingBackslash", RegistryCase::kValue, "%arm%\\", false, 0, 3,
                     "%arm%\\winrds"},
        // One backslash between the folder and the name, with or without one at its end.
        RegistryCase{"DriveFolder", RegistryCase::kValue, "D:\\Arm", false, 1, 2,
                     "D:\\Arm\\winrds"},
        RegistryCase{"DriveFolderTrailingBackslash", RegistryCase::kValue, "D:\\Arm\\", false, 1, 2,
                     "D:\\Arm\\winrds"},
        // Only the exact lower-case "winrds" is the bare name.
        RegistryCase{"UpperCaseName", RegistryCase::kValue, "WINRDS", false, 1, 2,
                     "WINRDS\\winrds"},
        // Any non-empty value will do; the current directory's library wins.
        RegistryCase{"ArmInCurrentDirectory", RegistryCase::kValue, "C:\\nowhere", true, 0, 3,
                     "winrds"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StubTest, DirectoryWithoutTheLibraryIsNotLoadable) {
    testenv::TempDir empty;
    testenv::setInstallDirectory(empty.path());
    EXPECT_EQ(winrds::LoadWinRds(0), 1);
    EXPECT_FALSE(winrds::libraryLoaded());
    EXPECT_EQ(debug.lines().size(), 2u);
}

struct VersionCase {
    int major, minor, build;
    uint32_t minimum;
    int result;
};

class StubVersionTest : public StubTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(StubVersionTest, ComparesAgainstTheMinimum) {
    const VersionCase& c = GetParam();
    VirtualArm arm;
    arm.setVersion(c.major, c.minor, c.build);
    testenv::setInstallDirectory(arm.directory);
    EXPECT_EQ(winrds::LoadWinRds(c.minimum), c.result);
    EXPECT_TRUE(winrds::libraryLoaded());  // no exit unloads it
    std::vector<std::string> calls = arm.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), "RDS_GetVersion()");
    if (c.result == 2) {
        // Only the version entry point was written.
        EXPECT_EQ(winrds::functionTable().RDS_InitializeAndConnect.load(), nullptr);
        EXPECT_NE(winrds::functionTable().RDS_GetVersion.load(), nullptr);
        EXPECT_EQ(debug.lines().size(), 2u);
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, StubVersionTest,
                         ::testing::Values(VersionCase{5, 1, 2, 513, 2},
                                           VersionCase{5, 1, 3, 513, 0}, VersionCase{0, 0, 0, 0, 0},
                                           VersionCase{2, 3, 3, 233, 0}));

struct MissingNameCase {
    const char* variant;
    const char* missing;
};

class StubMissingNameTest : public StubTest,
                            public ::testing::WithParamInterface<MissingNameCase> {};

TEST_P(StubMissingNameTest, IncompleteLibraryStaysLoaded) {
    VirtualArm arm(GetParam().variant);
    testenv::setInstallDirectory(arm.directory);
    EXPECT_EQ(winrds::LoadWinRds(0), 2);
    EXPECT_TRUE(winrds::libraryLoaded());
    EXPECT_EQ(debug.lines().size(), 3u);
    // Every name found is still usable.
    EXPECT_EQ(winrds::RDS_GetBallProbeDiameter(), 6.0);
}

INSTANTIATE_TEST_SUITE_P(Variants, StubMissingNameTest,
                         ::testing::Values(MissingNameCase{"no-setprobenumber",
                                                           "RDS_SetProbeNumber"},
                                           MissingNameCase{"no-getversion", "RDS_GetVersion"}),
                         [](const auto& info) { return std::string(info.param.missing); });

TEST_F(StubTest, EveryLoadStartsOverAndAsksTheVersionAgain) {
    VirtualArm arm;
    testenv::setInstallDirectory(arm.directory);
    ASSERT_EQ(winrds::LoadWinRds(0), 0);
    ASSERT_EQ(winrds::LoadWinRds(0), 0);
    EXPECT_EQ(countOf(arm.calls(), "RDS_GetVersion()"), 2);
    EXPECT_EQ(debug.lines().size(), 6u);
    // A later read that fails starts from an empty path instead of the earlier one.
    testenv::deleteArmKey();
    testenv::createArmKey();
    EXPECT_EQ(winrds::LoadWinRds(0), 1);
    winrds::UnloadWinRds();  // the second reference
}

// The install directory is the value's text, never more than the bytes the registry stored
// (a value may hold no NUL, and the buffer behind it may hold an earlier value's bytes); a
// value of a type other than a string counts as missing.
TEST_F(StubTest, InstallDirectoryIsTheStringValueAsStored) {
    constexpr uint32_t kString = 1, kExpandString = 2, kBinary = 3, kNumber = 4;
    const std::string full(260, 'A');
    const uint32_t number = 0x00414243;  // "CBA" if it were read as text
    const struct {
        const char* name;
        std::string bytes;
        uint32_t type;
        std::vector<std::string> loadPaths;
    } cases[] = {
#ifdef _WIN32
        // Wine's registry refuses a string that fills the buffer with no room for its NUL.
        {"260 bytes, no NUL", full, kString, {}},
#else
        {"260 bytes, no NUL", full, kString, {full + "\\winrds"}},
#endif
        {"short, no NUL, after a longer value", "B:\\Arm", kString, {"B:\\Arm\\winrds"}},
        {"binary", std::string("B:\\Arm\0", 7), kBinary, {}},
        {"number", std::string(reinterpret_cast<const char*>(&number), 4), kNumber, {}},
#ifdef _WIN32
        {"expandable",
         std::string("%KVO_TEST_ARM_FOLDER%\\x\0", 25),
         kExpandString,
         {"B:\\Arm\\x\\winrds"}},
#else
        {"expandable", std::string("B:\\Arm\0", 7), kExpandString, {"B:\\Arm\\winrds"}},
#endif
    };
#ifdef _WIN32
    SetEnvironmentVariableA("KVO_TEST_ARM_FOLDER", "B:\\Arm");
#endif
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A longer value first, so that its bytes lie where the next one is read.
        std::string longer(200, 'Z');
        testenv::setInstallDirectoryBytes(longer.c_str(), 201, kString);
        EXPECT_EQ(winrds::LoadWinRds(0), 1);
        testenv::SystemWatch watch;
        testenv::setInstallDirectoryBytes(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()),
                                          c.type);
        EXPECT_EQ(winrds::LoadWinRds(0), 1);
        EXPECT_EQ(watch.loadPaths(), c.loadPaths);
    }
}

// Every connection attempt loads the library again; the stub keeps one reference of its own,
// whatever happened in between, and the unload releases it: nothing of ours keeps the arm
// library loaded (a library left behind would later call into an unloaded plug-in).
TEST_F(StubTest, AnyNumberOfLoadsLeaveNoReferenceAfterTheUnload) {
    // Copies of the arm that nothing else holds: only the stub's references keep them loaded.
    VirtualArm arm;
    testenv::TempDir first, second, empty;
    std::string copies[2];
    const std::string* folders[2] = {&first.path(), &second.path()};
    for (int i = 0; i < 2; ++i) {
        copies[i] = testenv::joinPath(*folders[i], testenv::libraryFile("winrds"));
        ASSERT_TRUE(testenv::copyFile(
            testenv::joinPath(arm.directory, testenv::libraryFile("winrds")), copies[i]));
    }
    const struct {
        const char* name;
        std::vector<const std::string*> directories;  // one load each, in order
    } cases[] = {
        {"the same library three times", {&first.path(), &first.path(), &first.path()}},
        {"the install directory changed", {&first.path(), &second.path(), &first.path()}},
        {"a failed load in between", {&first.path(), &empty.path(), &second.path()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string* directory : c.directories) {
            testenv::setInstallDirectory(*directory);
            winrds::LoadWinRds(0);
        }
        EXPECT_TRUE(winrds::libraryLoaded() || c.directories.back() == &empty.path());
        winrds::UnloadWinRds();
        EXPECT_FALSE(winrds::libraryLoaded());
        EXPECT_FALSE(testenv::libraryLoaded(copies[0]));
        EXPECT_FALSE(testenv::libraryLoaded(copies[1]));
    }
}

}  // namespace
