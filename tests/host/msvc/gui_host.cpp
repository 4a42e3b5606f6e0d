// A GUI host built in MSVC mode, run as a child process by kvo_host_tests: one program, one
// behaviour per mode, each reporting what it saw as "key value" lines on stdout.
//
//   kvo_msvc_gui_host MODE PLUGIN_DLL ARM_DIRECTORY [ARGUMENT]
//
//   send-message            the sink SendMessages each point to the host's window, whose
//                           thread calls MeasureStop with a message of its own posted
//   exit-in-stop EVENT      ExitProcess while a second thread waits in MeasureStop behind a
//                           busy sink; EVENT is set just before the exit
//   exit-baseline EVENT     the same exit with no plug-in loaded, for the time it costs
//   free-after-start streaming|idle
//                           FreeLibrary of the plug-in right after MeasureStart (5 rounds)
//   stop-in-handler         the sink SendMessages each point to the host's window, whose
//                           procedure calls MeasureStop while it handles the 20th
//   arm-dialog              the arm library's own dialog (the settings dialog's "Settings")
//                           stays up for seconds while a SendMessage sink measures; another
//                           thread of the host probes its window meanwhile
//   throw-in-box            the window procedure throws while the plug-in's message box runs
//   in-config ACTION        a timer of the host's window fires while the settings dialog is up
//                           (connected) and its procedure calls the plug-in: free (FreeLibrary),
//                           connect1, connect0, start, stop, config; then a session measures
//                           (after a free, with the plug-in loaded again)
//   throw-in-stop           the sink SendMessages each point to the host's window, whose
//                           procedure throws on one that MeasureStop delivers; then a second
//                           MeasureStop, a new session and the unload
//   in-arm-dialog ACTION    the same, posted to the host's window while the arm library's own
//                           dialog (the settings dialog's "Settings") is up
//   in-connect ACTION       the same from a timer that fires while Connect(1) connects to an
//                           arm that takes 3 s (KVO_ARM_CONNECT_MS); acted_inside says whether
//                           it fired inside the call or only after it; ACTION throw: the
//                           procedure throws (caught: around the call; caught_after: later)
//   in-reset ACTION         the same inside Reset of a connected arm that takes 3 s
//   in-hung-call ACTION     the same inside MouseSet while the arm library hangs in it (x64)
//   owner window|thread box|config
//                           who owns the plug-in's message box / settings dialog, shown from
//                           the thread of the active host window or from a thread without one
//
// Exit codes: 0 ran to the end (the report says what happened), 2 usage, 3 a library or name
// missing, 4 no connection, 5 start refused, 6 something awaited did not happen, 7 no event.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tests/host/msvc/host_support.h"

