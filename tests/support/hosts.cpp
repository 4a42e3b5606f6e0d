#include "tests/support/hosts.h"

#include <cmath>
#include <cstdio>
#include <sstream>
#include <stdexcept>

#ifndef _WIN32
#include <dlfcn.h>
#endif
#ifdef _WIN64
#include <windows.h>

#include <algorithm>

#include "tools/virtual-arm/arm_channel_client.h"
#endif

namespace testenv {

namespace {

template <typename Fn>
void bind(const Library& library, Fn& slot, const char* name) {
    slot = library.get<Fn>(name);
    if (!slot) throw std::runtime_error(std::string("missing symbol ") + name);
}

std::string number(double value) {
    char text[32];
    snprintf(text, sizeof text, "%g", value);
    return text;
}

}  // namespace

#ifdef _WIN64

std::string i686BuildDir() {
    // The variable KVO_I686_BUILD where the test command sets it, else the build's own setting:
    // a path of this machine's file system as CMake gave it, where Wine shows "/" as drive Z:.
    char given[MAX_PATH] = "";
    DWORD length = GetEnvironmentVariableA("KVO_I686_BUILD", given, sizeof given);
    std::string path = length > 0 && length < sizeof given ? given : KVO_I686_BUILD;
    std::replace(path.begin(), path.end(), '/', '\\');
    return path.rfind("\\", 0) == 0 && path.rfind("\\\\", 0) != 0 ? "Z:" + path : path;
}

VirtualArm::VirtualArm(const std::string& variant) {
    directory = joinPath(joinPath(i686BuildDir(), "arms"), variant);
    std::string file = joinPath(directory, libraryFile("winrds"));
    if (GetFileAttributesA(file.c_str()) == INVALID_FILE_ATTRIBUTES) {
        throw std::runtime_error("no virtual arm at " + file + ": build the win32 preset first");
    }
    std::shared_ptr<armchannel::ArmControl> arm = armchannel::ArmControl::forDirectory(directory);
    using armchannel::ArmControl;
    auto bindTo = [&arm](auto member) {
        return [arm, member](auto... arguments) { return ((*arm).*member)(arguments...); };
    };
    reset = bindTo(&ArmControl::reset);
    setVersion = bindTo(&ArmControl::setVersion);
    setConnectResult = bindTo(&ArmControl::setConnectResult);
    setResetResult = bindTo(&ArmControl::setResetResult);
    setErrorText = bindTo(&ArmControl::setErrorText);
    setErrorUnterminated = bindTo(&ArmControl::setErrorUnterminated);
    setBallDiameter = bindTo(&ArmControl::setBallDiameter);
    setProbeData = bindTo(&ArmControl::setProbeData);
    queueSample = bindTo(&ArmControl::queueSample);
    queueEvent = bindTo(&ArmControl::queueEvent);
    fireEventAsync = bindTo(&ArmControl::fireEventAsync);
    setBlocking = bindTo(&ArmControl::setBlocking);
    setSampleLimit = bindTo(&ArmControl::setSampleLimit);
    setRaise = bindTo(&ArmControl::setRaise);
    setHang = bindTo(&ArmControl::setHang);
    waitUntilConsumed = bindTo(&ArmControl::waitUntilConsumed);
    waitsInProgress = bindTo(&ArmControl::waitsInProgress);
    samplesDelivered = bindTo(&ArmControl::samplesDelivered);
    logText = bindTo(&ArmControl::logText);
    logClear = bindTo(&ArmControl::logClear);
    reset();
}

#else

namespace {

template <typename Fn>
void bindControl(const Library& library, std::function<Fn>& slot, const char* name) {
    Fn* address = library.get<Fn*>(name);
    if (!address) throw std::runtime_error(std::string("missing symbol ") + name);
    slot = address;
}

}  // namespace

VirtualArm::VirtualArm(const std::string& variant) {
    directory = joinPath(joinPath(buildDir(), "arms"), variant);
    if (!library.load(joinPath(directory, libraryFile("winrds")))) {
        throw std::runtime_error("cannot load the virtual arm in " + directory);
    }
#ifndef _WIN32
    // Keep the arm mapped for the rest of the process: its state is made once and lives as
    // long as the process, and a fresh copy after every unload would be reported as a leak
    // (with no symbols left to tell whose) by LeakSanitizer.
    dlopen(joinPath(directory, libraryFile("winrds")).c_str(),
           RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
#endif
    bindControl(library, reset, "va_reset");
    bindControl(library, setVersion, "va_set_version");
    bindControl(library, setConnectResult, "va_set_connect_result");
    bindControl(library, setResetResult, "va_set_reset_result");
    bindControl(library, setErrorText, "va_set_error_text");
    bindControl(library, setErrorUnterminated, "va_set_error_unterminated");
    bindControl(library, setBallDiameter, "va_set_ball_diameter");
    bindControl(library, setProbeData, "va_set_probe_data");
    bindControl(library, queueSample, "va_queue_sample");
    bindControl(library, queueEvent, "va_queue_event");
    bindControl(library, fireEventAsync, "va_fire_event_async");
    bindControl(library, setBlocking, "va_set_blocking");
    bindControl(library, setSampleLimit, "va_set_sample_limit");
    bindControl(library, setRaise, "va_set_raise");
    bindControl(library, setHang, "va_set_hang");
    bindControl(library, waitUntilConsumed, "va_wait_until_consumed");
    bindControl(library, waitsInProgress, "va_waits_in_progress");
    bindControl(library, samplesDelivered, "va_samples_delivered");
    bindControl(library, logText, "va_log_text");
    bindControl(library, logClear, "va_log_clear");
    reset();
}

#endif

std::vector<std::string> VirtualArm::calls(bool withWaits) {
    int length = logText(nullptr, 0);
    std::string text(static_cast<size_t>(length) + 1, '\0');
    logText(&text[0], length + 1);
    std::vector<std::string> lines;
    std::istringstream stream(text.c_str());
    for (std::string line; std::getline(stream, line);) {
        bool isWait =
            line.rfind("RDS_WaitAndRecord", 0) == 0 || line.rfind("ButtonCallback", 0) == 0;
        if (withWaits || !isWait) lines.push_back(line);
    }
    return lines;
}

Plugin::Plugin(const std::string& stem) {
    std::string copy = joinPath(folder.path(), libraryFile(stem));
#ifdef _WIN64
    // The bridge the plug-in starts from its own folder, as it is shipped beside it: the one
    // beside the built plug-in, else the i686 build's own.
    const std::string bridge = "kvo-arm-bridge.exe";
    if (!copyFile(joinPath(buildDir(), bridge), joinPath(folder.path(), bridge)) &&
        !copyFile(joinPath(i686BuildDir(), bridge), joinPath(folder.path(), bridge))) {
        throw std::runtime_error("no " + bridge + " in " + buildDir() + " nor in " +
                                 i686BuildDir() + ": build the win32 preset's kvo_arm_bridge");
    }
#endif
    if (!copyFile(joinPath(buildDir(), libraryFile("KvoScannerCimcore")), copy) ||
        !library.load(copy)) {
        throw std::runtime_error("cannot load the plug-in as " + copy);
    }
#define KVO_BIND(name) bind(library, name, #name)
    KVO_BIND(ButtonModeAvailable);
    KVO_BIND(ButtonModeGet);
    KVO_BIND(ButtonModeSet);
    KVO_BIND(Config);
    KVO_BIND(Connect);
    KVO_BIND(DetectGet);
    KVO_BIND(DetectSet);
    KVO_BIND(GetPluginVersion);
    KVO_BIND(IsConnected);
    KVO_BIND(MeasureStart);
    KVO_BIND(MeasureStop);
    KVO_BIND(MouseGet);
    KVO_BIND(MouseSet);
    KVO_BIND(Reset);
    KVO_BIND(SensorGet);
    KVO_BIND(SensorGetList);
    KVO_BIND(SensorSet);
    KVO_BIND(SetDiameter);
    KVO_BIND(SoundGet);
    KVO_BIND(SoundSet);
#undef KVO_BIND
}

Plugin::~Plugin() {
    library.unload();
}

std::vector<std::string> RecordingSink::calls() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
}

size_t RecordingSink::count() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls.size();
}

std::vector<RecordingSink::Point> RecordingSink::points() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_points;
}

std::string RecordingSink::point(PointRecord* p) {
    bool sane = p && p->position == p->positionValues && p->direction == p->directionValues &&
                p->reserved08 == 0 && p->reserved0C == 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_record) m_record = p;
        if (p != m_record) sane = false;
    }
    if (!sane) ++badRecords;
    if (!p) return "(null)";
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_points.push_back(Point{{p->position[0], p->position[1], p->position[2]},
                                 {p->direction[0], p->direction[1], p->direction[2]}});
    }
    return "(" + number(p->position[0]) + "," + number(p->position[1]) + "," +
           number(p->position[2]) + ")";
}

void RecordingSink::record(const std::string& text) {
    int index;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        index = static_cast<int>(m_calls.size());
        m_calls.push_back(text);
    }
    if (onCall) onCall(text);
    if (index == throwOnCall) throw std::runtime_error("sink failure");
}

}  // namespace testenv
