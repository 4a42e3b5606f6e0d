// Win32 implementation of the platform services.
#include <windows.h>
// windows.h first: mmsystem.h needs its types.

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "platform/platform.h"

namespace platform {

namespace {

std::atomic<ClockSource> g_clockSource{nullptr};
std::atomic<int> g_timerRaises{0};

// winmm's timer-period calls. winmm is loaded from the system folder on first use and kept
// for the rest of the process: Wine's winmm leaves registry handles behind each time it is
// unloaded, which a host that reloads the plug-in would collect. The calls themselves are looked
// up at each use (once per measurement's start and end).
using TimerPeriodCall = UINT(WINAPI*)(UINT);

TimerPeriodCall timerPeriodCall(const char* name) {
    HMODULE winmm = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN, L"winmm.dll", &winmm)) {
        winmm = LoadLibraryExW(L"winmm.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (!winmm) return nullptr;
        HMODULE pinned = nullptr;
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN, L"winmm.dll", &pinned);
    }
    return reinterpret_cast<TimerPeriodCall>(reinterpret_cast<void*>(GetProcAddress(winmm, name)));
}

// Windows 11 no longer honours a process's timer resolution request once its windows are all
// minimized, covered or otherwise invisible, unless the process opts out through its power
// throttling state (SetProcessInformation, ProcessPowerThrottling,
// PROCESS_POWER_THROTTLING_IGNORE_TIMER_RESOLUTION in the control mask, clear in the state
// mask). The measurement opts out while it runs, so its 1 ms pauses do not grow to a 15.6 ms
// tick when the user covers the host's window; the bit is put back as it was found after.
// Declared here: older SDK headers have neither the structure nor the flag.
struct ThrottlingState {
    ULONG version;
    ULONG controlMask;
    ULONG stateMask;
};
constexpr int kProcessPowerThrottling = 4;  // PROCESS_INFORMATION_CLASS
constexpr ULONG kThrottlingVersion = 1;
constexpr ULONG kIgnoreTimerResolution = 0x4;
using ProcessInformationCall = BOOL(WINAPI*)(HANDLE, int, void*, DWORD);

ProcessInformationCall processInformationCall(const char* name) {
    HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    return kernel32 ? reinterpret_cast<ProcessInformationCall>(
                          reinterpret_cast<void*>(GetProcAddress(kernel32, name)))
                    : nullptr;
}

// The process's throttling state as the first raise found it, while the raises hold it changed.
SRWLOCK g_timerLock = SRWLOCK_INIT;
bool g_throttlingChanged = false;
ThrottlingState g_throttlingFound{};

// Keeps the raised resolution honoured whatever the process's windows show. Only where the
// state can be read: a state that cannot be read cannot be restored as found, and the versions
// of Windows that cannot read it predate the rule and honour the raise anyway.
void keepResolutionHonoured() {
    ProcessInformationCall get = processInformationCall("GetProcessInformation");
    ProcessInformationCall set = processInformationCall("SetProcessInformation");
    if (!get || !set) return;
    ThrottlingState found{kThrottlingVersion, 0, 0};
    if (!get(GetCurrentProcess(), kProcessPowerThrottling, &found, sizeof found)) return;
    if ((found.controlMask & kIgnoreTimerResolution) &&
        !(found.stateMask & kIgnoreTimerResolution)) {
        return;  // already honoured: nothing to change, nothing to restore
    }
    ThrottlingState honoured{kThrottlingVersion, found.controlMask | kIgnoreTimerResolution,
                             found.stateMask & ~kIgnoreTimerResolution};
    if (!set(GetCurrentProcess(), kProcessPowerThrottling, &honoured, sizeof honoured)) return;
    g_throttlingFound = found;
    g_throttlingChanged = true;
}