namespace {

const UINT kPosted = WM_APP + 1;  // posted by the host to itself before MeasureStop
const UINT kThrow = WM_APP + 2;   // the window procedure throws on it
const UINT kPoint = WM_APP + 3;   // sent by the sink for each point
const UINT kAct = WM_APP + 4;     // posted: the window procedure runs the timer's action

host::Plugin g_plugin;
char g_armLibrary[MAX_PATH];
volatile LONG g_received = 0;   // kPoint messages the window procedure handled
volatile LONG g_thrown = 0;     // exceptions the window procedure threw
volatile LONG g_destroyed = 0;  // objects destroyed by their unwinding

struct Counted {
    ~Counted() { InterlockedIncrement(&g_destroyed); }
};
struct HostError {
    int code;
};

// Two frames with an object each between the window procedure and the throw.
__declspec(noinline) void failDeep() {
    Counted inner;
    InterlockedIncrement(&g_thrown);
    throw HostError{42};
}
__declspec(noinline) void fail() {
    Counted outer;
    failDeep();
}

// throw-in-stop: the window procedure throws on the next point it handles.
volatile bool g_throwInStop = false;

// stop-in-handler: what the stop made from the window procedure saw.
bool g_stopInHandler = false;
volatile LONG g_stopped = 0;
int32_t g_handlerStopResult = -1;
double g_handlerStopMs = 0;

// in-config: what the timer's window procedure does inside the plug-in's call, and saw.
const UINT_PTR kActionTimer = 7;
const char* g_timerAction = nullptr;
volatile LONG g_actionDone = 0;
int32_t g_actionResult = -1;
double g_actionMs = 0;
host::RecordingSink g_nestedSink;

volatile LONG g_inCall = 0;  // the host is inside the plug-in's call (in-connect)
LONG g_actedInside = 0;

void runTimerAction() {
    const char* a = g_timerAction;
    if (!a) return;
    g_actedInside = g_inCall;
    double start = host::nowMs();
    int32_t result = -1;
    if (strcmp(a, "free") == 0) {
        result = FreeLibrary(g_plugin.module) ? 1 : 0;
    } else if (strcmp(a, "connect1") == 0) {
        result = g_plugin.Connect(KVO_CONNECT);
    } else if (strcmp(a, "connect0") == 0) {
        result = g_plugin.Connect(KVO_DISCONNECT);
    } else if (strcmp(a, "start") == 0) {
        result = g_plugin.MeasureStart(&g_nestedSink);
    } else if (strcmp(a, "stop") == 0) {
        result = g_plugin.MeasureStop();
    } else if (strcmp(a, "config") == 0) {
        result = g_plugin.Config();
    } else if (strcmp(a, "throw") == 0) {
        InterlockedExchange(&g_actionDone, 1);
        fail();
    }
    g_actionMs = host::nowMs() - start;
    g_actionResult = result;
    InterlockedExchange(&g_actionDone, 1);
}

LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM w, LPARAM l) {
    if (message == kPoint) {
        if (g_throwInStop) {
            g_throwInStop = false;
            fail();
        }
        if (InterlockedIncrement(&g_received) == 20 && g_stopInHandler) {
            // "The arm's button ends the scan": the stop right where the point arrives.
            double start = host::nowMs();
            g_handlerStopResult = g_plugin.MeasureStop();
            g_handlerStopMs = host::nowMs() - start;
            InterlockedExchange(&g_stopped, 1);
        }
        return 1;
    }
    if (message == kThrow) fail();
    if (message == kAct) {
        runTimerAction();
        return 0;
    }
    if (message == WM_TIMER && w == kActionTimer) {
        KillTimer(window, kActionTimer);
        runTimerAction();
        return 0;
    }
    return DefWindowProcA(window, message, w, l);
}

HWND createHostWindow() {
    WNDCLASSA windowClass;
    memset(&windowClass, 0, sizeof windowClass);
    windowClass.lpfnWndProc = windowProc;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = "KvoMsvcHostWindow";
    RegisterClassA(&windowClass);
    HWND window = CreateWindowExA(0, "KvoMsvcHostWindow", "Host", WS_OVERLAPPEDWINDOW, 10, 10, 300,
                                  200, nullptr, nullptr, windowClass.hInstance, nullptr);
    if (!window) return nullptr;
    ShowWindow(window, SW_SHOW);
    UpdateWindow(window);
    SetForegroundWindow(window);
    SetActiveWindow(window);
    return window;
}

// Handles what arrives for up to `ms` milliseconds, posted messages included.
void pump(DWORD ms) {
    double end = host::nowMs() + ms;
    MSG msg;
    while (host::nowMs() < end) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
    }
}

bool connectToArm(const char* armDirectory) {
    host::setInstallDirectory(armDirectory);
    if (g_plugin.Connect(KVO_CONNECT) != 0 || g_plugin.IsConnected() != 1) {
        host::say("not connected");
        return false;
    }
    return true;
}

// Queues samples that move by 1 each, enough to keep the loop busy for the whole test (a
// second or more: the loop takes about one a millisecond). On x64 each one is a round trip to
// the arm in the bridge, so a few thousand would take seconds to queue.
const int kStreamingSamples = 1000;
void queueMovingSamples(host::Arm& arm, int count) {
    for (int i = 0; i < count; ++i) arm.queueSample(i, 0, 0, 0, 0, 1, 0, 0);
}

bool isPoint(const char* call) {
    return call[0] == 'T' || (call[0] == 'S' && call[1] == 'P');
}

// ---- send-message ---------------------------------------------------------------------------

class SendingSink : public host::RecordingSink {
  public:
    HWND window = nullptr;
    volatile LONG sent = 0, returned = 0;
    void onCall(const char* call) override {
        if (!isPoint(call)) return;
        InterlockedIncrement(&sent);
        SendMessageA(window, kPoint, 0, 0);
        InterlockedIncrement(&returned);
    }
};
SendingSink g_sendingSink;

// A window, the arm streaming, and a measurement whose sink SendMessages each point to that
// window: 0 with the window in `window`, else the exit code.
int startSendingToWindow(const char* armDirectory, HWND& window) {
    window = createHostWindow();
    if (!window) return 6;
    host::Arm arm;
    if (!connectToArm(armDirectory)) return 4;
    if (!host::loadArm(g_armLibrary, &arm)) return 3;
    queueMovingSamples(arm, kStreamingSamples);
    g_sendingSink.window = window;
    g_plugin.ButtonModeSet(KVO_HELD_STROKES);
    if (g_plugin.MeasureStart(&g_sendingSink) != 0) return 5;
    return 0;
}

