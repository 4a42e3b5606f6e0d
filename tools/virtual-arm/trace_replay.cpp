// Trace replay for the virtual arm: reading the CSV trace and serving it to the wait calls.
// The format and the rules are described in trace_replay.h.
#include "tools/virtual-arm/trace_replay.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/common/regular_file.h"
#include "tools/common/shown_text.h"
#include "tools/virtual-arm/trace_replay_parser.h"
#include "winrds/rds_records.h"

#if defined(_WIN32)
#include <windows.h>
#define VA_TRACE_EXPORT extern "C" __declspec(dllexport)
#else
#include <dlfcn.h>
#define VA_TRACE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace trace_replay {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kColumns[] = {"t_ms", "x", "y", "z", "i", "j", "k", "button1", "button2"};
constexpr size_t kColumnCount = sizeof kColumns / sizeof kColumns[0];
constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";
constexpr std::string_view kEventMarker = "event";  // the second field of an event line
constexpr size_t kShownField = 40;                  // bytes of a bad field quoted in a message

std::string_view trim(std::string_view text) {
    size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string_view::npos) return std::string_view();
    size_t end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

std::vector<std::string_view> splitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    for (;;) {
        size_t comma = line.find(',');
        fields.push_back(trim(line.substr(0, comma)));
        if (comma == std::string_view::npos) return fields;
        line.remove_prefix(comma + 1);
    }
}