// Puts the timer resolution bit back as it was found, leaving the other bits as they are now:
// the host may have changed its own meanwhile.
void restoreThrottling() {
    if (!g_throttlingChanged) return;
    g_throttlingChanged = false;
    ProcessInformationCall get = processInformationCall("GetProcessInformation");
    ProcessInformationCall set = processInformationCall("SetProcessInformation");
    if (!get || !set) return;
    ThrottlingState now{kThrottlingVersion, 0, 0};
    if (!get(GetCurrentProcess(), kProcessPowerThrottling, &now, sizeof now)) {
        now = g_throttlingFound;
    }
    ThrottlingState restored{kThrottlingVersion,
                             (now.controlMask & ~kIgnoreTimerResolution) |
                                 (g_throttlingFound.controlMask & kIgnoreTimerResolution),
                             (now.stateMask & ~kIgnoreTimerResolution) |
                                 (g_throttlingFound.stateMask & kIgnoreTimerResolution)};
    set(GetCurrentProcess(), kProcessPowerThrottling, &restored, sizeof restored);
}

// The module that holds this code: the plug-in DLL, or the program a test links it into.
HINSTANCE ownInstance() {
    HMODULE module = nullptr;
    GetModuleHandleExA(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        reinterpret_cast<LPCSTR>(&ownInstance), &module);
    return module;
}

// The performance counter: monotonic, unlike _ftime64 and the system time, which jump when
// the clock is set.
Timestamp realNow() {
    // Looked up on each call rather than kept in a function's static: those take a lock of the
    // MinGW runtime's, with the per-thread records Mutex tells of.
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    const int64_t frequency = f.QuadPart;
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    int64_t ticks = counter.QuadPart;
    return Timestamp{ticks / frequency,
                     static_cast<uint16_t>((ticks % frequency) * 1000 / frequency)};
}

// The address range of this module's image: the plug-in DLL, or the program a test links
// this code into. Taken once, while the module loads: threadLeftModule asks while another
// thread is suspended, which may hold the loader's lock.
struct ImageRange {
    uintptr_t base = 0;
    uintptr_t size = 0;
};

ImageRange ownImageRange() {
    ImageRange range;
    range.base = reinterpret_cast<uintptr_t>(ownInstance());
    if (range.base) {
        auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(range.base);
        auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(range.base + dos->e_lfanew);
        range.size = nt->OptionalHeader.SizeOfImage;
    }
    return range;
}

const ImageRange g_ownImage = ownImageRange();

bool insideOwnImage(uintptr_t address) {
    return g_ownImage.base && address >= g_ownImage.base &&
           address - g_ownImage.base < g_ownImage.size;
}

// The window that owns the plug-in's modal windows: the calling thread's active window, so
// that the host's window is disabled while they show, as a modal window's owner should be.
HWND ownerWindow() {
    return GetActiveWindow();
}

#if defined(__i386__)
// A C++ exception thrown by Microsoft's compiler: RaiseException with this code and three
// parameters (magic number, thrown object, throw information).
constexpr DWORD kMsvcCppException = 0xE06D7363;
// ExceptionFlags of the passes that unwind the stack rather than look for a handler.
constexpr DWORD kUnwindingFlags = 0x2 | 0x4;

// One record of the thread's structured exception chain (the list at FS:[0]), followed by
// what the handler needs to come back to runGuarded. The system passes the handler the
// address of the record, which is the address of the whole frame.
struct GuardFrame {
    EXCEPTION_REGISTRATION_RECORD registration;
    void* resume[5];  // __builtin_setjmp buffer
};

EXCEPTION_REGISTRATION_RECORD* chainHead() {
    EXCEPTION_REGISTRATION_RECORD* head;
    asm volatile("movl %%fs:0, %0" : "=r"(head));
    return head;
}

void setChainHead(EXCEPTION_REGISTRATION_RECORD* head) {
    asm volatile("movl %0, %%fs:0" : : "r"(head) : "memory");
}

__attribute__((noinline))
EXCEPTION_DISPOSITION __cdecl guardHandler(EXCEPTION_RECORD* record, void* frame, CONTEXT*, void*) {
    if (record->ExceptionFlags & kUnwindingFlags) return ExceptionContinueSearch;
    if (record->ExceptionCode != kMsvcCppException) return ExceptionContinueSearch;
    // Kept in memory: RtlUnwind is not bound to preserve the callee-saved registers.
    GuardFrame* volatile target = static_cast<GuardFrame*>(frame);
    // Let every handler between the raise and this frame unwind (the thrower's own frames
    // destroy their objects), leaving this frame's record at the head of the chain.
    RtlUnwind(frame, nullptr, record, nullptr);
    __builtin_longjmp(target->resume, 1);
}
#endif