int sendMessage(const char* armDirectory) {
    HWND window = nullptr;
    if (int failed = startSendingToWindow(armDirectory, window)) return failed;
    // A GUI thread handling its messages until some points have come through.
    double give = host::nowMs() + 10000;
    while (g_received < 20 && host::nowMs() < give) pump(5);
    if (g_received < 20) return 6;

    // From here on no message loop of the host's runs on this thread: the next point's
    // SendMessage waits for it. Stop while one does: a point sent that the window has not
    // had (the sink's own counts lag: the last point handled may not have returned yet).
    give = host::nowMs() + 10000;
    while (g_sendingSink.sent <= g_received && host::nowMs() < give) Sleep(1);
    if (g_sendingSink.sent <= g_received) return 6;
    PostMessageA(window, kPosted, 0, 0);
    double start = host::nowMs();
    int32_t stopped = g_plugin.MeasureStop();
    double took = host::nowMs() - start;
    LONG sent = g_sendingSink.sent, returned = g_sendingSink.returned;
    MSG msg;
    BOOL kept = PeekMessageA(&msg, window, kPosted, kPosted, PM_REMOVE);
    int callsAtStop = g_sendingSink.count();
    pump(100);  // room for a call that must not come
    host::say("stop_result %d", stopped);
    host::say("stop_ms %.0f", took);
    host::say("sent %ld", sent);
    host::say("returned %ld", returned);
    host::say("posted_kept %d", kept ? 1 : 0);
    host::say("calls_after_stop %d", g_sendingSink.count() - callsAtStop);
    return 0;
}

// ---- throw-in-stop -----------------------------------------------------------------------------

int throwInStop(const char* armDirectory) {
    HWND window = nullptr;
    if (int failed = startSendingToWindow(armDirectory, window)) return failed;
    double give = host::nowMs() + 10000;
    while (g_received < 20 && host::nowMs() < give) pump(5);
    if (g_received < 20) return 6;
    // A point sent that the window has not had: MeasureStop delivers it, and the procedure
    // throws there, inside the plug-in's call.
    give = host::nowMs() + 10000;
    while (g_sendingSink.sent <= g_received && host::nowMs() < give) Sleep(1);
    if (g_sendingSink.sent <= g_received) return 6;
    g_throwInStop = true;
    try {
        int32_t result = g_plugin.MeasureStop();
        host::say("stop_returned %d", static_cast<int>(result));
    } catch (const HostError& error) {
        host::say("caught %d", error.code);
    }
    // Whether it reached the host's catch or the system stopped it where it called the window
    // procedure for another thread's message (64-bit Windows may), nothing may stay held.
    host::say("thrown %ld", g_thrown);
    g_throwInStop = false;
    double start = host::nowMs();
    int32_t again = g_plugin.MeasureStop();
    host::say("second_stop %d", static_cast<int>(again));
    host::say("second_stop_ms %.0f", host::nowMs() - start);
    // A new session measures.
    host::Arm arm;
    if (!host::loadArm(g_armLibrary, &arm)) return 3;
    queueMovingSamples(arm, 50);
    host::RecordingSink sink;
    start = host::nowMs();
    host::say("start_after %d", static_cast<int>(g_plugin.MeasureStart(&sink)));
    give = host::nowMs() + 20000;
    int points = 0;
    while (points < 5 && host::nowMs() < give) {
        pump(5);
        points = 0;
        char call[host::RecordingSink::kCallLength];
        for (int i = 0; sink.call(i, call); ++i) points += isPoint(call) ? 1 : 0;
    }
    host::say("stop_after %d", static_cast<int>(g_plugin.MeasureStop()));
    host::say("points_after %d", points);
    start = host::nowMs();
    FreeLibrary(g_plugin.module);
    host::say("unload_ms %.0f", host::nowMs() - start);
    return 0;
}

// ---- stop-in-handler ---------------------------------------------------------------------------