// A field as a message shows it: quoted, cut after a few dozen bytes, and every byte that is
// not printable ASCII (a NUL, a control character, part of a multi-byte character) and the
// backslash written as an escape, so that the message is one readable line.
std::string shown(std::string_view field) {
    std::string out = "'";
    for (size_t n = 0; n < field.size() && n < kShownField; ++n) {
        unsigned char byte = static_cast<unsigned char>(field[n]);
        if (byte == '\\') {
            out += "\\\\";
        } else if (byte >= 0x20 && byte < 0x7F) {
            out += static_cast<char>(byte);
        } else {
            char escape[5];
            snprintf(escape, sizeof escape, "\\x%02X", byte);
            out += escape;
        }
    }
    out += field.size() > kShownField ? "'..." : "'";
    return out;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

enum class Number { Ok, NotDecimal, TooLarge };

// Strict decimal syntax: [+-] digits [. digits] [e [+-] digits], or with the digits only after
// the point (".5"). A value too small for a double reads as a zero of its sign, as strtod
// rounds it; one too large is refused.
Number parseDecimal(std::string_view text, double& value) {
    size_t n = 0;
    bool negative = false;
    if (n < text.size() && (text[n] == '+' || text[n] == '-')) negative = text[n++] == '-';
    size_t mantissa = n;
    size_t integerDigits = 0, fractionDigits = 0;
    while (n < text.size() && isDigit(text[n])) ++n, ++integerDigits;
    if (n < text.size() && text[n] == '.') {
        ++n;
        while (n < text.size() && isDigit(text[n])) ++n, ++fractionDigits;
    }
    if (integerDigits + fractionDigits == 0) return Number::NotDecimal;
    size_t mantissaEnd = n;
    int64_t exponent = 0;
    if (n < text.size() && (text[n] == 'e' || text[n] == 'E')) {
        ++n;
        bool exponentNegative = false;
        if (n < text.size() && (text[n] == '+' || text[n] == '-')) {
            exponentNegative = text[n++] == '-';
        }
        if (n >= text.size() || !isDigit(text[n])) return Number::NotDecimal;
        for (; n < text.size() && isDigit(text[n]); ++n) {
            exponent = std::min<int64_t>(exponent * 10 + (text[n] - '0'), 1000000000);
        }
        if (exponentNegative) exponent = -exponent;
    }
    if (n != text.size()) return Number::NotDecimal;

    const char* first = text.data() + mantissa;    // from_chars takes no '+', and the sign
    const char* last = text.data() + text.size();  // is put back below
    double parsed = 0;
    auto result = std::from_chars(first, last, parsed);
    if (result.ec == std::errc() && result.ptr == last) {
        value = negative ? -parsed : parsed;
        return std::isfinite(value) ? Number::Ok : Number::TooLarge;
    }
    if (result.ec != std::errc::result_out_of_range) return Number::NotDecimal;
    // Out of range either way: the decimal magnitude of the first significant digit tells
    // which. With the digits d1 d2 ... (integer part, then fraction), the first non-zero one
    // at index k stands for 10^(integerDigits - 1 - k).
    size_t k = 0;
    for (size_t p = mantissa; p < mantissaEnd; ++p) {
        if (text[p] == '.') continue;
        if (text[p] != '0') break;
        ++k;
    }
    int64_t magnitude =
        static_cast<int64_t>(integerDigits) - 1 - static_cast<int64_t>(k) + exponent;
    if (magnitude < 0) {
        value = negative ? -0.0 : 0.0;
        return Number::Ok;
    }
    return Number::TooLarge;
}

bool parseButton(std::string_view field, uint16_t& value) {
    if (field.empty() || field.size() > 16) return false;
    unsigned parsed = 0;
    for (char c : field) {
        if (!isDigit(c)) return false;
        parsed = parsed * 10 + static_cast<unsigned>(c - '0');
        if (parsed > 0xFFFF) return false;
    }
    value = static_cast<uint16_t>(parsed);
    return true;
}

bool isHeader(const std::vector<std::string_view>& fields) {
    if (fields.size() != kColumnCount) return false;
    for (size_t c = 0; c < kColumnCount; ++c) {
        std::string name(fields[c]);
        for (char& ch : name) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        if (name != kColumns[c]) return false;
    }
    return true;
}

// A number of the file as a message gives it: the shortest text that reads back as the same
// double, so that 0.1 shows as 0.1 (not 0.10000000000000001).
std::string numberText(double value) {
    char text[32];
    auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

// Why a line holds a carriage return other than its last byte: the file's lines end with CR
// alone, which this format does not take (it would read the whole file as one line).
std::string carriageReturnReason() {
    return "a carriage return (CR) inside the line: the file's lines end with CR alone, and "
           "lines must end with LF or CR LF";
}

// Parses one event line (t_ms,event,button1,button2); an empty result means success.
std::string parseEvent(const std::vector<std::string_view>& fields, TraceRow& row) {
    if (fields.size() != 4) {
        return "an event line has 4 fields (t_ms,event,button1,button2), found " +
               std::to_string(fields.size());
    }
    row.isEvent = true;
    switch (parseDecimal(fields[0], row.t)) {
        case Number::Ok:
            break;
        case Number::NotDecimal:
            return "t_ms is not a decimal number: " + shown(fields[0]);
        case Number::TooLarge:
            return "t_ms is too large for a double: " + shown(fields[0]);
    }
    if (!(std::fabs(row.t) <= kTimeLimitMs)) {
        return "t_ms lies outside -1e12..1e12 ms and cannot be paced: " + shown(fields[0]);
    }
    if (!parseButton(fields[2], row.button1)) {
        return "event button1 is not an integer 0..65535: " + shown(fields[2]);
    }
    if (!parseButton(fields[3], row.button2)) {
        return "event button2 is not an integer 0..65535: " + shown(fields[3]);
    }
    return std::string();
}

// Parses one sample line, or an event line (its second field "event"); an empty result means
// success, else the reason.
std::string parseRow(const std::vector<std::string_view>& fields, TraceRow& sample) {
    if (fields.size() >= 2 && fields[1] == kEventMarker) return parseEvent(fields, sample);
    if (fields.size() != kColumnCount) {
        return "expected " + std::to_string(kColumnCount) + " fields (" + kColumns[0] + ",...," +
               kColumns[kColumnCount - 1] + "), found " + std::to_string(fields.size());
    }
    double* numbers[7] = {&sample.t,           &sample.position[0],  &sample.position[1],
                          &sample.position[2], &sample.direction[0], &sample.direction[1],
                          &sample.direction[2]};
    for (size_t c = 0; c < 7; ++c) {
        switch (parseDecimal(fields[c], *numbers[c])) {
            case Number::Ok:
                break;
            case Number::NotDecimal:
                return std::string(kColumns[c]) + " is not a decimal number: " + shown(fields[c]);
            case Number::TooLarge:
                return std::string(kColumns[c]) + " is too large for a double: " + shown(fields[c]);
        }
    }
    if (!(std::fabs(sample.t) <= kTimeLimitMs)) {
        return "t_ms lies outside -1e12..1e12 ms and cannot be paced: " + shown(fields[0]);
    }
    if (!parseButton(fields[7], sample.button1)) {
        return "button1 is not an integer 0..65535: " + shown(fields[7]);
    }
    if (!parseButton(fields[8], sample.button2)) {
        return "button2 is not an integer 0..65535: " + shown(fields[8]);
    }
    return std::string();
}

}  // namespace

void TraceParser::feed(const char* data, size_t size) {
    const char* end = data + size;
    while (data < end && !failed()) {
        const char* newline = static_cast<const char*>(memchr(data, '\n', end - data));
        const char* stop = newline ? newline : end;
        // Room for a byte-order mark and a CR besides the longest line; endLine checks exactly.
        if (line_.size() + static_cast<size_t>(stop - data) > kLongestLine + 4) {
            // A CR among its first bytes: most likely a whole file of CR-only line ends. Only
            // those bytes are looked at, so that the answer does not depend on the pieces.
            size_t ownBytes = std::min(line_.size(), kLongestLine);
            size_t newBytes = std::min(static_cast<size_t>(stop - data), kLongestLine - ownBytes);
            bool carriageReturn = line_.find('\r') < ownBytes || memchr(data, '\r', newBytes);
            std::string where = "line " + std::to_string(lineNumber_ + 1);
            fail(carriageReturn
                     ? where + ": " + carriageReturnReason()
                     : where + " is longer than " + std::to_string(kLongestLine) + " bytes");
            return;
        }
        line_.append(data, stop);
        data = stop;
        if (newline) {
            ++data;
            endLine();
        }
    }
}

bool TraceParser::finish() {
    if (!finished_) {
        finished_ = true;
        if (!failed() && !line_.empty()) endLine();
        if (!failed() && rows_.empty()) {
            fail("no sample or event lines in it (only comments, blank lines or the header)");
        }
    }
    return !failed();
}

void TraceParser::fail(const std::string& reason) {
    error_ = reason;
    rows_.clear();
    rows_.shrink_to_fit();
    line_.clear();
}

void TraceParser::endLine() {
    ++lineNumber_;
    std::string_view line(line_);
    if (lineNumber_ == 1 && line.substr(0, 3) == kByteOrderMark) line.remove_prefix(3);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find('\r') != std::string_view::npos) {
        fail("line " + std::to_string(lineNumber_) + ": " + carriageReturnReason());
        return;
    }
    if (line.size() > kLongestLine) {
        fail("line " + std::to_string(lineNumber_) + " is longer than " +
             std::to_string(kLongestLine) + " bytes");
        return;
    }
    std::string_view text = trim(line);
    if (!text.empty() && text[0] != '#') {
        std::vector<std::string_view> fields = splitFields(text);
        bool first = !sawData_;
        sawData_ = true;
        if (!(first && isHeader(fields))) {
            TraceRow row;
            std::string reason = parseRow(fields, row);
            if (reason.empty() && !rows_.empty() && row.t < rows_.back().t) {
                reason = "t_ms goes back in time: " + numberText(row.t) + " after " +
                         numberText(rows_.back().t);
            }
            if (reason.empty() && rows_.size() >= kMostRows) {
                reason = "more than " + std::to_string(kMostRows) + " rows";
            }
            if (!reason.empty()) {
                fail("line " + std::to_string(lineNumber_) + ": " + reason);
                return;
            }
            rows_.push_back(row);
        }
    }
    line_.clear();
}

