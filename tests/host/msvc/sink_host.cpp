// A host built in MSVC mode whose sink is a class derived from MeasureSink of the public
// header: the table the compiler lays out, thiscall calls, and C++ exceptions thrown through
// the plug-in's frames with objects to destroy on the way. Run by kvo_host_tests.
//
//   kvo_msvc_sink_host calls PLUGIN_DLL ARM_DIRECTORY BUTTON_MODE DETECT STEPS
//       one measurement over the scripted samples; "call <text>" for each sink call
//   kvo_msvc_sink_host throw PLUGIN_DLL ARM_DIRECTORY BUTTON_MODE PREFIX STEPS
//       the first call whose text starts with PREFIX throws; what happened then, and a second
//       measurement over the samples left ("next <text>" for each of its calls)
//   kvo_msvc_sink_host exit PLUGIN_DLL ARM_DIRECTORY running|blocked EVENT
//       ExitProcess(0) in the middle of a measurement (the loop running, or held in the arm
//       library's wait), no MeasureStop, no FreeLibrary; EVENT is set just before
//
// STEPS: samples separated by ',', each "x[:button1[:button2]]"; "e:button1:button2" is a
// button event. Detection for "throw" is 1. Exit codes: 0 ran to the end (the report says what
// happened), 2 usage, 3 a library or name missing, 4 no connection, 5 start refused, 6
// something awaited did not happen, 7 no event.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tests/host/msvc/host_support.h"