int stopInHandler(const char* armDirectory) {
    g_stopInHandler = true;
    HWND window = nullptr;
    if (int failed = startSendingToWindow(armDirectory, window)) return failed;
    double give = host::nowMs() + 20000;
    while (!g_stopped && host::nowMs() < give) pump(5);
    if (!g_stopped) return 6;
    int callsAtStop = g_sendingSink.count();
    pump(200);  // room for a call that must not come
    host::say("stop_result %d", static_cast<int>(g_handlerStopResult));
    host::say("stop_ms %.0f", g_handlerStopMs);
    host::say("sent %ld", g_sendingSink.sent);
    host::say("returned %ld", g_sendingSink.returned);
    host::say("calls_after_stop %d", g_sendingSink.count() - callsAtStop);
    return 0;
}

// ---- arm-dialog ------------------------------------------------------------------------------

struct ArmDialogSeen {
    HWND hostWindow;
    HWND settings;  // the plug-in's settings dialog
    int probes, answered, settingsDisabled;
    LONG pointsBefore, pointsDuring;
    bool shown;
};
ArmDialogSeen g_armDialog;

HWND waitForWindow(const char* caption, double ms) {
    double give = host::nowMs() + ms;
    for (;;) {
        HWND found = FindWindowA("#32770", caption);
        if (found || host::nowMs() > give) return found;
        Sleep(20);
    }
}

// The user's side: "Settings" in the plug-in's dialog, the arm's dialog left up for 3 s while
// the host's window is probed, then both closed.
DWORD WINAPI useArmDialog(void*) {
    ArmDialogSeen& seen = g_armDialog;
    seen.settings = waitForWindow("Cimcore Settings", 20000);
    if (!seen.settings) return 0;
    Sleep(100);
    GUITHREADINFO info;
    memset(&info, 0, sizeof info);
    info.cbSize = sizeof info;
    GetGUIThreadInfo(GetWindowThreadProcessId(seen.settings, nullptr), &info);
    host::say("active_is_settings %d", info.hwndActive == seen.settings ? 1 : 0);
    PostMessageA(GetDlgItem(seen.settings, 1029), BM_CLICK, 0, 0);
    HWND armDialog = waitForWindow("Virtual arm", 20000);
    if (!armDialog) {
        host::pressOk(seen.settings);
        return 0;
    }
    seen.shown = true;
    // The measurement starts now, its points handed to the window of the thread that waits
    // for the arm's dialog.
    if (g_plugin.MeasureStart(&g_sendingSink) != 0) {
        host::pressOk(armDialog);
        host::pressOk(seen.settings);
        return 0;
    }
    Sleep(200);
    seen.pointsBefore = g_received;
    double end = host::nowMs() + 3000;
    while (host::nowMs() < end) {
        DWORD_PTR result = 0;
        if (!IsWindowEnabled(seen.settings)) seen.settingsDisabled = 1;
        ++seen.probes;
        if (SendMessageTimeoutA(seen.hostWindow, WM_NULL, 0, 0, SMTO_NORMAL, 1000, &result)) {
            ++seen.answered;
        }
        Sleep(200);
    }
    seen.pointsDuring = g_received - seen.pointsBefore;
    host::pressOk(armDialog);
    for (int i = 0; i < 500 && IsWindow(armDialog); ++i) Sleep(10);
    host::pressOk(seen.settings);
    return 0;
}

int armDialogWhileMeasuring(const char* armDirectory) {
    SetEnvironmentVariableA("KVO_SCANNER_MESSAGES", nullptr);
    SetEnvironmentVariableA("KVO_ARM_DIALOGS", "1");  // the arm's dialogs are windows
    HWND window = createHostWindow();
    if (!window) return 6;
    host::Arm arm;
    if (!connectToArm(armDirectory)) return 4;
    if (!host::loadArm(g_armLibrary, &arm)) return 3;
    queueMovingSamples(arm, kStreamingSamples);
    g_sendingSink.window = window;
    g_plugin.ButtonModeSet(KVO_HELD_STROKES);
    g_armDialog.hostWindow = window;
    HANDLE user = host::startThread(useArmDialog, nullptr);
    g_plugin.Config();  // returns when the user has closed it
    WaitForSingleObject(user, 30000);
    g_plugin.MeasureStop();
    host::say("arm_dialog_shown %d", g_armDialog.shown ? 1 : 0);
    host::say("probes %d", g_armDialog.probes);
    host::say("answered %d", g_armDialog.answered);
    host::say("points_during %ld", g_armDialog.pointsDuring);
    host::say("settings_disabled %d", g_armDialog.settingsDisabled);
    host::say("settings_enabled_after %d", g_armDialog.settings && IsWindow(g_armDialog.settings) &&
                                                   !IsWindowEnabled(g_armDialog.settings)
                                               ? 0
                                               : 1);
    return 0;
}

// ---- exit-in-stop, exit-baseline ----------------------------------------------------------

