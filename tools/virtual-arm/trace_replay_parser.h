// The virtual arm's trace reader, apart from the replay: the format's limits, a parser that
// takes the file's bytes in pieces of any size, and the pacing of the rows. Used by the
// replay (trace_replay.cpp, which implements it) and by the reader's fuzz target. The format
// itself is described in trace_replay.h.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace trace_replay {

// The limits of the format.
constexpr double kTimeLimitMs = 1e12;     // |t_ms| at most this
constexpr size_t kLongestLine = 65536;    // bytes, without the line end
constexpr size_t kMostRows = 2147483647;  // what the int results of the control API count

// One row of a trace: a probe sample, or a button event (t_ms,event,button1,button2), which
// the replay hands to the record's button callback. An event has no position or direction.
struct TraceRow {
    double t = 0;
    bool isEvent = false;
    double position[3] = {0, 0, 0};
    double direction[3] = {0, 0, 1};
    uint16_t button1 = 0;
    uint16_t button2 = 0;
};

// Reads a trace from its bytes, given in pieces that may split lines anywhere. After an error
// the rest is ignored and no row is kept.
class TraceParser {
  public:
    void feed(const char* data, size_t size);
    // After the last piece: true when the trace is usable.
    bool finish();
    bool failed() const { return !error_.empty(); }
    // Why the trace cannot be used, e.g. "line 4: z is not a decimal number: 'zz'".
    const std::string& error() const { return error_; }
    const std::vector<TraceRow>& rows() const { return rows_; }
    std::vector<TraceRow>& rows() { return rows_; }

  private:
    void endLine();
    void fail(const std::string& reason);

    std::string line_;
    uint64_t lineNumber_ = 0;  // of the last completed line
    bool sawData_ = false;     // a line that is neither blank nor a comment has been seen
    bool finished_ = false;
    std::vector<TraceRow> rows_;
    std::string error_;
};

// When a row is due, counted from the first row of its trace. For the rows of a usable
// trace this never overflows: the times lie within kTimeLimitMs of zero.
std::chrono::steady_clock::duration pacingOffset(double firstMs, double tMs);

}  // namespace trace_replay