namespace {

host::Plugin g_plugin;
host::Arm g_arm;

bool connectAndLoadArm(const char* armDirectory) {
    char armLibrary[MAX_PATH];
    host::armLibraryPath(armDirectory, armLibrary);
    host::setInstallDirectory(armDirectory);
    if (g_plugin.Connect(KVO_CONNECT) != 0 || g_plugin.IsConnected() != 1) {
        host::say("not connected");
        return false;
    }
    return host::loadArm(armLibrary, &g_arm);
}

// Queues the steps as the gtest side's scripted sessions do (same directions).
bool queueSteps(const char* steps) {
    const char* p = steps;
    while (*p) {
        if (*p == 'e') {
            int b1 = 0, b2 = 0;
            if (sscanf(p, "e:%d:%d", &b1, &b2) != 2) return false;
            g_arm.queueEvent(b1, b2);
        } else {
            double x = 0;
            int b1 = 0, b2 = 0;
            if (sscanf(p, "%lf:%d:%d", &x, &b1, &b2) < 1) return false;
            g_arm.queueSample(x, 0, 0, 0.6, -0.8, x, b1, b2);
        }
        const char* comma = strchr(p, ',');
        if (!comma) break;
        p = comma + 1;
    }
    return true;
}

// ---- calls -----------------------------------------------------------------------------------

host::RecordingSink g_sink;

// The object the plug-in calls through must be the one handed to MeasureStart: a calling
// convention that lost ECX would show here.
class CheckedSink : public host::RecordingSink {
  public:
    volatile LONG wrongObjects = 0;
    void onCall(const char*) override {
        if (this != s_expected) InterlockedIncrement(&wrongObjects);
    }
    static CheckedSink* s_expected;
};
CheckedSink* CheckedSink::s_expected;
CheckedSink g_checkedSink;

int calls(const char* armDirectory, int buttonMode, int detect, const char* steps) {
    if (!connectAndLoadArm(armDirectory)) return 4;
    g_plugin.ButtonModeSet(buttonMode);
    g_plugin.DetectSet(detect);
    if (!queueSteps(steps)) return 2;
    CheckedSink::s_expected = &g_checkedSink;
    if (g_plugin.MeasureStart(&g_checkedSink) != 0) return 5;
    int consumed = g_arm.waitUntilConsumed(20000);
    int32_t stopped = g_plugin.MeasureStop();
    g_checkedSink.report();
    host::say("consumed %d", consumed);
    host::say("stop_result %d", static_cast<int>(stopped));
    host::say("wrong_objects %ld", g_checkedSink.wrongObjects);
    host::say("bad_records %d", g_checkedSink.badRecords());
    return 0;
}

// ---- throw -----------------------------------------------------------------------------------

volatile LONG g_constructed = 0, g_destroyed = 0;

struct Counted {
    Counted() { InterlockedIncrement(&g_constructed); }
    ~Counted() { InterlockedIncrement(&g_destroyed); }
};
struct SinkError {
    int code;
};

__declspec(noinline) void failDeep() {
    Counted inner;
    throw SinkError{7};
}
__declspec(noinline) void fail() {
    Counted outer;
    failDeep();
}

class ThrowingSink : public host::RecordingSink {
  public:
    const char* prefix = "";
    volatile LONG raised = 0;
    void onCall(const char* call) override {
        Counted here;
        if (strncmp(call, prefix, strlen(prefix)) != 0 || raised) return;
        InterlockedExchange(&raised, 1);
        fail();
    }
};
ThrowingSink g_throwingSink;

int throwing(const char* armDirectory, int buttonMode, const char* prefix, const char* steps) {
    if (!connectAndLoadArm(armDirectory)) return 4;
    g_plugin.ButtonModeSet(buttonMode);
    g_plugin.DetectSet(1);
    if (!queueSteps(steps)) return 2;
    g_throwingSink.prefix = prefix;
    if (g_plugin.MeasureStart(&g_throwingSink) != 0) return 5;
    for (int i = 0; i < 5000 && !g_throwingSink.raised; ++i) Sleep(1);
    if (!g_throwingSink.raised) return 6;
    Sleep(100);  // room for any call that must not come
    g_throwingSink.report();
    host::say("delivered %d", g_arm.samplesDelivered());
    host::say("waits_in_progress %d", g_arm.waitsInProgress());
    double start = host::nowMs();
    int32_t stopped = g_plugin.MeasureStop();
    host::say("stop_ms %.0f", host::nowMs() - start);
    host::say("stop_result %d", static_cast<int>(stopped));
    // Every call made an object, and the throwing one two more on the way down.
    host::say("constructed %ld", g_constructed);
    host::say("destroyed %ld", g_destroyed);

    // The next measurement takes the samples left over.
    if (g_plugin.MeasureStart(&g_sink) != 0) return 5;
    int consumed = g_arm.waitUntilConsumed(20000);
    g_plugin.MeasureStop();
    char text[host::RecordingSink::kCallLength];
    for (int i = 0; g_sink.call(i, text); ++i) host::say("next %s", text);
    host::say("consumed %d", consumed);
    return 0;
}

// ---- exit ------------------------------------------------------------------------------------

int exitWhileMeasuring(const char* armDirectory, bool blocked, const char* eventName) {
    if (!connectAndLoadArm(armDirectory)) return 4;
    g_plugin.ButtonModeSet(KVO_HELD_STROKES);
    if (g_plugin.MeasureStart(&g_sink) != 0) return 5;
    double give = host::nowMs() + 10000;
    while (!(g_sink.count() > 0 && g_arm.waitsInProgress() > 0) && host::nowMs() < give) Sleep(1);
    if (g_sink.count() == 0) return 6;
    if (blocked) {
        g_arm.setBlocking(1);
        Sleep(50);  // every wait begun from now on is held; the loop is in one
        while (g_arm.waitsInProgress() == 0 && host::nowMs() < give) Sleep(1);
        if (g_arm.waitsInProgress() == 0) return 6;
    }
    HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, eventName);
    if (!ready || !SetEvent(ready)) return 7;
    ExitProcess(0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        host::say("usage: kvo_msvc_sink_host calls|throw|exit PLUGIN_DLL ARM_DIRECTORY ...");
        return 2;
    }
    const char* mode = argv[1];
    if (!host::loadPlugin(argv[2], &g_plugin)) return 3;
    if (strcmp(mode, "calls") == 0 && argc == 7) {
        return calls(argv[3], atoi(argv[4]), atoi(argv[5]), argv[6]);
    }
    if (strcmp(mode, "throw") == 0 && argc == 7) {
        return throwing(argv[3], atoi(argv[4]), argv[5], argv[6]);
    }
    if (strcmp(mode, "exit") == 0 && argc == 6) {
        return exitWhileMeasuring(argv[3], strcmp(argv[4], "blocked") == 0, argv[5]);
    }
    host::say("unknown mode %s", mode);
    return 2;
}