class BusySink : public host::RecordingSink {
  public:
    HANDLE inSink = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    volatile LONG busy = 0;
    void onCall(const char* call) override {
        if (!isPoint(call) || InterlockedExchange(&busy, 1)) return;
        SetEvent(inSink);
        Sleep(5000);  // the host is busy inside the sink call
    }
};
BusySink g_busySink;
HANDLE g_stopping;

DWORD WINAPI stopFromAnotherThread(void*) {
    WaitForSingleObject(g_busySink.inSink, INFINITE);
    SetEvent(g_stopping);
    g_plugin.MeasureStop();
    return 0;
}

int exitNow(const char* eventName) {
    HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, eventName);
    if (!ready || !SetEvent(ready)) return 7;
    ExitProcess(0);
}

int exitInStop(const char* armDirectory, const char* eventName) {
    host::Arm arm;
    if (!connectToArm(armDirectory)) return 4;
    if (!host::loadArm(g_armLibrary, &arm)) return 3;
    queueMovingSamples(arm, 100);
    g_stopping = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    g_plugin.ButtonModeSet(KVO_HELD_STROKES);
    if (g_plugin.MeasureStart(&g_busySink) != 0) return 5;
    host::startThread(stopFromAnotherThread, nullptr);
    if (WaitForSingleObject(g_stopping, 10000) != WAIT_OBJECT_0) return 6;
    Sleep(50);  // the other thread is inside MeasureStop by now
    return exitNow(eventName);
}

// ---- free-after-start ----------------------------------------------------------------------

host::RecordingSink g_sink;

// Whether the new thread gets into the loop before the unload takes the loader's lock is a
// race: the host tries it a few times, each with the plug-in freshly loaded.
const int kFreeRounds = 5;

int freeAfterStart(const char* pluginPath, const char* armDirectory, const char* load) {
    double slowest = 0;
    int armStillLoaded = 0, callsAfterFree = 0, notFreed = 0;
    for (int round = 0; round < kFreeRounds; ++round) {
        if (round > 0 && !host::loadPlugin(pluginPath, &g_plugin)) return 3;
        if (!connectToArm(armDirectory)) return 4;
        if (strcmp(load, "streaming") == 0) {
            // Samples for the loop, through a reference of the host's own, let go before the
            // test: the plug-in's is then the only one.
            host::Arm arm;
            if (!host::loadArm(g_armLibrary, &arm)) return 3;
            queueMovingSamples(arm, kStreamingSamples);
            FreeLibrary(arm.module);
        }
        g_plugin.ButtonModeSet(KVO_HELD_STROKES);
        if (g_plugin.MeasureStart(&g_sink) != 0) return 5;
        double start = host::nowMs();
        BOOL freed = FreeLibrary(g_plugin.module);
        double took = host::nowMs() - start;
        if (took > slowest) slowest = took;
        if (!freed) ++notFreed;
        int calls = g_sink.count();
        Sleep(200);  // the process goes on; a thread left in unmapped code would crash it
        callsAfterFree += g_sink.count() - calls;
        if (host::armLibraryLoaded(g_armLibrary)) ++armStillLoaded;
    }
    host::say("rounds %d", kFreeRounds);
    host::say("not_freed %d", notFreed);
    host::say("free_ms_max %.0f", slowest);
    host::say("arm_still_loaded %d", armStillLoaded);
    host::say("calls_after_free %d", callsAfterFree);
    host::say("alive");
    return 0;
}

// ---- throw-in-box --------------------------------------------------------------------------

// Closes a box still showing after 3 s (the host's exception never reached it, or left it).
void closeLeftovers(HWND dialog, void* context) {
    double* firstSeen = static_cast<double*>(context);
    if (*firstSeen == 0) *firstSeen = host::nowMs();
    if (host::nowMs() - *firstSeen < 3000) return;
    host::say("closed_leftover_box");
    PostMessageA(dialog, WM_COMMAND, IDOK, 0);
    *firstSeen = 0;
}

int throwInBox(const char* armDirectory) {
    SetEnvironmentVariableA("KVO_SCANNER_MESSAGES", nullptr);  // a real box, not a debug line
    HWND window = createHostWindow();
    if (!window) return 6;
    host::setInstallDirectory(armDirectory);  // a folder without an arm library
    double firstSeen = 0;
    host::DialogWatcher watcher(closeLeftovers, &firstSeen);
    PostMessageA(window, kThrow, 0, 0);
    try {
        int32_t result = g_plugin.Connect(KVO_CONNECT);
        host::say("connect_returned %d", static_cast<int>(result));
    } catch (const HostError& error) {
        host::say("caught %d", error.code);
    }
    host::say("thrown %ld", g_thrown);
    host::say("destroyed %ld", g_destroyed);
    return 0;
}