INT_PTR CALLBACK dialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* events = reinterpret_cast<DialogEvents*>(GetWindowLongPtrA(window, DWLP_USER));
    switch (message) {
        case WM_INITDIALOG:
            SetWindowLongPtrA(window, DWLP_USER, lParam);
            reinterpret_cast<DialogEvents*>(lParam)->onInitDialog(window);
            return TRUE;
        case WM_COMMAND:
            if (events && HIWORD(wParam) == BN_CLICKED) {
                events->onCommand(window, LOWORD(wParam));
                return TRUE;
            }
            return FALSE;
        case WM_CLOSE:
            // FALSE hands the message to the default processing, which sends IDCANCEL.
            return events && events->onClose(window) ? TRUE : FALSE;
        default:
            return FALSE;
    }
}

}  // namespace

bool moduleHasFileName(const void* address, const char* fileName) {
    HMODULE module = nullptr;
    if (!GetModuleHandleExA(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            static_cast<LPCSTR>(address), &module)) {
        return false;
    }
    // The longest path the system hands out; a module in a deep folder is still itself. On
    // the heap: a host's thread may have little stack to spare.
    constexpr DWORD kPathLimit = 32768;
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kPathLimit + 1]);
    if (!buffer) return false;
    char* path = buffer.get();
    DWORD length = GetModuleFileNameA(module, path, kPathLimit);
    if (length == 0 || length >= kPathLimit) return false;
    path[length] = 0;
    const char* base = path;
    for (const char* c = path; *c; ++c) {
        if (*c == '\\' || *c == '/') base = c + 1;
    }
    return CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, base, -1, fileName, -1) == CSTR_EQUAL;
}

void pinModule(const void* address) {
    HMODULE module = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       static_cast<LPCSTR>(address), &module);
}

