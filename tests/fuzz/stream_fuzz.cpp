// Fuzz target: sample streams through the real plug-in and the virtual arm, in every button
// and detection mode, with a sink that checks what the plug-in promises a host:
//   - AcquisitionBegin first, and once;
//   - the stroke structure of the button mode (single-point strokes in mode 0, strokes held or
//     toggled by button 1 in modes 1 and 2), and nothing of it while button 2 is down;
//   - button 2 events only with detection on, a click or press only after its ButtonDown, no
//     click with an even detection mode, ButtonDown's value 1;
//   - no call after MeasureStop has returned, whether called from outside or inside the sink,
//     and none after a sink call has thrown;
//   - one stable point record, its pointers inside it, holding a sample the arm served.
// A broken promise aborts with a description, which libFuzzer keeps as a crash.
//
// Input: text lines.
//   @M,D,S,K        settings (the first such line): button mode M (3 and up: MeasureStart
//                   must refuse), detection mode D, how the measurement ends S (0: from the
//                   host once every sample is handled; 1: from the host after K sink calls;
//                   2: MeasureStop inside sink call K; 3: sink call K throws), and K.
//                   Without it the settings come from a hash of the input.
//   E,B1,B2         a button event through the arm's callback (modes 1 and 2)
//   T,X,Y,Z,I,J,K,B1,B2   a sample (the trace format: T is ignored; numbers may be inf or nan,
//                   buttons are taken modulo 65536). Other lines are ignored, so the example
//                   traces are seeds as they are.
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "acquisition/measure_sink.h"
#include "platform/posix_hooks.h"

namespace {

constexpr size_t kMostItems = 64;  // each sample costs the loop's 1 ms pause
constexpr int kWaitLimitMs = 10000;

struct Item {
    bool event = false;
    double values[6] = {0, 0, 0, 0, 0, 1};  // position, direction
    int button1 = 0, button2 = 0;
};

struct Input {
    int buttonMode = 0, detect = 0, stop = 0, k = 0;
    std::vector<Item> items;
};

std::vector<std::string_view> split(std::string_view line) {
    std::vector<std::string_view> fields;
    for (;;) {
        size_t comma = line.find(',');
        std::string_view field = line.substr(0, comma);
        while (!field.empty() && (field.front() == ' ' || field.front() == '\t'))
            field.remove_prefix(1);
        while (!field.empty() &&
               (field.back() == ' ' || field.back() == '\t' || field.back() == '\r'))
            field.remove_suffix(1);
        fields.push_back(field);
        if (comma == std::string_view::npos) return fields;
        line.remove_prefix(comma + 1);
    }
}

bool number(std::string_view field, double& value) {
    if (!field.empty() && field.front() == '+') field.remove_prefix(1);
    auto result = std::from_chars(field.data(), field.data() + field.size(), value);
    return result.ec == std::errc() && !field.empty();
}

int integer(std::string_view field) {
    long long value = 0;
    std::from_chars(field.data(), field.data() + field.size(), value);
    return static_cast<int>(value);
}

Input parse(const uint8_t* data, size_t size) {
    Input input;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    uint32_t hash = 2166136261u;
    for (size_t n = 0; n < size; ++n) hash = (hash ^ data[n]) * 16777619u;
    input.buttonMode = static_cast<int>(hash % 3);
    input.detect = static_cast<int>((hash >> 2) % 4);
    input.stop = static_cast<int>((hash >> 4) % 4);
    input.k = static_cast<int>((hash >> 6) % 32);
    bool settings = false;
    while (!text.empty() && input.items.size() < kMostItems) {
        size_t newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
        std::vector<std::string_view> fields = split(line);
        if (!line.empty() && line[0] == '@' && !settings && fields.size() == 4) {
            settings = true;
            input.buttonMode = integer(fields[0].substr(1));
            input.detect = integer(fields[1]);
            input.stop = integer(fields[2]) & 3;
            input.k = integer(fields[3]) & 0xFFFF;
        } else if (fields.size() == 3 && fields[0] == "E") {
            Item item;
            item.event = true;
            item.button1 = integer(fields[1]) & 0xFFFF;
            item.button2 = integer(fields[2]) & 0xFFFF;
            input.items.push_back(item);
        } else if (fields.size() == 9) {
            Item item;
            double t;
            if (!number(fields[0], t)) continue;  // a header or a comment
            for (int v = 0; v < 6; ++v) number(fields[1 + v], item.values[v]);
            item.button1 = integer(fields[7]) & 0xFFFF;
            item.button2 = integer(fields[8]) & 0xFFFF;
            input.items.push_back(item);
        }
    }
    return input;
}

// ---- the plug-in and the virtual arm, loaded once ----------------------------------------

struct Plugin {
    int32_t (*Connect)(int32_t);
    int32_t (*IsConnected)();
    int32_t (*ButtonModeSet)(int32_t);
    int32_t (*DetectSet)(int32_t);
    int32_t (*MeasureStart)(MeasureSink*);
    int32_t (*MeasureStop)();
};

struct Arm {
    void (*reset)();
    void (*queueSample)(double, double, double, double, double, double, int, int);
    void (*queueEvent)(int, int);
    int (*waitUntilConsumed)(int);
};

Plugin g_plugin;
Arm g_arm;

[[noreturn]] void die(const std::string& what) {
    fprintf(stderr, "stream fuzz: %s\n", what.c_str());
    abort();
}

template <typename Fn>
void bind(void* library, Fn& slot, const char* name) {
    slot = reinterpret_cast<Fn>(dlsym(library, name));
    if (!slot) die(std::string("missing symbol ") + name);
}

// The build directory: this program lives in its tests/ folder.
std::string buildDir() {
    char path[4096];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) die("cannot find this program's path");
    std::string self(path, static_cast<size_t>(length));
    std::string tests = self.substr(0, self.find_last_of('/'));
    return tests.substr(0, tests.find_last_of('/'));
}