std::chrono::steady_clock::duration pacingOffset(double firstMs, double tMs) {
    double offsetMs = tMs - firstMs;
    // Usable traces stay within 2 * kTimeLimitMs; anything else is clamped, never converted
    // out of range.
    if (!(offsetMs > 0)) return Clock::duration::zero();
    offsetMs = std::min(offsetMs, 2 * kTimeLimitMs);
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double, std::milli>(offsetMs));
}

}  // namespace trace_replay

namespace {

using Clock = std::chrono::steady_clock;
using trace_replay::TraceRow;

constexpr const char* kBesideFileName = "winrds-trace.csv";
// The longest a wait holds back for a sample that is not yet due: the caller may want to stop.
constexpr auto kLongestHold = std::chrono::milliseconds(5);
constexpr size_t kReadChunk = 65536;

struct Replay {
    std::mutex mutex;
    bool looked = false;  // the trace has been looked up (and loaded, if there is one)
    std::string path;
    std::string error;  // non-empty: the trace cannot be used
    std::vector<TraceRow> rows;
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

bool anythingAt(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

// Reads the whole trace; on failure `error` says why and no sample is kept. Only a regular
// file is opened: a FIFO of that name would wait for a writer, and the host with it.
void loadTrace(Replay& r) {
    std::string name = "trace " + kvo_tools::shownText(r.path);
    std::string reason;
    FILE* file = kvo_tools::openRegularFile(r.path, reason);
    if (!file) {
        bool directory = reason.compare(0, 5, "it is") == 0;
        r.error = (directory ? "cannot read " : "cannot open ") + name + ": " + reason;
        return;
    }
    trace_replay::TraceParser parser;
    std::vector<char> buffer(kReadChunk);
    while (!parser.failed()) {
        size_t count = fread(buffer.data(), 1, buffer.size(), file);
        parser.feed(buffer.data(), count);
        if (count < buffer.size()) {
            if (ferror(file)) r.error = "cannot read " + name + ": " + strerror(errno);
            break;
        }
    }
    fclose(file);
    if (r.error.empty() && !parser.finish()) r.error = name + ": " + parser.error();
    if (r.error.empty()) r.rows.swap(parser.rows());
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

// A variable of the process's environment; empty when unset. On Windows the system's own
// environment: a host that sets a variable with SetEnvironmentVariableA changes that one, and
// not the copy the C runtime made at its start, which getenv reads.
std::string environment(const char* name) {
#if defined(_WIN32)
    char buffer[32768];
    DWORD length = GetEnvironmentVariableA(name, buffer, sizeof buffer);
    return length > 0 && length < sizeof buffer ? std::string(buffer, length) : std::string();
#else
    const char* value = getenv(name);
    return value ? value : "";
#endif
}

// Looks the trace up and loads it, once. Call with the mutex held.
void lookUpLocked(Replay& r) {
    if (r.looked) return;
    r.looked = true;
    r.fast = environment("KVO_ARM_TRACE_FAST") == "1";
    std::string named = environment("KVO_ARM_TRACE");
    if (!named.empty()) {
        r.path = named;
    } else {
        std::string directory = libraryDirectory();
        std::string beside = (directory.empty() ? std::string("./") : directory) + kBesideFileName;
        // Anything of that name is meant as the trace: a directory or an unreadable file is
        // reported rather than passed over in silence.
        if (!anythingAt(beside)) return;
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

Served serveNext(ProbeSample* record, ButtonEvent& event) {
    Replay& r = replay();
    Clock::duration hold{};
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        lookUpLocked(r);
        if (r.rows.empty()) return Served::Nothing;
        if (r.next >= r.rows.size()) {
            ++r.waitsAfterEnd;
            return Served::Nothing;
        }
        if (!r.fast) {
            if (!r.started) {
                r.started = true;
                r.start = Clock::now();
            }
            auto due = r.start + pacingOffset(r.rows.front().t, r.rows[r.next].t);
            hold = due - Clock::now();
        }
    }
    if (hold > Clock::duration::zero()) {
        // Not yet due: hold back briefly without a lock, then let the caller come again.
        std::this_thread::sleep_for(std::min<Clock::duration>(hold, kLongestHold));
        if (hold > kLongestHold) return Served::Nothing;
    }
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.next >= r.rows.size()) return Served::Nothing;
    const TraceRow& row = r.rows[r.next++];
    if (row.isEvent) {
        memset(&event, 0, sizeof event);
        event.button1State = row.button1;
        event.button2State = row.button2;
        return Served::Event;
    }
    memcpy(record->position, row.position, sizeof row.position);
    memcpy(record->direction, row.direction, sizeof row.direction);
    record->button1State = row.button1;
    record->button2State = row.button2;
    return Served::Sample;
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
    return static_cast<int>(r.rows.size());
}

VA_TRACE_EXPORT int va_trace_served(void) {
    Replay& r = replay();
    std::lock_guard<std::mutex> lock(r.mutex);
    return static_cast<int>(r.next);
}

VA_TRACE_EXPORT int va_trace_finished(void) {
    Replay& r = replay();
    std::lock_guard<std::mutex> lock(r.mutex);
    return !r.rows.empty() && r.next >= r.rows.size() && r.waitsAfterEnd > 0 ? 1 : 0;
}