LibraryHandle loadLibrary(const char* path) {
    return LoadLibraryExA(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

void* findSymbol(LibraryHandle library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void freeLibrary(LibraryHandle library) {
    FreeLibrary(static_cast<HMODULE>(library));
}

RegistryRead readCurrentUserValue(const char* subKey, const char* name, char* buffer, uint32_t size,
                                  uint32_t* length) {
    HKEY key = nullptr;
    if (RegOpenKeyA(HKEY_CURRENT_USER, subKey, &key) != ERROR_SUCCESS) {
        return RegistryRead::KeyMissing;
    }
    DWORD type = REG_NONE;
    DWORD stored = size;
    LONG status =
        RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &stored);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || stored > size) return RegistryRead::ReadFailed;
    // Only a string names a folder; bytes or a number read as text would be a made-up path.
    if (type != REG_SZ && type != REG_EXPAND_SZ) return RegistryRead::ReadFailed;
    if (type == REG_EXPAND_SZ) {
        std::string text(buffer, strnlen(buffer, stored));
        char expanded[MAX_PATH * 2];
        DWORD needed = ExpandEnvironmentStringsA(text.c_str(), expanded, sizeof expanded);
        // needed counts the terminating NUL; the text without it must fit.
        if (needed == 0 || needed > sizeof expanded || needed - 1 > size) {
            return RegistryRead::ReadFailed;
        }
        memcpy(buffer, expanded, needed - 1);
        stored = needed - 1;
    }
    if (length) *length = stored;
    return RegistryRead::Read;
}

bool existsInCurrentDirectory(const char* name) {
    return GetFileAttributesA(name) != INVALID_FILE_ATTRIBUTES;
}

std::atomic<TextHook> g_debugHook{nullptr};

void debugOutput(const char* text) {
    if (TextHook hook = g_debugHook.load(std::memory_order_acquire)) {
        hook(text);
        return;
    }
    OutputDebugStringA(text);
}

void setDebugOutputHook(TextHook hook) {
    g_debugHook.store(hook, std::memory_order_release);
}

void messageBox(const char* text) {
    // An unattended host asks for messages on the debugger output: nobody would close a box.
    char mode[16] = {0};
    DWORD length = GetEnvironmentVariableA(kMessagesVariable, mode, sizeof mode);
    if (length > 0 && length < sizeof mode && strcmp(mode, "debug") == 0) {
        // One line, without allocating: nothing here may throw into the host. The texts are
        // at most the arm library's 260 bytes.
        char line[512];
        snprintf(line, sizeof line, "%s%s\n", kMessagePrefix, text);
        OutputDebugStringA(line);
        return;
    }
    noteHostMessages();
    MessageBoxA(ownerWindow(), text, "KvoScannerCimcore", MB_OK);
}

ThreadHandle startThread(ThreadProc proc, void* argument) {
    HANDLE handle = CreateThread(nullptr, 0, reinterpret_cast<LPTHREAD_START_ROUTINE>(proc),
                                 argument, 0, nullptr);
    return reinterpret_cast<ThreadHandle>(handle);
}

bool threadExitCode(ThreadHandle thread, uint32_t* code) {
    DWORD value = 0;
    if (!GetExitCodeThread(reinterpret_cast<HANDLE>(thread), &value)) return false;
    *code = value;
    return true;
}

bool forceEndThread(ThreadHandle thread) {
    return TerminateThread(reinterpret_cast<HANDLE>(thread), 0) != 0;
}

bool forcedEndIsFinal() {
    return true;
}

void releaseThread(ThreadHandle thread) {
    CloseHandle(reinterpret_cast<HANDLE>(thread));
}

bool threadLeftModule(ThreadHandle thread) {
    HANDLE handle = reinterpret_cast<HANDLE>(thread);
    DWORD code = 0;
    if (GetExitCodeThread(handle, &code) && code != STILL_ACTIVE) return true;
    if (SuspendThread(handle) == static_cast<DWORD>(-1)) {
        return GetExitCodeThread(handle, &code) && code != STILL_ACTIVE;
    }
    // GetThreadContext returns only once the suspension has taken effect.
    CONTEXT context;
    memset(&context, 0, sizeof context);
    context.ContextFlags = CONTEXT_CONTROL;
    bool outside = false;
    if (GetThreadContext(handle, &context)) {
#if defined(__i386__)
        outside = !insideOwnImage(context.Eip);
#else
        outside = !insideOwnImage(context.Rip);
#endif
    }
    ResumeThread(handle);
    return outside;
}

bool processExiting() {
    using ShutdownInProgress = BOOLEAN(WINAPI*)();
    const auto inProgress = reinterpret_cast<ShutdownInProgress>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleA("ntdll.dll"), "RtlDllShutdownInProgress")));
    return inProgress && inProgress();
}

ThreadHandle currentThread() {
    HANDLE handle = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &handle,
                         SYNCHRONIZE | THREAD_QUERY_INFORMATION, FALSE, 0)) {
        return nullptr;
    }
    return reinterpret_cast<ThreadHandle>(handle);
}

uintptr_t currentThreadId() {
    return GetCurrentThreadId();
}

namespace {

// A hold on this module for one call of the host's, and what its release waits for.
struct Hold {
    HMODULE module;
    HANDLE caller;                    // the calling thread
    std::atomic<bool> handed{false};  // the caller runs only its way back out from here on
    Hold* next = nullptr;             // in g_holds while the call runs
};

// The holds of calls under way. A caller ended by force inside its call never drops its hold:
// the next call of the plug-in's that may take one drops it.
Mutex g_holdsLock;
Hold* g_holds = nullptr;

void unlistHold(Hold* hold) {
    std::lock_guard<Mutex> lock(g_holdsLock);
    for (Hold** link = &g_holds; *link; link = &(*link)->next) {
        if (*link == hold) {
            *link = hold->next;
            break;
        }
    }
}

// Set on a thread once host code may have run there since its hold was taken.
ThreadSlot g_hostMessages;

DWORD WINAPI releaseHold(void* argument) {
    auto* hold = static_cast<Hold*>(argument);
    // Until the caller has handed the hold over, it may still call out of the module (it is
    // starting this very thread); from then on an instruction outside the module's image is
    // one of the host's, past the call. Polled gently: the caller may be inside another call.
    DWORD pause = 0;
    while (!hold->handed.load(std::memory_order_acquire) ||
           !threadLeftModule(reinterpret_cast<ThreadHandle>(hold->caller))) {
        Sleep(pause);
        if (pause < 20) ++pause;
    }
    HMODULE module = hold->module;
    CloseHandle(hold->caller);
    delete hold;
    // The last reference, when the host freed the module meanwhile: its unload runs here, and
    // this thread ends without returning into the module.
    FreeLibraryAndExitThread(module, 0);
}

}  // namespace