void loadOnce() {
    unsetenv("KVO_ARM_TRACE");  // the arm serves the queued samples only
    std::string build = buildDir();
    std::string armDir = build + "/arms/full";
    // Kept loaded for the whole process, as the plug-in keeps it while connected.
    void* arm = dlopen((armDir + "/winrds.so").c_str(), RTLD_NOW | RTLD_NODELETE);
    if (!arm) die("cannot load the virtual arm: " + std::string(dlerror()));
    bind(arm, g_arm.reset, "va_reset");
    bind(arm, g_arm.queueSample, "va_queue_sample");
    bind(arm, g_arm.queueEvent, "va_queue_event");
    bind(arm, g_arm.waitUntilConsumed, "va_wait_until_consumed");
    platform::posix::registrySetValue("SOFTWARE\\Romer\\WinRDS\\General", "InstallDirectory",
                                      armDir.c_str(), static_cast<uint32_t>(armDir.size() + 1));
    platform::posix::setMessageBoxHandler([](const char* text) {
        die(std::string("unexpected message box: ") + (text ? text : ""));
    });
    platform::posix::setDebugOutputHandler([](const char*) {});
    void* plugin = dlopen((build + "/KvoScannerCimcore.so").c_str(), RTLD_NOW | RTLD_NODELETE);
    if (!plugin) die("cannot load the plug-in: " + std::string(dlerror()));
    bind(plugin, g_plugin.Connect, "Connect");
    bind(plugin, g_plugin.IsConnected, "IsConnected");
    bind(plugin, g_plugin.ButtonModeSet, "ButtonModeSet");
    bind(plugin, g_plugin.DetectSet, "DetectSet");
    bind(plugin, g_plugin.MeasureStart, "MeasureStart");
    bind(plugin, g_plugin.MeasureStop, "MeasureStop");
    g_arm.reset();
    if (g_plugin.Connect(1) != 0 || g_plugin.IsConnected() != 1) die("cannot connect");
}

// ---- the checking sink --------------------------------------------------------------------

class CheckingSink final : public MeasureSink {
  public:
    // Set by the host thread before MeasureStart; read on the acquisition thread.
    const Input* input = nullptr;
    std::vector<Item> served;  // what a point record may hold
    std::atomic<int> calls{0};
    std::atomic<bool> ended{false};  // no call may come any more

    void Unused() override { violation("slot 0 called"); }
    void ButtonClick() override {
        arrive('C');
        if (!input->detect) violation("ButtonClick with detection off");
        if (!pressOpen_) violation("ButtonClick without ButtonDown");
        if (input->detect % 2 == 0) violation("ButtonClick with an even detection mode");
        pressOpen_ = false;
        act();
    }
    void ButtonPress() override {
        arrive('P');
        if (!input->detect) violation("ButtonPress with detection off");
        if (!pressOpen_) violation("ButtonPress without ButtonDown");
        pressOpen_ = false;
        act();
    }
    void AcquisitionBegin() override {
        if (calls.load() != 0) violation("AcquisitionBegin after other calls");
        arrive('A');
        act();
    }
    void StrokePoint(PointRecord* point) override {
        arrive('p');
        checkRecord(point);
        strokeCall();
        if (!strokeOpen_) violation("StrokePoint outside a stroke");
        if (input->buttonMode == 0 && !expectPoint_) {
            violation("a second StrokePoint in a single-point stroke");
        }
        expectPoint_ = false;
        act();
    }
    void StrokeBegin() override {
        arrive('B');
        strokeCall();
        if (strokeOpen_ && input->buttonMode != 1) violation("StrokeBegin inside a stroke");
        strokeOpen_ = true;
        expectPoint_ = input->buttonMode == 0;
        act();
    }
    void StrokeEnd() override {
        arrive('E');
        strokeCall();
        if (!strokeOpen_) violation("StrokeEnd without a stroke");
        strokeOpen_ = false;
        act();
    }
    void TrackPoint(PointRecord* point) override {
        arrive('t');
        checkRecord(point);
        strokeCall();
        if (strokeOpen_ && input->buttonMode != 0) violation("TrackPoint inside a stroke");
        act();
    }
    void ButtonDown(int32_t value) override {
        arrive('D');
        if (value != 1) violation("ButtonDown value " + std::to_string(value));
        if (!input->detect) violation("ButtonDown with detection off");
        if (pressOpen_) violation("ButtonDown during a press");
        pressOpen_ = true;
        act();
    }

