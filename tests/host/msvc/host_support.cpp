/*
 * Shared support for the MSVC-mode test hosts: report lines, a performance-counter clock, loading
 * the plug-in and arm libraries with their exports resolved by name, the arm's registry value, a
 * recording sink and a dialog-watching thread. loadPlugin and loadArm fill their structs of
 * function pointers through resolve, which reports each missing name. On x64 the arm's calls come
 * from one control library, loaded once and cached in a static that openArmControl,
 * armLibraryLoaded and loadArm share. RecordingSink guards its call list and bad-record count with
 * one critical section, and hands each call to onCall only after leaving it.
 */
#include "tests/host/msvc/host_support.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

namespace host {

void say(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    vprintf(format, arguments);
    va_end(arguments);
    printf("\n");
    fflush(stdout);
}

double nowMs() {
    static LARGE_INTEGER frequency;
    // The frequency is queried only while the cached value is still zero. Example: at 10,000,000
    // counts per second, a counter of 25,000,000 gives 2500 ms.
    if (!frequency.QuadPart) QueryPerformanceFrequency(&frequency);
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    return static_cast<double>(counter.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

namespace {

template <typename Fn>
bool resolve(HMODULE module, Fn& function, const char* name) {
    // GetProcAddress returns a generic FARPROC, so it is cast through void* to the field's exact
    // pointer type.
    function = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    if (!function) say("missing %s", name);
    return function != nullptr;
}

}  // namespace

bool loadPlugin(const char* path, Plugin* p) {
    p->module = LoadLibraryA(path);
    if (!p->module) {
        say("cannot load %s (error %lu)", path, GetLastError());
        return false;
    }
    HMODULE m = p->module;
    // The code uses &= rather than &&, so every resolve runs and each missing name gets its own
    // report line. One miss still makes the result false.
    bool all = true;
    all &= resolve(m, p->ButtonModeAvailable, "ButtonModeAvailable");
    all &= resolve(m, p->ButtonModeGet, "ButtonModeGet");
    all &= resolve(m, p->ButtonModeSet, "ButtonModeSet");
    all &= resolve(m, p->Config, "Config");
    all &= resolve(m, p->Connect, "Connect");
    all &= resolve(m, p->DetectGet, "DetectGet");
    all &= resolve(m, p->DetectSet, "DetectSet");
    all &= resolve(m, p->GetPluginVersion, "GetPluginVersion");
    all &= resolve(m, p->IsConnected, "IsConnected");
    all &= resolve(m, p->MeasureStart, "MeasureStart");
    all &= resolve(m, p->MeasureStop, "MeasureStop");
    all &= resolve(m, p->MouseGet, "MouseGet");
    all &= resolve(m, p->MouseSet, "MouseSet");
    all &= resolve(m, p->Reset, "Reset");
    all &= resolve(m, p->SensorGet, "SensorGet");
    all &= resolve(m, p->SensorGetList, "SensorGetList");
    all &= resolve(m, p->SensorSet, "SensorSet");
    all &= resolve(m, p->SetDiameter, "SetDiameter");
    all &= resolve(m, p->SoundGet, "SoundGet");
    all &= resolve(m, p->SoundSet, "SoundSet");
    return all;
}

bool setInstallDirectory(const char* directory) {
    HKEY key;
    // This opens the key if it exists or creates it, asking only for the right to set values.
    if (RegCreateKeyExA(HKEY_CURRENT_USER, "SOFTWARE\\Romer\\WinRDS\\General", 0, nullptr, 0,
                        KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS) {
        return false;
    }
    LONG result =
        RegSetValueExA(key, "InstallDirectory", 0, REG_SZ, reinterpret_cast<const BYTE*>(directory),
                       static_cast<DWORD>(strlen(directory) + 1));
    RegCloseKey(key);
    return result == ERROR_SUCCESS;
}

void armLibraryPath(const char* directory, char* path) {
    // _snprintf leaves the buffer unterminated when the text fills it, hence the explicit
    // terminator on the next line.
    _snprintf(path, MAX_PATH, "%s\\winrds.dll", directory);
    path[MAX_PATH - 1] = 0;
}

#ifdef _WIN64
namespace {

// kvo_arm_control.dll beside this program, loaded (and pinned by itself) once.
HMODULE armControl() {
    static HMODULE control = nullptr;
    if (control) return control;
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    // GetModuleFileNameA returns MAX_PATH when it truncates, so only a shorter length is trusted
    // to hold a whole path.
    char* slash = length > 0 && length < MAX_PATH ? strrchr(path, '\\') : nullptr;
    // The name written after the slash is 19 characters plus its terminator, and these must fit
    // within MAX_PATH.
    if (!slash || static_cast<size_t>(slash - path) + 20 >= MAX_PATH) {
        say("cannot tell this program's folder");
        return nullptr;
    }
    strcpy(slash + 1, "kvo_arm_control.dll");
    // Only a successful load is cached. After a failure, control stays null and the next call
    // tries again.
    control = LoadLibraryA(path);
    if (!control) say("cannot load %s (error %lu)", path, GetLastError());
    return control;
}

}  // namespace

bool openArmControl(const char* armDirectory) {
    HMODULE control = armControl();
    int (*open)(const char*) = nullptr;
    if (!control || !resolve(control, open, "va_control_open")) return false;
    if (!open(armDirectory)) {
        say("cannot open the virtual arm's control channel");
        return false;
    }
    return true;
}

bool armLibraryLoaded(const char*) {
    HMODULE control = armControl();
    int (*connected)() = nullptr;
    if (!control || !resolve(control, connected, "va_control_connected")) return false;
    // The channel hears of the bridge's end a moment after it: up to 2 s.
    double give = nowMs() + 2000;
    while (connected() && nowMs() < give) Sleep(10);
    return connected() != 0;
}
#else
bool openArmControl(const char*) {
    return true;
}

bool armLibraryLoaded(const char* armLibrary) {
    // GetModuleHandleA only looks up an already loaded module. It neither loads the module nor
    // adds a reference to it.
    return GetModuleHandleA(armLibrary) != nullptr;
}
#endif

bool loadArm(const char* armLibrary, Arm* a) {
#ifdef _WIN64
    (void)armLibrary;
    // On x64 every va_ name is resolved from the cached control library, whatever path was passed.
    a->module = armControl();
    if (!a->module) return false;
#else
    a->module = LoadLibraryA(armLibrary);
    if (!a->module) {
        say("cannot load %s (error %lu)", armLibrary, GetLastError());
        return false;
    }
#endif
    HMODULE m = a->module;
    bool all = true;
    all &= resolve(m, a->reset, "va_reset");
    all &= resolve(m, a->queueSample, "va_queue_sample");
    all &= resolve(m, a->queueEvent, "va_queue_event");
    all &= resolve(m, a->setBlocking, "va_set_blocking");
    all &= resolve(m, a->waitUntilConsumed, "va_wait_until_consumed");
    all &= resolve(m, a->waitsInProgress, "va_waits_in_progress");
    all &= resolve(m, a->samplesDelivered, "va_samples_delivered");
    all &= resolve(m, a->setHang, "va_set_hang");
    return all;
}

// ---- the recording sink ---------------------------------------------------------------------

RecordingSink::RecordingSink() {
    InitializeCriticalSection(&m_lock);
    // The zeroed allocation gives 4096 slots of 48 bytes (196,608 bytes), each starting as an
    // empty string.
    m_calls = static_cast<char(*)[kCallLength]>(
        HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(*m_calls) * kMaxCalls));
}

RecordingSink::~RecordingSink() {
    HeapFree(GetProcessHeap(), 0, m_calls);
    DeleteCriticalSection(&m_lock);
}

void RecordingSink::record(const char* call) {
    EnterCriticalSection(&m_lock);
    if (m_count < kMaxCalls) {
        // At most 47 characters are copied, and the last byte stays zero from the allocation, so
        // every slot is terminated. Calls beyond 4096 are not stored, but onCall still runs for
        // them.
        strncpy(m_calls[m_count], call, kCallLength - 1);
        ++m_count;
    }
    LeaveCriticalSection(&m_lock);
    // onCall runs after the lock is released, so an override that throws or blocks leaves m_lock
    // free.
    onCall(call);
}

void RecordingSink::point(const char* kind, const PointRecord* p) {
    char text[kCallLength];
    if (!p) {
        EnterCriticalSection(&m_lock);
        ++m_badRecords;
        LeaveCriticalSection(&m_lock);
        _snprintf(text, sizeof text, "%s(null)", kind);
    } else {
        EnterCriticalSection(&m_lock);
        // The first non-null record becomes the reference. A record is sane only if it is that
        // same object, its pointers point into its own value arrays, and both reserved fields are
        // zero.
        if (!m_record) m_record = p;
        bool sane = p == m_record && p->position == p->positionValues &&
                    p->direction == p->directionValues && p->reserved08 == 0 && p->reserved0C == 0;
        if (!sane) ++m_badRecords;
        LeaveCriticalSection(&m_lock);
        _snprintf(text, sizeof text, "%s(%g,%g,%g)", kind, p->positionValues[0],
                  p->positionValues[1], p->positionValues[2]);
    }
    // _snprintf leaves the buffer unterminated when the text fills it, hence the explicit
    // terminator here.
    text[kCallLength - 1] = 0;
    record(text);
}

void RecordingSink::Unused() {
    record("slot0");
}
void RecordingSink::ButtonClick() {
    record("BC");
}
void RecordingSink::ButtonPress() {
    record("BP");
}
void RecordingSink::AcquisitionBegin() {
    record("AB");
}
void RecordingSink::StrokePoint(PointRecord* p) {
    point("SP", p);
}
void RecordingSink::StrokeBegin() {
    record("SB");
}
void RecordingSink::StrokeEnd() {
    record("SE");
}
void RecordingSink::TrackPoint(PointRecord* p) {
    point("T", p);
}
void RecordingSink::ButtonDown(int32_t value) {
    char text[16];
    _snprintf(text, sizeof text, "BD%d", static_cast<int>(value));
    text[15] = 0;
    record(text);
}
void RecordingSink::onCall(const char*) {}

int RecordingSink::count() {
    EnterCriticalSection(&m_lock);
    int n = m_count;
    LeaveCriticalSection(&m_lock);
    return n;
}

bool RecordingSink::call(int index, char* text) {
    EnterCriticalSection(&m_lock);
    bool there = index >= 0 && index < m_count;
    // The whole 48-byte slot is copied, terminator included.
    if (there) memcpy(text, m_calls[index], kCallLength);
    LeaveCriticalSection(&m_lock);
    return there;
}

int RecordingSink::badRecords() {
    EnterCriticalSection(&m_lock);
    int n = m_badRecords;
    LeaveCriticalSection(&m_lock);
    return n;
}

void RecordingSink::report() {
    char text[kCallLength];
    // The loop stops at the first index that call() reports past the count.
    for (int i = 0; call(i, text); ++i) say("call %s", text);
}

// ---- threads and windows ---------------------------------------------------------------------

HANDLE startThread(DWORD(WINAPI* function)(void*), void* argument) {
    // The thread starts at once on the default stack size, and its id is not kept.
    return CreateThread(nullptr, 0, function, argument, 0, nullptr);
}

DialogWatcher::DialogWatcher(void (*inspect)(HWND, void*), void* context)
    : m_inspect(inspect), m_context(context) {
    m_thread = startThread(run, this);
}

DialogWatcher::~DialogWatcher() {
    // The thread sees the flag after its current enumeration and a sleep of at most 20 ms. The
    // wait is capped at 5 s, and the handle is closed either way.
    InterlockedExchange(&m_stop, 1);
    if (m_thread) {
        WaitForSingleObject(m_thread, 5000);
        CloseHandle(m_thread);
    }
}

DWORD WINAPI DialogWatcher::run(void* self) {
    DialogWatcher* watcher = static_cast<DialogWatcher*>(self);
    // A compare-exchange of 0 with 0 never changes the flag, so here it serves as an atomic read.
    while (!InterlockedCompareExchange(&watcher->m_stop, 0, 0)) {
        EnumWindows(visit, reinterpret_cast<LPARAM>(watcher));
        Sleep(20);
    }
    return 0;
}

BOOL CALLBACK DialogWatcher::visit(HWND window, LPARAM self) {
    DialogWatcher* watcher = reinterpret_cast<DialogWatcher*>(self);
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    // The 16-character buffer holds "#32770". Longer class names are truncated and never compare
    // equal to it.
    char className[16] = {0};
    GetClassNameA(window, className, sizeof className);
    // "#32770" is the Win32 class of dialog boxes and message boxes. Only this process's visible
    // ones are handed on.
    if (process == GetCurrentProcessId() && strcmp(className, "#32770") == 0 &&
        IsWindowVisible(window)) {
        watcher->m_inspect(window, watcher->m_context);
    }
    // Returning TRUE keeps EnumWindows going through every remaining top-level window.
    return TRUE;
}

void captionOf(HWND window, char* text, int size) {
    // Pre-terminating the buffer leaves an empty string when GetWindowTextA copies nothing.
    text[0] = 0;
    GetWindowTextA(window, text, size);
}

void pressOk(HWND dialog) {
    if (HWND ok = GetDlgItem(dialog, IDOK)) {
        // With a time-out: the dialog's thread may be gone from its loop (an exception left it).
        DWORD_PTR ignored;
        SendMessageTimeoutA(ok, BM_CLICK, 0, 0, SMTO_ABORTIFHUNG, 2000, &ignored);
    } else {
        // With no OK control, WM_COMMAND IDOK is posted, and the call returns without waiting for
        // the dialog's thread.
        PostMessageA(dialog, WM_COMMAND, IDOK, 0);
    }
}

}  // namespace host
