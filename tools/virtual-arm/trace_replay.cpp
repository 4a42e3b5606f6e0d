// Trace replay for the virtual arm: loading the CSV trace and serving it to the wait calls.
// The format and the rules are described in trace_replay.h.
#include "tools/virtual-arm/trace_replay.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "winrds/rds_records.h"

#if defined(_WIN32)
#include <windows.h>
#define VA_TRACE_EXPORT extern "C" __declspec(dllexport)
#else
#include <dlfcn.h>
#define VA_TRACE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kBesideFileName = "winrds-trace.csv";
constexpr const char* kColumns[] = {"t_ms", "x", "y", "z", "i", "j", "k", "button1", "button2"};
constexpr size_t kColumnCount = sizeof kColumns / sizeof kColumns[0];
// The longest a wait holds back for a sample that is not yet due: the caller may want to stop.
constexpr auto kLongestHold = std::chrono::milliseconds(5);

struct Sample {
    double t = 0;
    double position[3] = {0, 0, 0};
    double direction[3] = {0, 0, 1};
    uint16_t button1 = 0;
    uint16_t button2 = 0;
};

struct Replay {
    std::mutex mutex;
    bool looked = false;  // the trace has been looked up (and loaded, if there is one)
    std::string path;
    std::string error;  // non-empty: the trace cannot be used
    std::vector<Sample> samples;
    bool fast = false;
    // Serving state.
    size_t next = 0;
    bool started = false;
    Clock::time_point start;
    int waitsAfterEnd = 0;
};

Replay& replay() {
    static Replay* r = new Replay;  // outlives every caller, static termination included
    return *r;
}

std::string trim(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return std::string();
    size_t end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

std::vector<std::string> splitFields(const std::string& line) {
    std::vector<std::string> fields;
    size_t from = 0;
    for (;;) {
        size_t comma = line.find(',', from);
        fields.push_back(trim(line.substr(from, comma - from)));
        if (comma == std::string::npos) return fields;
        from = comma + 1;
    }
}

bool parseNumber(const std::string& field, double& value) {
    const char* first = field.data();
    const char* last = first + field.size();
    if (first != last && *first == '+') ++first;  // from_chars takes no leading '+'
    auto result = std::from_chars(first, last, value);
    return !field.empty() && result.ec == std::errc() && result.ptr == last && std::isfinite(value);
}

bool parseButton(const std::string& field, uint16_t& value) {
    unsigned parsed = 0;
    auto result = std::from_chars(field.data(), field.data() + field.size(), parsed);
    if (field.empty() || result.ec != std::errc() || result.ptr != field.data() + field.size() ||
        parsed > 0xFFFF) {
        return false;
    }
    value = static_cast<uint16_t>(parsed);
    return true;
}

bool isHeader(const std::vector<std::string>& fields) {
    if (fields.size() != kColumnCount) return false;
    for (size_t c = 0; c < kColumnCount; ++c) {
        std::string name = fields[c];
        for (char& ch : name) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        if (name != kColumns[c]) return false;
    }
    return true;
}

// Parses one sample line; an empty result means success, else the reason.
std::string parseSample(const std::vector<std::string>& fields, Sample& sample) {
    if (fields.size() != kColumnCount) {
        return "expected " + std::to_string(kColumnCount) + " fields (" + kColumns[0] + ",...," +
               kColumns[kColumnCount - 1] + "), found " + std::to_string(fields.size());
    }
    double* numbers[7] = {&sample.t,           &sample.position[0],  &sample.position[1],
                          &sample.position[2], &sample.direction[0], &sample.direction[1],
                          &sample.direction[2]};
    for (size_t c = 0; c < 7; ++c) {
        if (!parseNumber(fields[c], *numbers[c])) {
            return std::string(kColumns[c]) + " is not a finite number: '" + fields[c] + "'";
        }
    }
    if (!parseButton(fields[7], sample.button1)) {
        return "button1 is not an integer 0..65535: '" + fields[7] + "'";
    }
    if (!parseButton(fields[8], sample.button2)) {
        return "button2 is not an integer 0..65535: '" + fields[8] + "'";
    }
    return std::string();
}

// Reads the whole trace; on failure `error` says why and no sample is kept.
void loadTrace(Replay& r) {
    FILE* file = fopen(r.path.c_str(), "rb");
    if (!file) {
        r.error = "cannot open trace " + r.path + ": " + strerror(errno);
        return;
    }
    std::string line;
    int lineNumber = 0;
    bool sawData = false;
    for (;;) {
        line.clear();
        int ch;
        while ((ch = fgetc(file)) != EOF && ch != '\n') line.push_back(static_cast<char>(ch));
        if (ch == EOF && line.empty()) break;
        ++lineNumber;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string text = trim(line);
        if (text.empty() || text[0] == '#') continue;
        std::vector<std::string> fields = splitFields(text);
        bool first = !sawData;
        sawData = true;
        if (first && isHeader(fields)) continue;
        Sample sample;
        std::string reason = parseSample(fields, sample);
        if (reason.empty() && !r.samples.empty() && sample.t < r.samples.back().t) {
            reason = "t_ms goes back in time";
        }
        if (!reason.empty()) {
            r.error = "trace " + r.path + ", line " + std::to_string(lineNumber) + ": " + reason;
            break;
        }
        r.samples.push_back(sample);
    }
    if (ferror(file) && r.error.empty()) r.error = "cannot read trace " + r.path;
    fclose(file);
    if (r.error.empty() && r.samples.empty()) r.error = "trace " + r.path + " holds no samples";
    if (!r.error.empty()) r.samples.clear();
}

// The directory of this library, with its trailing separator; empty when unknown.
std::string libraryDirectory() {
    std::string path;
#if defined(_WIN32)
    HMODULE module = nullptr;
    if (GetModuleHandleExA(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCSTR>(&libraryDirectory), &module)) {
        char buffer[MAX_PATH];
        DWORD length = GetModuleFileNameA(module, buffer, sizeof buffer);
        if (length > 0 && length < sizeof buffer) path.assign(buffer, length);
    }
#else
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&libraryDirectory), &info) && info.dli_fname) {
        path = info.dli_fname;
    }
