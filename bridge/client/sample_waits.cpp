// The waits for a sample: each runs as a call to the bridge whose answer fills the record, the
// measurement loop's pause starts the next one ahead, and the next wait collects it.
#include <windows.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>

#include "bridge/client/client_internal.h"

namespace winrds {

using namespace client;

namespace {

// A wait started ahead (PauseStartingWait): its request is with the bridge while the thread
// pauses, and the thread's next wait for the same record collects the answer.
struct AheadWait {
    PendingCall* call = nullptr;
    const void* record = nullptr;
    uint32_t function = 0;
    ButtonCallback callback = nullptr;
};

// This thread's wait started ahead. Plain data: a thread-local object with a destructor would
// keep this DLL loaded for as long as the thread lives.
platform::ThreadSlot g_ahead;  // the thread's AheadWait, on the heap while it has one

// The bridge this thread's measurement began with: a wait after that bridge has gone ends the
// measurement, even once a fresh bridge has taken its place (its sink is not the new one's).
platform::ThreadSlot g_waitGeneration;

uint32_t currentGeneration() {
    std::lock_guard<platform::Mutex> lock(g_lock);
    return g_link.alive ? g_link.generation : 0;
}

// False when the bridge this thread's waits began with has gone, or there is none: a wait
// that cannot be made ends the measurement, and never leaves the record as it was for a sample.
bool sameBridge() {
    uint32_t current = currentGeneration();
    if (current == 0) return false;
    uintptr_t began = g_waitGeneration.number();
    if (began == 0) {
        began = current;
        g_waitGeneration.setNumber(began);
    }
    return began == current;
}

void fillWait(Call& call, const ProbeSample& sample) {
    bridge::SampleImage image;
    bridge::toImage(sample, image);
    call.payload(&image, sizeof image);
    call.request.status = sample.buttonCallback ? 1 : 0;
}

void fillWait(Call& call, const ProbeSampleEx& sample) {
    bridge::SampleImage image;
    bridge::toImage(sample.sample, image);
    memcpy(call.request.payload, &image, sizeof image);
    memcpy(call.request.payload + sizeof image, sample.extension, sizeof sample.extension);
    call.request.payloadSize = sizeof image + sizeof sample.extension;
    call.request.status = sample.sample.buttonCallback ? 1 : 0;
}

bool finite(const double (&values)[3]) {
    for (double value : values) {
        if (!std::isfinite(value)) return false;
    }
    return true;
}

// The answer into the record; false when it is no answer to this wait (a broken bridge).
bool takeAnswer(const Call& call, ProbeSample& sample) {
    bridge::SampleImage image;
    if (call.reply.function != call.index || call.reply.payloadSize != sizeof image) {
        return false;
    }
    memcpy(&image, call.reply.payload, sizeof image);
    if (!finite(image.position) || !finite(image.direction)) return false;
    bridge::fromImage(image, sample);
    return true;
}

bool takeAnswer(const Call& call, ProbeSampleEx& sample) {
    bridge::SampleImage image;
    if (call.reply.function != call.index ||
        call.reply.payloadSize != sizeof image + sizeof sample.extension) {
        return false;
    }
    memcpy(&image, call.reply.payload, sizeof image);
    if (!finite(image.position) || !finite(image.direction)) return false;
    bridge::fromImage(image, sample.sample);
    memcpy(sample.extension, call.reply.payload + sizeof image, sizeof sample.extension);
    return true;
}

ButtonCallback callbackOf(const ProbeSample& sample) {
    return sample.buttonCallback;
}
ButtonCallback callbackOf(const ProbeSampleEx& sample) {
    return sample.sample.buttonCallback;
}

// Collects this thread's wait started ahead; true with its answer in call.reply. A wait
// started for another record or entry point is collected and dropped.
bool collectAhead(Call& call, const void* record, Outcome& outcome) {
    AheadWait* held = static_cast<AheadWait*>(g_ahead.get());
    if (!held) return false;
    g_ahead.set(nullptr);
    AheadWait ahead = *held;
    delete held;
    bridge::Message reply;
    memset(&reply, 0, sizeof reply);
    outcome = finishCall(ahead.call, reply, ahead.callback);
    bool mine = ahead.record == record && ahead.function == call.index;
    if (mine) call.reply = reply;
    return mine;
}

// The request of a wait: a wait given up on for the same entry point, still with the bridge,
// is taken over rather than a second one started beside it.
PendingCall* beginWait(Call& call) {
    if (PendingCall* orphan = adoptOrphan(call.index)) return orphan;
    return beginCall(call.request);
}

// Starts a wait ahead: its request goes to the bridge now.
template <typename Record>
void startAhead(bridge::EntryPoint index, Record* record) {
    Outcome dropped;
    Call none(index);
    collectAhead(none, nullptr, dropped);  // a stray one from before
    if (!record || !present(index) || !sameBridge()) return;
    Call call(index);
    fillWait(call, *record);
    ButtonCallback callback = callbackOf(*record);
    if (callback) g_lastCallback.store(callback);
    AheadWait* ahead = new (std::nothrow) AheadWait;
    if (!ahead) return;
    PendingCall* pending = beginWait(call);
    if (!pending) {
        delete ahead;
        return;
    }
    ahead->call = pending;
    ahead->record = record;
    ahead->function = index;
    ahead->callback = callback;
    g_ahead.set(ahead);
}

template <typename Record>
int32_t runWait(bridge::EntryPoint index, Record* record) {
    Call call(index);
    Outcome outcome;
    if (!collectAhead(call, record, outcome)) {
        if (!sameBridge()) throw ArmLibraryFault();
        if (!present(index)) return 0;
        fillWait(call, *record);
        ButtonCallback callback = callbackOf(*record);
        if (callback) g_lastCallback.store(callback);
        PendingCall* pending = beginWait(call);
        outcome = pending ? finishCall(pending, call.reply, callback) : Outcome::Failed;
    }
    if (!call.settle(outcome)) return 0;
    // An answer that is none: the bridge is broken, and the measurement ends.
    if (!takeAnswer(call, *record)) throw ArmLibraryFault();
    return call.result();
}

using DelayExecution = LONG(WINAPI*)(BOOLEAN alertable, LARGE_INTEGER* interval);

std::atomic<DelayExecution> g_delayExecution{nullptr};

DelayExecution delayExecution() {
    DelayExecution delay = g_delayExecution.load(std::memory_order_relaxed);
    if (!delay) {
        delay = reinterpret_cast<DelayExecution>(reinterpret_cast<void*>(
            GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtDelayExecution")));
        g_delayExecution.store(delay, std::memory_order_relaxed);
    }
    return delay;
}

// The measurement loop's pause, with the next wait started. The pause lasts `milliseconds`
// from its beginning, handing the request to the bridge included: that is a round trip to
// the system's server (under Wine as dear as a tenth of the pause), which would otherwise add
// to every turn of the loop. The rest is slept with the system's finer delay.
template <typename Record>
void pauseStartingWait(bridge::EntryPoint index, Record* record, uint32_t milliseconds) {
    LARGE_INTEGER frequency, start, now;
    DelayExecution delay = delayExecution();
    if (!delay || !QueryPerformanceFrequency(&frequency) || !QueryPerformanceCounter(&start)) {
        startAhead(index, record);
        platform::sleepMs(milliseconds);
        return;
    }
    startAhead(index, record);
    QueryPerformanceCounter(&now);
    int64_t spentUs = (now.QuadPart - start.QuadPart) * 1000000 / frequency.QuadPart;
    int64_t leftUs = static_cast<int64_t>(milliseconds) * 1000 - spentUs;
    if (leftUs <= 0) return;
    LARGE_INTEGER interval;
    interval.QuadPart = -leftUs * 10;  // relative, in 100 ns units
    delay(FALSE, &interval);
}

}  // namespace

void PauseStartingWait(ProbeSample* sample, uint32_t milliseconds) {
    pauseStartingWait(bridge::kRDS_WaitAndRecordOnProbeFunction, sample, milliseconds);
}

void PauseStartingWait(ProbeSampleEx* sample, uint32_t milliseconds) {
    pauseStartingWait(bridge::kRDS_WaitAndRecordOnProbeFunctionEx, sample, milliseconds);
}

int32_t RDS_WaitAndRecordOnProbeFunction(ProbeSample* sample) {
    return runWait(bridge::kRDS_WaitAndRecordOnProbeFunction, sample);
}

int32_t RDS_WaitAndRecordOnProbeFunctionEx(ProbeSampleEx* sample) {
    return runWait(bridge::kRDS_WaitAndRecordOnProbeFunctionEx, sample);
}

}  // namespace winrds