ModuleHold holdModule() {
    // The holds of callers ended by force inside their call go now: the host calling here
    // holds its own reference, so none of theirs is the last.
    Hold* ended = nullptr;
    {
        std::lock_guard<Mutex> lock(g_holdsLock);
        for (Hold** link = &g_holds; *link;) {
            Hold* other = *link;
            if (WaitForSingleObject(other->caller, 0) == WAIT_OBJECT_0) {
                *link = other->next;
                other->next = ended;
                ended = other;
            } else {
                link = &other->next;
            }
        }
    }
    while (ended) {
        Hold* next = ended->next;
        CloseHandle(ended->caller);
        FreeLibrary(ended->module);
        delete ended;
        ended = next;
    }
    if (!IsGUIThread(FALSE)) return nullptr;
    auto* hold = new (std::nothrow) Hold;
    if (!hold) return nullptr;
    hold->module = nullptr;
    hold->caller = nullptr;
    if (!DuplicateHandle(
            GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &hold->caller,
            THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION | SYNCHRONIZE,
            FALSE, 0) ||
        !GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCWSTR>(&releaseHold), &hold->module)) {
        if (hold->caller) CloseHandle(hold->caller);
        delete hold;
        return nullptr;
    }
    g_hostMessages.setNumber(0);
    std::lock_guard<Mutex> lock(g_holdsLock);
    hold->next = g_holds;
    g_holds = hold;
    return hold;
}

void noteHostMessages() {
    g_hostMessages.setNumber(1);
}

void releaseModuleAfterReturn(ModuleHold held) {
    auto* hold = static_cast<Hold*>(held);
    if (!hold) return;
    unlistHold(hold);
    if (!g_hostMessages.number()) {
        // No host code ran on this thread: the host's own reference is still there, and this
        // one goes at once, so that a FreeLibrary right after the call unloads then and there.
        CloseHandle(hold->caller);
        HMODULE module = hold->module;
        delete hold;
        FreeLibrary(module);
        return;
    }
    HANDLE releaser = CreateThread(nullptr, 0, releaseHold, hold, 0, nullptr);
    // Without a thread to drop it, the reference stays: a module kept is safe, one unmapped
    // under this call is not.
    if (!releaser) return;
    CloseHandle(releaser);
    hold->handed.store(true, std::memory_order_release);
}

void sleepMs(uint32_t milliseconds) {
    Sleep(milliseconds);
}

void pauseDeliveringSentMessages(uint32_t milliseconds) {
    // A thread without a message queue has no window another thread could send to; asking
    // for its messages would give it a queue.
    if (!IsGUIThread(FALSE)) {
        Sleep(milliseconds);
        return;
    }
    // The monotonic clock: the system's tick count moves in steps of a timer tick, as long as
    // a whole pause.
    Timestamp start = realNow();
    for (;;) {
        Timestamp t = realNow();
        int64_t elapsed = (t.seconds - start.seconds) * 1000 + t.milliseconds - start.milliseconds;
        if (elapsed >= milliseconds) return;
        DWORD waited = static_cast<DWORD>(elapsed);
        // Wakes for a message sent to this thread; the peek delivers the sent messages and
        // neither removes nor dispatches anything posted.
        MsgWaitForMultipleObjectsEx(0, nullptr, milliseconds - waited, QS_SENDMESSAGE,
                                    MWMO_INPUTAVAILABLE);
        if (HIWORD(GetQueueStatus(QS_SENDMESSAGE)) & QS_SENDMESSAGE) noteHostMessages();
        MSG message;
        PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
    }
}

void answerSentMessage() {
    if (InSendMessage()) ReplyMessage(0);
}

Timestamp now() {
    ClockSource source = g_clockSource.load(std::memory_order_acquire);
    return source ? source() : realNow();
}

void setClockSource(ClockSource source) {
    g_clockSource.store(source, std::memory_order_release);
}