#endif
    size_t separator = path.find_last_of("/\\");
    return separator == std::string::npos ? std::string() : path.substr(0, separator + 1);
}

bool fileExists(const std::string& path) {
    FILE* file = fopen(path.c_str(), "rb");
    if (!file) return false;
    fclose(file);
    return true;
}

// Looks the trace up and loads it, once. Call with the mutex held.
void lookUpLocked(Replay& r) {
    if (r.looked) return;
    r.looked = true;
    const char* fast = getenv("KVO_ARM_TRACE_FAST");
    r.fast = fast && strcmp(fast, "1") == 0;
    const char* named = getenv("KVO_ARM_TRACE");
    if (named && *named) {
        r.path = named;
    } else {
        std::string directory = libraryDirectory();
        std::string beside = (directory.empty() ? std::string("./") : directory) + kBesideFileName;
        if (!fileExists(beside)) return;  // no trace: the virtual arm serves its script only
        r.path = beside;
    }
    loadTrace(r);
    if (!r.error.empty()) fprintf(stderr, "virtual arm: %s\n", r.error.c_str());
}

void copyText(const std::string& text, char* buffer, int size) {
    if (!buffer || size <= 0) return;
    snprintf(buffer, static_cast<size_t>(size), "%s", text.c_str());
}

}  // namespace

namespace trace_replay {

bool serveNext(ProbeSample* record) {
    Replay& r = replay();
    Clock::duration hold{};
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        lookUpLocked(r);
        if (r.samples.empty()) return false;
        if (r.next >= r.samples.size()) {
            ++r.waitsAfterEnd;
            return false;
        }
        if (!r.fast) {
            if (!r.started) {
                r.started = true;
                r.start = Clock::now();
            }
            auto offset = std::chrono::duration<double, std::milli>(r.samples[r.next].t -
                                                                    r.samples.front().t);
            auto due = r.start + std::chrono::duration_cast<Clock::duration>(offset);
            hold = due - Clock::now();
        }
    }
    if (hold > Clock::duration::zero()) {
        // Not yet due: hold back briefly without a lock, then let the caller come again.
        std::this_thread::sleep_for(std::min<Clock::duration>(hold, kLongestHold));
        if (hold > kLongestHold) return false;
    }
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.next >= r.samples.size()) return false;
    const Sample& sample = r.samples[r.next++];
    memcpy(record->position, sample.position, sizeof sample.position);
    memcpy(record->direction, sample.direction, sizeof sample.direction);
    record->button1State = sample.button1;
    record->button2State = sample.button2;
    return true;
}

}  // namespace trace_replay

// ---- control API -------------------------------------------------------------------------

VA_TRACE_EXPORT int va_trace_status(char* text, int size) {
    Replay& r = replay();
    std::lock_guard<std::mutex> lock(r.mutex);
    lookUpLocked(r);
    if (!r.error.empty()) {
        copyText(r.error, text, size);
        return -1;
    }
    copyText(r.path, text, size);
    return static_cast<int>(r.samples.size());
}

VA_TRACE_EXPORT int va_trace_served(void) {
    Replay& r = replay();
    std::lock_guard<std::mutex> lock(r.mutex);
    return static_cast<int>(r.next);
}

VA_TRACE_EXPORT int va_trace_finished(void) {
    Replay& r = replay();
    std::lock_guard<std::mutex> lock(r.mutex);
    return !r.samples.empty() && r.next >= r.samples.size() && r.waitsAfterEnd > 0 ? 1 : 0;
}