    void prepare(const Input& in) {
        input = &in;
        served.clear();
        served.push_back(Item{});  // the loop's record before the first sample: all zero
        for (double& v : served.back().values) v = 0;
        for (const Item& item : in.items) {
            if (!item.event) served.push_back(item);
        }
        calls.store(0);
        ended.store(false);
        strokeOpen_ = expectPoint_ = pressOpen_ = false;
        trail_.clear();
    }

  private:
    void arrive(char code) {
        if (ended.load()) violation("a call after the measurement ended");
        int n = calls.fetch_add(1);
        if (n == 0 && code != 'A') violation("the first call is not AcquisitionBegin");
        if (input->buttonMode == 0 && expectPoint_ && code != 'p') {
            violation("StrokeBegin not followed by its StrokePoint");
        }
        if (trail_.size() < 200) trail_ += code;
    }
    void strokeCall() {
        if (pressOpen_) violation("stroke or track call while button 2 is down");
    }
    void checkRecord(PointRecord* point) {
        static PointRecord* first = point;
        if (point != first) violation("the point record moved");
        if (!point || point->position != point->positionValues ||
            point->direction != point->directionValues || point->reserved08 != 0 ||
            point->reserved0C != 0) {
            violation("a malformed point record");
        }
        double held[6];
        memcpy(held, point->positionValues, sizeof point->positionValues);
        memcpy(held + 3, point->directionValues, sizeof point->directionValues);
        for (const Item& item : served) {
            if (memcmp(held, item.values, sizeof held) == 0) return;
        }
        violation("a point that the arm never served");
    }
    // The end the input asks for, at the K-th call (counting from 1).
    void act() {
        if (calls.load() != input->k) return;
        if (input->stop == 2) {
            int32_t result = g_plugin.MeasureStop();
            ended.store(true);
            if (result != 0)
                violation("MeasureStop inside the sink returned " + std::to_string(result));
        } else if (input->stop == 3) {
            ended.store(true);
            throw std::runtime_error("sink failure");
        }
    }
    [[noreturn]] void violation(const std::string& what) {
        die(what + " (button mode " + std::to_string(input->buttonMode) + ", detection " +
            std::to_string(input->detect) + ", end " + std::to_string(input->stop) + " at " +
            std::to_string(input->k) + "; calls: " + trail_ + ")");
    }

    bool strokeOpen_ = false, expectPoint_ = false, pressOpen_ = false;
    std::string trail_;  // one letter per call
};

CheckingSink g_sink;

void sleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    loadOnce();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input input = parse(data, size);
    g_arm.reset();
    g_plugin.ButtonModeSet(input.buttonMode);
    g_plugin.DetectSet(input.detect);
    for (const Item& item : input.items) {
        if (item.event) {
            g_arm.queueEvent(item.button1, item.button2);
        } else {
            g_arm.queueSample(item.values[0], item.values[1], item.values[2], item.values[3],
                              item.values[4], item.values[5], item.button1, item.button2);
        }
    }
    g_sink.prepare(input);

    int32_t started = g_plugin.MeasureStart(&g_sink);
    bool valid = input.buttonMode >= 0 && input.buttonMode <= 2;
    if (started != (valid ? 0 : 2)) {
        die("MeasureStart returned " + std::to_string(started) + " in button mode " +
            std::to_string(input.buttonMode));
    }
    if (!valid) {
        g_sink.ended.store(true);
        if (g_plugin.MeasureStop() != 1) die("MeasureStop after a refused start did not return 1");
        sleepMs(2);
        if (g_sink.calls.load() != 0) die("sink calls after a refused MeasureStart");
        return 0;
    }
    CheckingSink other;
    other.prepare(input);
    if (g_plugin.MeasureStart(&other) != 2) die("a second MeasureStart was not refused");

    // Until the input's end: every sample handled, K calls seen, or the sink ended it.
    for (int waited = 0; waited < kWaitLimitMs; ++waited) {
        if (g_sink.ended.load()) break;
        if (input.stop == 1 && g_sink.calls.load() >= input.k) break;
        if (g_arm.waitUntilConsumed(1)) break;
    }
    int32_t stopped = g_plugin.MeasureStop();
    g_sink.ended.store(true);  // from here on any call is one too many
    if (stopped != 0) die("MeasureStop returned " + std::to_string(stopped));
    if (input.stop == 0 && g_sink.calls.load() == 0) die("no AcquisitionBegin");
    sleepMs(2);  // a straggling call would show now
    if (g_plugin.MeasureStop() != 1) die("a second MeasureStop did not return 1");
    if (other.calls.load() != 0) die("the refused sink was called");
    return 0;
}
