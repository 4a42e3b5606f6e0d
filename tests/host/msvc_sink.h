// A measurement sink built the way a host compiled with Microsoft's compiler builds it, made
// here without that compiler: an object whose first word points to a table of nine function
// pointers (nothing in front of the table), each slot a plain thiscall function that takes the
// object in ECX. It knows nothing of the plug-in's own declaration of the sink.
//
// It records calls as short strings: "AB" AcquisitionBegin, "T(x,y,z)" TrackPoint, "SB"
// StrokeBegin, "SP(x,y,z)" StrokePoint, "SE" StrokeEnd, "BD1" ButtonDown(1), "BC"
// ButtonClick, "BP" ButtonPress; "slot0" for the slot that must never be called.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace msvc_host {

class Sink {
  public:
    // One sink at a time: the slots find it through a global, so that a wrong object pointer
    // is detected without being read.
    Sink();
    ~Sink();
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    // What the host hands to MeasureStart.
    void* object() { return &m_object; }

    std::vector<std::string> calls() const;
    size_t count() const;
    // Calls whose object pointer was not this sink's (a calling convention mismatch).
    int badObjects() const { return m_badObjects.load(); }
    // Point calls whose record was not the one record with its pointers inside it.
    int badRecords() const { return m_badRecords.load(); }

    // The first call whose text starts with this prefix ("T", "AB", "BD", ...) is recorded and
    // then raises a C++ exception as Microsoft's compiler throws it. Empty: never.
    void raiseOn(const std::string& prefix);
    bool raised() const { return m_raised.load(); }

    // For the slots.
    struct Object {
        const void* const* table;
    };
    static Sink* live(const Object* self);
    bool record(const std::string& call);  // true: raise now
    std::string point(const unsigned char* record);

  private:
    Object m_object;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_calls;
    std::string m_raisePrefix;
    const unsigned char* m_record = nullptr;
    std::atomic<bool> m_raised{false};
    std::atomic<int> m_badObjects{0};
    std::atomic<int> m_badRecords{0};
};

}  // namespace msvc_host
