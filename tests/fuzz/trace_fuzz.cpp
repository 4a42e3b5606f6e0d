// Fuzz target: the virtual arm's trace reader, from bytes. What it promises:
//   - an unusable trace gives an error and no row; the error is one line of printable ASCII
//     (bad bytes shown escaped);
//   - a usable trace gives rows (samples and button events) whose numbers are all finite,
//     whose times lie within the documented range and never decrease, and whose pacing
//     offsets never overflow; an event row carries no position or direction (the defaults
//     stay), so that nothing of it can reach a sample record;
//   - the result does not depend on how the bytes are split into pieces (the file is read in
//     chunks that may cut a line, or a byte-order mark, anywhere).
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/virtual-arm/trace_replay_parser.h"

namespace {

using trace_replay::TraceParser;
using trace_replay::TraceRow;

[[noreturn]] void die(const char* what, const std::string& detail = std::string()) {
    fprintf(stderr, "trace fuzz: %s %s\n", what, detail.c_str());
    abort();
}

bool sameRows(const TraceParser& a, const TraceParser& b) {
    if (a.rows().size() != b.rows().size()) return false;
    for (size_t n = 0; n < a.rows().size(); ++n) {
        const TraceRow& x = a.rows()[n];
        const TraceRow& y = b.rows()[n];
        if (memcmp(&x.t, &y.t, sizeof x.t) != 0 || x.isEvent != y.isEvent ||
            memcmp(x.position, y.position, sizeof x.position) != 0 ||
            memcmp(x.direction, y.direction, sizeof x.direction) != 0 || x.button1 != y.button1 ||
            x.button2 != y.button2) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* bytes = reinterpret_cast<const char*>(data);
    TraceParser whole;
    whole.feed(bytes, size);
    bool usable = whole.finish();

    // The same bytes in pieces of 1 to 7 bytes, the sizes drawn from the input itself.
    TraceParser pieces;
    uint32_t state = static_cast<uint32_t>(size) * 2654435761u + 1;
    for (size_t at = 0; at < size;) {
        state = state * 1103515245u + 12345u;
        size_t piece = std::min<size_t>(size - at, 1 + (state >> 16) % 7);
        pieces.feed(bytes + at, piece);
        at += piece;
    }
    if (pieces.finish() != usable || pieces.error() != whole.error() || !sameRows(whole, pieces)) {
        die("the result depends on the pieces:", whole.error() + " | " + pieces.error());
    }

    if (!usable) {
        if (!whole.rows().empty()) die("an unusable trace kept rows");
        if (whole.error().empty()) die("an unusable trace without a reason");
        for (unsigned char c : whole.error()) {
            if (c < 0x20 || c >= 0x7F) die("a raw byte in the message:", whole.error());
        }
        return 0;
    }
    const auto& rows = whole.rows();
    if (rows.empty()) die("a usable trace without rows");
    const TraceRow blank;
    using Clock = std::chrono::steady_clock;
    Clock::duration previous = Clock::duration::zero();
    for (size_t n = 0; n < rows.size(); ++n) {
        const TraceRow& s = rows[n];
        for (double v : {s.t, s.position[0], s.position[1], s.position[2], s.direction[0],
                         s.direction[1], s.direction[2]}) {
            if (!std::isfinite(v)) die("a number that is not finite");
        }
        if (std::fabs(s.t) > trace_replay::kTimeLimitMs) die("a time out of range");
        if (n > 0 && s.t < rows[n - 1].t) die("a time going back");
        if (s.isEvent && (memcmp(s.position, blank.position, sizeof s.position) != 0 ||
                          memcmp(s.direction, blank.direction, sizeof s.direction) != 0)) {
            die("an event row with a position or direction");
        }
        // Pacing: the offset from the first row, as the wait calls compute it, is
        // non-negative, never decreasing, and leaves room on the clock for the start.
        Clock::duration offset = trace_replay::pacingOffset(rows.front().t, s.t);
        if (offset < previous) die("a pacing offset going back");
        if (offset >
            std::chrono::milliseconds(static_cast<int64_t>(2 * trace_replay::kTimeLimitMs))) {
            die("a pacing offset beyond the range");
        }
        if (Clock::time_point::max() - Clock::now() < offset) die("a due time overflowing");
        previous = offset;
    }
    return 0;
}