static_assert(sizeof(SRWLOCK) == sizeof(void*), "Mutex holds an SRWLOCK in one pointer");

void Mutex::lock() {
    AcquireSRWLockExclusive(reinterpret_cast<PSRWLOCK>(&m_lock));
}

void Mutex::unlock() {
    ReleaseSRWLockExclusive(reinterpret_cast<PSRWLOCK>(&m_lock));
}

bool Mutex::try_lock() {
    return TryAcquireSRWLockExclusive(reinterpret_cast<PSRWLOCK>(&m_lock)) != 0;
}

ThreadSlot::ThreadSlot() : m_index(TlsAlloc()) {}

ThreadSlot::~ThreadSlot() {
    if (m_index != TLS_OUT_OF_INDEXES) TlsFree(m_index);
}

void* ThreadSlot::get() const {
    if (m_index == TLS_OUT_OF_INDEXES) return nullptr;
    DWORD error = GetLastError();  // TlsGetValue clears it; the host's stays as it was
    void* value = TlsGetValue(m_index);
    SetLastError(error);
    return value;
}

void ThreadSlot::set(void* value) {
    if (m_index != TLS_OUT_OF_INDEXES) TlsSetValue(m_index, value);
}

void raiseTimerResolution() {
    AcquireSRWLockExclusive(&g_timerLock);
    // Honoured first, so the raise is never ignored in between.
    if (g_timerRaises.load() == 0) keepResolutionHonoured();
    if (TimerPeriodCall begin = timerPeriodCall("timeBeginPeriod")) begin(1);
    g_timerRaises.fetch_add(1);
    ReleaseSRWLockExclusive(&g_timerLock);
}

void restoreTimerResolution() {
    AcquireSRWLockExclusive(&g_timerLock);
    if (TimerPeriodCall end = timerPeriodCall("timeEndPeriod")) end(1);
    if (g_timerRaises.fetch_sub(1) == 1) restoreThrottling();
    ReleaseSRWLockExclusive(&g_timerLock);
}

int timerResolutionRaises() {
    return g_timerRaises.load();
}

#if defined(__i386__)
__attribute__((noinline)) bool runGuarded(void (*body)(void* context), void* context) {
    GuardFrame frame;
    frame.registration.Handler = reinterpret_cast<PEXCEPTION_ROUTINE>(guardHandler);
    frame.registration.Next = chainHead();
    if (__builtin_setjmp(frame.resume)) {
        // Back from the handler: the unwinding left this frame's record at the head.
        setChainHead(frame.registration.Next);
        return false;
    }
    setChainHead(&frame.registration);
    body(context);
    setChainHead(frame.registration.Next);
    return true;
}

namespace {

// A record of the chain whose handler runs a cleanup when an unwinding passes it.
struct CleanupFrame {
    EXCEPTION_REGISTRATION_RECORD registration;
    void (*cleanup)(void* context);
    void* context;
};

__attribute__((noinline))
EXCEPTION_DISPOSITION __cdecl cleanupHandler(EXCEPTION_RECORD* record, void* frame, CONTEXT*,
                                             void*) {
    if (record->ExceptionFlags & kUnwindingFlags) {
        auto* own = static_cast<CleanupFrame*>(frame);
        own->cleanup(own->context);
    }
    return ExceptionContinueSearch;
}

}  // namespace

__attribute__((noinline)) void runWithCleanup(void (*body)(void* context), void* context,
                                              void (*cleanup)(void* context)) {
    CleanupFrame frame;
    frame.registration.Handler = reinterpret_cast<PEXCEPTION_ROUTINE>(cleanupHandler);
    frame.registration.Next = chainHead();
    frame.cleanup = cleanup;
    frame.context = context;
    setChainHead(&frame.registration);
    body(context);
    setChainHead(frame.registration.Next);
}
#else
// x86_64 Windows finds handlers through the unwind tables, not a chain of records: the guard
// is a function of its own whose table entry names guardHandler64 as its exception handler.
// GCC's own handler on x86_64 neither catches such an exception in catch (...) nor runs the
// cleanups of its frames when it passes: without this guard it would leave into the host.
extern "C" {
bool kvoGuardedCall(void (*body)(void* context), void* context);
void kvoGuardResume();

EXCEPTION_DISPOSITION guardHandler64(EXCEPTION_RECORD* record, void* frame, CONTEXT*,
                                     DISPATCHER_CONTEXT* dispatch) {
    constexpr DWORD kMsvcCppException = 0xE06D7363;
    if (record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) {
        return ExceptionContinueSearch;
    }
    if (record->ExceptionCode != kMsvcCppException) return ExceptionContinueSearch;
    // Unwind every frame between the raise and the guard (the thrower's destroy their
    // objects), then go on at kvoGuardResume with the guard's frame, which returns false.
    RtlUnwindEx(frame, reinterpret_cast<void*>(&kvoGuardResume), record, nullptr,
                dispatch->ContextRecord, dispatch->HistoryTable);
    return ExceptionContinueSearch;  // not reached
}
}