// ---- in-config, in-arm-dialog, in-connect, in-reset, in-hung-call --------------------------

// What follows a call made from inside another: an unload completes once the outer call has
// returned (the plug-in is then loaded again), and the next session measures.
int sessionAfter(const char* armDirectory, const char* action, const char* pluginName) {
    if (strcmp(action, "free") == 0) {
        double give = host::nowMs() + 10000;
        while (GetModuleHandleA(pluginName) && host::nowMs() < give) Sleep(1);
        host::say("unloaded %d", GetModuleHandleA(pluginName) ? 0 : 1);
        if (!host::loadPlugin(pluginName, &g_plugin)) return 3;
        // x64: the arm's control reaches the arm in the bridge the next Connect starts.
        if (!host::openArmControl(armDirectory)) return 3;
        if (!connectToArm(armDirectory)) return 4;
    }
    host::say("connected_after %d", static_cast<int>(g_plugin.IsConnected()));
    // x64: a bridge ended by the call has taken its arm with it; the next one is reached anew.
    if (g_plugin.IsConnected() != 1) {
        if (!host::openArmControl(armDirectory)) return 3;
        if (!connectToArm(armDirectory)) return 4;
    }
    host::Arm arm;
    if (!host::loadArm(g_armLibrary, &arm)) return 3;
    queueMovingSamples(arm, 50);
    host::RecordingSink sink;
    g_plugin.ButtonModeSet(KVO_HELD_STROKES);
    if (g_plugin.MeasureStart(&sink) != 0) return 5;
    double give = host::nowMs() + 20000;
    int points = 0;
    while (points < 5 && host::nowMs() < give) {
        pump(5);
        points = 0;
        char call[host::RecordingSink::kCallLength];
        for (int i = 0; sink.call(i, call); ++i) points += isPoint(call) ? 1 : 0;
    }
    host::say("stop_after %d", static_cast<int>(g_plugin.MeasureStop()));
    host::say("points_after %d", points);
    return 0;
}

// Closes the settings dialog once the timer's action has run inside it.
void closeWhenActed(HWND dialog, void*) {
    char caption[64];
    host::captionOf(dialog, caption, sizeof caption);
    if (strcmp(caption, "Cimcore Settings") == 0 && g_actionDone) host::pressOk(dialog);
}

// in-arm-dialog, the user's side: "Settings" in the plug-in's dialog; with the arm library's
// dialog up, the action posted to the host's window; once it has run, both dialogs closed.
volatile LONG g_armDialogShown = 0;
DWORD WINAPI actInArmDialog(void* hostWindow) {
    HWND settings = waitForWindow("Cimcore Settings", 20000);
    double give = host::nowMs() + 20000;
    while (settings && !IsWindowVisible(settings) && host::nowMs() < give) Sleep(10);
    if (!settings) return 0;
    PostMessageA(GetDlgItem(settings, 1029), BM_CLICK, 0, 0);
    HWND armDialog = waitForWindow("Virtual arm", 20000);
    if (armDialog) {
        InterlockedExchange(&g_armDialogShown, 1);
        PostMessageA(static_cast<HWND>(hostWindow), kAct, 0, 0);
        give = host::nowMs() + 20000;
        while (!g_actionDone && host::nowMs() < give) Sleep(10);
        host::pressOk(armDialog);
        for (int i = 0; i < 1000 && IsWindow(armDialog); ++i) Sleep(10);
    }
    if (IsWindow(settings)) host::pressOk(settings);
    return 0;
}

