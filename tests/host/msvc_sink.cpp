#include "tests/host/msvc_sink.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "tools/virtual-arm/msvc_throw.h"

// A member function as Microsoft's compiler calls it on i686: the object in ECX, the arguments
// on the stack, popped by the callee. On x86_64 the object is simply the first argument.
#if defined(__i386__)
#define HOST_THISCALL __attribute__((thiscall))
#else
#define HOST_THISCALL
#endif

namespace msvc_host {

namespace {

// The point record as the host reads it: two pointers, two 32-bit integers (0), then the
// position and the direction, three doubles each.
constexpr size_t kPointersAt = 0;
constexpr size_t kIntegersAt = 2 * sizeof(void*);
constexpr size_t kPositionAt = kIntegersAt + 2 * sizeof(int32_t);
constexpr size_t kDirectionAt = kPositionAt + 3 * sizeof(double);
#if defined(__i386__)
static_assert(kPositionAt == 0x10 && kDirectionAt == 0x28, "32-bit record offsets");
#endif

std::atomic<Sink*> g_live{nullptr};

using Object = Sink::Object;
using Record = const unsigned char*;

// Each slot: find the sink (null when the object pointer is wrong), record, and raise when
// asked to. The raise comes after the call's text is gone and the lock released: a structured
// exception unwinds no GCC-built frame, so nothing may be left to destroy.
void HOST_THISCALL unusedSlot(Object* self) {
    Sink* sink = Sink::live(self);
    if (sink && sink->record("slot0")) msvc_throw::raise();
}
void HOST_THISCALL buttonClick(Object* self) {
    Sink* sink = Sink::live(self);
    if (sink && sink->record("BC")) msvc_throw::raise();
}
void HOST_THISCALL buttonPress(Object* self) {
    Sink* sink = Sink::live(self);
    if (sink && sink->record("BP")) msvc_throw::raise();
}
void HOST_THISCALL acquisitionBegin(Object* self) {
    Sink* sink = Sink::live(self);
    if (sink && sink->record("AB")) msvc_throw::raise();
}
void HOST_THISCALL strokePoint(Object* self, Record point) {
    Sink* sink = Sink::live(self);
    if (sink && sink->record("SP" + sink->point(point))) msvc_throw::raise();
}
void HOST_THISCALL strokeBegin(Object* self) {
    Sink* sink = Sink::live(self);
    if (sink && sink->record("SB")) msvc_throw::raise();
}
void HOST_THISCALL strokeEnd(Object* self) {
    Sink* sink = Sink::live(self);
    if (sink && sink->record("SE")) msvc_throw::raise();
}
void HOST_THISCALL trackPoint(Object* self, Record point) {
    Sink* sink = Sink::live(self);
    if (sink && sink->record("T" + sink->point(point))) msvc_throw::raise();
}
void HOST_THISCALL buttonDown(Object* self, int32_t value) {
    Sink* sink = Sink::live(self);
    if (sink && sink->record("BD" + std::to_string(value))) msvc_throw::raise();
}

template <typename Fn>
const void* slot(Fn fn) {
    return reinterpret_cast<const void*>(fn);
}

// The table: slot 0 first, no offset or type information in front of it.
const void* const kTable[9] = {
    slot(unusedSlot),       slot(buttonClick), slot(buttonPress),
    slot(acquisitionBegin), slot(strokePoint), slot(strokeBegin),
    slot(strokeEnd),        slot(trackPoint),  slot(buttonDown),
};

}  // namespace

Sink::Sink() {
    m_object.table = kTable;
    g_live.store(this);
}

Sink::~Sink() {
    Sink* self = this;
    g_live.compare_exchange_strong(self, nullptr);
}

Sink* Sink::live(const Object* self) {
    Sink* sink = g_live.load();
    if (!sink) return nullptr;
    if (self != &sink->m_object) {
        ++sink->m_badObjects;
        return nullptr;
    }
    return sink;
}

std::vector<std::string> Sink::calls() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
}

size_t Sink::count() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls.size();
}

void Sink::raiseOn(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_raisePrefix = prefix;
    m_raised.store(false);
}

bool Sink::record(const std::string& call) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.push_back(call);
    if (m_raisePrefix.empty() || m_raised.load() || call.rfind(m_raisePrefix, 0) != 0) {
        return false;
    }
    m_raised.store(true);
    return true;
}

std::string Sink::point(const unsigned char* record) {
    if (!record) {
        ++m_badRecords;
        return "(null)";
    }
    const unsigned char* position;
    const unsigned char* direction;
    int32_t integers[2];
    memcpy(&position, record + kPointersAt, sizeof position);
    memcpy(&direction, record + kPointersAt + sizeof(void*), sizeof direction);
    memcpy(integers, record + kIntegersAt, sizeof integers);
    bool sane = position == record + kPositionAt && direction == record + kDirectionAt &&
                integers[0] == 0 && integers[1] == 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_record) m_record = record;
        if (record != m_record) sane = false;  // always the one record, never a copy
    }
    if (!sane) ++m_badRecords;
    double xyz[3];
    memcpy(xyz, record + kPositionAt, sizeof xyz);
    char text[96];
    snprintf(text, sizeof text, "(%g,%g,%g)", xyz[0], xyz[1], xyz[2]);
    return text;
}

}  // namespace msvc_host