// kvoGuardedCall(body, context): calls body(context) and returns true; kvoGuardResume, inside
// the same function (and so under the same handler), returns false with the frame as the
// prologue left it.
asm(R"(
    .text
    .p2align 4
    .globl kvoGuardedCall
    .def kvoGuardedCall; .scl 2; .type 32; .endef
    .seh_proc kvoGuardedCall
kvoGuardedCall:
    pushq %rbp
    .seh_pushreg %rbp
    subq $32, %rsp
    .seh_stackalloc 32
    .seh_handler guardHandler64, @except
    .seh_endprologue
    movq %rcx, %rax
    movq %rdx, %rcx
    callq *%rax
    nop
    movl $1, %eax
    addq $32, %rsp
    popq %rbp
    retq
    .globl kvoGuardResume
kvoGuardResume:
    xorl %eax, %eax
    addq $32, %rsp
    popq %rbp
    retq
    .seh_endproc
)");

bool runGuarded(void (*body)(void* context), void* context) {
    return kvoGuardedCall(body, context);
}

// runWithCleanup's frame: a function whose table entry names cleanupHandler64 as the handler
// the system calls when an unwinding passes it. The body's context and the cleanup are kept in
// its frame, above the space the body may use for its arguments.
extern "C" {
void kvoCleanupCall(void (*body)(void* context), void* context, void (*cleanup)(void* context));

EXCEPTION_DISPOSITION cleanupHandler64(EXCEPTION_RECORD* record, void* frame, CONTEXT*,
                                       DISPATCHER_CONTEXT*) {
    if (record->ExceptionFlags & EXCEPTION_UNWINDING) {
        // The establisher frame is the stack pointer as the prologue left it.
        void** kept = reinterpret_cast<void**>(static_cast<char*>(frame) + 32);
        reinterpret_cast<void (*)(void*)>(kept[1])(kept[0]);
    }
    return ExceptionContinueSearch;
}
}

asm(R"(
    .text
    .p2align 4
    .globl kvoCleanupCall
    .def kvoCleanupCall; .scl 2; .type 32; .endef
    .seh_proc kvoCleanupCall
kvoCleanupCall:
    pushq %rbp
    .seh_pushreg %rbp
    subq $48, %rsp
    .seh_stackalloc 48
    .seh_handler cleanupHandler64, @unwind
    .seh_endprologue
    movq %rdx, 32(%rsp)
    movq %r8, 40(%rsp)
    movq %rcx, %rax
    movq %rdx, %rcx
    callq *%rax
    nop
    addq $48, %rsp
    popq %rbp
    retq
    .seh_endproc
)");

void runWithCleanup(void (*body)(void* context), void* context, void (*cleanup)(void* context)) {
    kvoCleanupCall(body, context, cleanup);
}
#endif

int runModalDialog(int templateId, DialogEvents& events) {
    noteHostMessages();
    INT_PTR result = DialogBoxParamA(ownInstance(), MAKEINTRESOURCEA(templateId), ownerWindow(),
                                     dialogProc, reinterpret_cast<LPARAM>(&events));
    return static_cast<int>(result);
}

void endDialog(WindowHandle window, int result) {
    EndDialog(static_cast<HWND>(window), result);
}

void bringWindowToTop(WindowHandle window) {
    BringWindowToTop(static_cast<HWND>(window));
}

}  // namespace platform