int inConfig(const char* armDirectory, const char* action, bool inArmDialog) {
    SetEnvironmentVariableA("KVO_SCANNER_MESSAGES", "debug");
    // x64: the bridge that Connect starts takes it with it.
    if (inArmDialog) SetEnvironmentVariableA("KVO_ARM_DIALOGS", "1");
    HWND window = createHostWindow();
    if (!window) return 6;
    if (!connectToArm(armDirectory)) return 4;
    char name[MAX_PATH];
    GetModuleFileNameA(g_plugin.module, name, sizeof name);
    g_timerAction = action;
    int32_t configResult;
    if (inArmDialog) {
        HANDLE user = host::startThread(actInArmDialog, window);
        configResult = g_plugin.Config();
        if (WaitForSingleObject(user, 30000) != WAIT_OBJECT_0) return 6;
        CloseHandle(user);
        host::say("arm_dialog_shown %ld", g_armDialogShown);
    } else {
        SetTimer(window, kActionTimer, 200, nullptr);
        host::DialogWatcher watcher(closeWhenActed, nullptr);
        configResult = g_plugin.Config();
    }
    SetEnvironmentVariableA("KVO_ARM_DIALOGS", nullptr);
    host::say("acted %ld", g_actionDone);
    host::say("action_result %d", static_cast<int>(g_actionResult));
    host::say("action_ms %.0f", g_actionMs);
    host::say("config_returned %d", static_cast<int>(configResult));
    host::say("nested_sink_calls %d", g_nestedSink.count());
    return sessionAfter(armDirectory, action, name);
}

// CALL: connect (Connect(1) to an arm that takes 3 s), reset (Reset of a connected arm that
// takes 3 s) or hung-call (MouseSet while the arm library hangs in it: x64 only, where the
// call ends at the bridge's limit; in the 32-bit plug-in a hung library hangs the call).
int inSlowCall(const char* armDirectory, const char* call, const char* action) {
    SetEnvironmentVariableA("KVO_SCANNER_MESSAGES", "debug");
    bool hung = strcmp(call, "hung-call") == 0;
    if (!hung) SetEnvironmentVariableA("KVO_ARM_CONNECT_MS", "3000");
    HWND window = createHostWindow();
    if (!window) return 6;
    char name[MAX_PATH];
    GetModuleFileNameA(g_plugin.module, name, sizeof name);
    host::setInstallDirectory(armDirectory);
    if (strcmp(call, "connect") != 0 && !connectToArm(armDirectory)) return 4;
    host::Arm arm;
    if (hung) {
        if (!host::loadArm(g_armLibrary, &arm)) return 3;
        arm.setHang("RDS_RemoteMouseFunction", 1);
    }
    g_timerAction = action;
    SetTimer(window, kActionTimer, 1500, nullptr);
    InterlockedExchange(&g_inCall, 1);
    double start = host::nowMs();
    // "throw": the host's exception, thrown by the timer's window procedure, is the host's: it
    // reaches this catch, whether the plug-in let the timer through or it fired afterwards.
    try {
        int32_t result = strcmp(call, "connect") == 0 ? g_plugin.Connect(KVO_CONNECT)
                         : hung                       ? g_plugin.MouseSet(1)
                                                      : g_plugin.Reset();
        host::say("call_returned %d", static_cast<int>(result));
    } catch (const HostError& error) {
        host::say("caught %d", error.code);
    }
    double took = host::nowMs() - start;
    InterlockedExchange(&g_inCall, 0);
    // The virtual arm's settings outlive its bridge: the next one's library does not hang.
    if (hung) arm.setHang("RDS_RemoteMouseFunction", 0);
    // A plug-in that let nothing through: the timer fires now.
    double give = host::nowMs() + 10000;
    try {
        while (!g_actionDone && host::nowMs() < give) pump(5);
    } catch (const HostError& error) {
        host::say("caught_after %d", error.code);
    }
    SetEnvironmentVariableA("KVO_ARM_CONNECT_MS", nullptr);
    host::say("call_ms %.0f", took);
    host::say("acted %ld", g_actionDone);
    host::say("acted_inside %ld", g_actedInside);
    host::say("action_result %d", static_cast<int>(g_actionResult));
    host::say("action_ms %.0f", g_actionMs);
    host::say("nested_sink_calls %d", g_nestedSink.count());
    host::say("thrown %ld", g_thrown);
    host::say("window_enabled %d", IsWindowEnabled(window) ? 1 : 0);
    if (!g_actedInside) return 0;  // the rest is about a call made inside
    return sessionAfter(armDirectory, action, name);
}

// ---- owner ---------------------------------------------------------------------------------

struct OwnerSeen {
    HWND hostWindow;
    const char* caption;  // of the window to inspect
    volatile LONG seen;
    HWND owner;
    BOOL hostEnabled;
};

void inspectOwner(HWND dialog, void* context) {
    OwnerSeen* seen = static_cast<OwnerSeen*>(context);
    char caption[64];
    host::captionOf(dialog, caption, sizeof caption);
    if (strcmp(caption, seen->caption) != 0) return;
    if (!seen->seen) {
        seen->owner = GetWindow(dialog, GW_OWNER);
        seen->hostEnabled = IsWindowEnabled(seen->hostWindow);
        InterlockedExchange(&seen->seen, 1);
    }
    host::pressOk(dialog);
}

bool g_showConfig;
DWORD WINAPI showModal(void*) {
    if (g_showConfig) {
        g_plugin.Config();
    } else {
        g_plugin.Connect(KVO_CONNECT);
    }
    return 0;
}

int owner(const char* armDirectory, const char* from, const char* what) {
    SetEnvironmentVariableA("KVO_SCANNER_MESSAGES", nullptr);
    HWND window = createHostWindow();
    if (!window) return 6;
    host::setInstallDirectory(armDirectory);  // a folder without an arm library
    g_showConfig = strcmp(what, "config") == 0;
    OwnerSeen seen = {window, g_showConfig ? "Cimcore Settings" : "KvoScannerCimcore", 0, nullptr,
                      FALSE};
    host::say("host_active %d", GetActiveWindow() == window ? 1 : 0);
    {
        host::DialogWatcher watcher(inspectOwner, &seen);
        if (strcmp(from, "window") == 0) {
            showModal(nullptr);
        } else {
            // A thread with no window of its own; this one goes on handling its messages.
            HANDLE thread = host::startThread(showModal, nullptr);
            while (MsgWaitForMultipleObjects(1, &thread, FALSE, 10000, QS_ALLINPUT) ==
                   WAIT_OBJECT_0 + 1) {
                pump(0);
            }
            if (WaitForSingleObject(thread, 0) != WAIT_OBJECT_0) return 6;
        }
    }
    if (!seen.seen) return 6;
    host::say("owner %s", seen.owner == window ? "host" : seen.owner ? "other" : "none");
    host::say("host_enabled_during %d", seen.hostEnabled ? 1 : 0);
    host::say("host_enabled_after %d", IsWindowEnabled(window) ? 1 : 0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        host::say("usage: kvo_msvc_gui_host MODE PLUGIN_DLL ARM_DIRECTORY [ARGUMENT...]");
        return 2;
    }
    const char* mode = argv[1];
    const char* armDirectory = argv[3];
    host::armLibraryPath(armDirectory, g_armLibrary);
    if (strcmp(mode, "exit-baseline") == 0 && argc == 5) return exitNow(argv[4]);
    if (!host::loadPlugin(argv[2], &g_plugin)) return 3;
    bool armControlled = strcmp(mode, "send-message") == 0 || strcmp(mode, "exit-in-stop") == 0 ||
                         strcmp(mode, "free-after-start") == 0 ||
                         strcmp(mode, "stop-in-handler") == 0 || strcmp(mode, "arm-dialog") == 0 ||
                         strcmp(mode, "in-config") == 0 || strcmp(mode, "in-arm-dialog") == 0 ||
                         strcmp(mode, "in-connect") == 0 || strcmp(mode, "in-reset") == 0 ||
                         strcmp(mode, "in-hung-call") == 0 || strcmp(mode, "throw-in-stop") == 0;
    if (armControlled && !host::openArmControl(armDirectory)) return 3;
    if (strcmp(mode, "send-message") == 0) return sendMessage(armDirectory);
    if (strcmp(mode, "exit-in-stop") == 0 && argc == 5) return exitInStop(armDirectory, argv[4]);
    if (strcmp(mode, "free-after-start") == 0 && argc == 5) {
        return freeAfterStart(argv[2], armDirectory, argv[4]);
    }
    if (strcmp(mode, "stop-in-handler") == 0) return stopInHandler(armDirectory);
    if (strcmp(mode, "throw-in-stop") == 0) return throwInStop(armDirectory);
    if (strcmp(mode, "arm-dialog") == 0) return armDialogWhileMeasuring(armDirectory);
    if (strcmp(mode, "throw-in-box") == 0) return throwInBox(armDirectory);
    if (strcmp(mode, "in-config") == 0 && argc == 5) return inConfig(armDirectory, argv[4], false);
    if (strcmp(mode, "in-arm-dialog") == 0 && argc == 5) {
        return inConfig(armDirectory, argv[4], true);
    }
    if (strncmp(mode, "in-", 3) == 0 && argc == 5 &&
        (strcmp(mode + 3, "connect") == 0 || strcmp(mode + 3, "reset") == 0 ||
         strcmp(mode + 3, "hung-call") == 0)) {
        return inSlowCall(armDirectory, mode + 3, argv[4]);
    }
    if (strcmp(mode, "owner") == 0 && argc == 6) return owner(armDirectory, argv[4], argv[5]);
    host::say("unknown mode %s", mode);
    return 2;
}
