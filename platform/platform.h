// The operating-system services the plug-in uses. One implementation per OS: win32.cpp
// calls Win32 directly; posix.cpp mimics the Windows behaviour the code relies on.
#pragma once

#include <cstdint>

#if defined(_WIN32)
#define KVO_STDCALL __stdcall
#else
#define KVO_STDCALL
#endif

#include <exception>
#if !defined(_WIN32)
#include <mutex>
#endif

// First statement of a catch-all handler: lets a forced thread end pass on. On POSIX
// pthread_cancel unwinds the stack as a foreign exception, for which there is no current C++
// exception; it must not be swallowed.
#define KVO_RETHROW_FORCED_UNWIND()           \
    do {                                      \
        if (!std::current_exception()) throw; \
    } while (0)

namespace platform {

// --- modules and libraries ---------------------------------------------------------------
// True when the module (DLL, shared library or program) that holds `address` has this file
// name, compared without regard to case. Another module of that name in the process does not
// count. On POSIX "X.dll" stands for "X.so".
bool moduleHasFileName(const void* address, const char* fileName);
// Keeps the module that holds `address` mapped until the process ends, whatever unloads it:
// for when a thread that may still run its code could not be stopped.
void pinModule(const void* address);

using LibraryHandle = void*;
// Loads a library the way LoadLibraryExA(path, 0, LOAD_WITH_ALTERED_SEARCH_PATH) does; a path
// without extension gets the platform's one. Null when it cannot be loaded.
LibraryHandle loadLibrary(const char* path);
void* findSymbol(LibraryHandle library, const char* name);
void freeLibrary(LibraryHandle library);

// --- registry ----------------------------------------------------------------------------
enum class RegistryRead { KeyMissing, ReadFailed, Read };
// Opens subKey under the current user's key and reads the string value `name` into buffer (at
// most size bytes, as stored: no terminating NUL is added); `length`, when given, receives the
// number of bytes stored. A value that is not a string (REG_SZ, REG_EXPAND_SZ) is a failed
// read; a REG_EXPAND_SZ is handed back with its variables expanded, a failed read when that
// does not fit. The key is closed again before returning.
RegistryRead readCurrentUserValue(const char* subKey, const char* name, char* buffer, uint32_t size,
                                  uint32_t* length = nullptr);

// True when an entry of this name (file or directory, any letter case) is in the current
// directory. On POSIX "X.dll" stands for "X.so".
bool existsInCurrentDirectory(const char* name);

// --- user-visible output -----------------------------------------------------------------
void debugOutput(const char* text);
// Sends the debugger lines of this process to `hook` instead (null: to the debugger again).
using TextHook = void (*)(const char* text);
void setDebugOutputHook(TextHook hook);
// Modal message with one OK button, shown on the calling thread and owned by its active
// window when it has one (that window is disabled meanwhile); returns when it is closed.
// With the environment variable KVO_SCANNER_MESSAGES set to "debug" it is written to the
// debugger output instead, as one line after kMessagePrefix, and returns at once.
void messageBox(const char* text);
constexpr const char* kMessagesVariable = "KVO_SCANNER_MESSAGES";
constexpr const char* kMessagePrefix = "KvoScannerCimcore message: ";

// --- threads and time --------------------------------------------------------------------
// A plain, non-recursive lock with std::mutex's interface (for std::lock_guard). On Windows a
// slim reader/writer lock: the MinGW runtime's std::mutex gives each thread that takes one a
// thread handle and an event, which stay behind in the host when the plug-in is unloaded
// while that thread lives on.
class Mutex {
  public:
    constexpr Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;
#if defined(_WIN32)
    void lock();
    void unlock();
    bool try_lock();

  private:
    void* m_lock = nullptr;  // an SRWLOCK, whose initial state is all zero
#else
    void lock() {
        m_mutex.lock();
    }
    void unlock() {
        m_mutex.unlock();
    }
    bool try_lock() {
        return m_mutex.try_lock();
    }

  private:
    std::mutex m_mutex;
#endif
};

// One pointer-sized value per thread, null until set: thread_local for the plug-in's own
// per-thread state. On Windows a TLS slot, for the reason given at Mutex (the MinGW runtime's
// thread_local works through the same per-thread records).
class ThreadSlot {
  public:
    ThreadSlot();
    ~ThreadSlot();
    ThreadSlot(const ThreadSlot&) = delete;
    ThreadSlot& operator=(const ThreadSlot&) = delete;
    void* get() const;
    void set(void* value);
    // The same for a whole number of up to pointer size.
    uintptr_t number() const { return reinterpret_cast<uintptr_t>(get()); }
    void setNumber(uintptr_t value) { set(reinterpret_cast<void*>(value)); }

  private:
    unsigned long m_index;
};

struct Thread;
using ThreadHandle = Thread*;
using ThreadProc = uint32_t(KVO_STDCALL*)(void* argument);
constexpr uint32_t kStillActive = 259;

// Starts a thread running proc(argument) at once; null when it cannot be created.
ThreadHandle startThread(ThreadProc proc, void* argument);
// The thread's exit code, or kStillActive while it runs. False when the query fails.
bool threadExitCode(ThreadHandle thread, uint32_t* code);
// Ends the thread by force; its exit code becomes 0. False when the system refused.
bool forceEndThread(ThreadHandle thread);
// Releases the handle; a thread still running goes on.
void releaseThread(ThreadHandle thread);
// True when the thread has ended or, on Windows, is stopped at an instruction outside this
// module's image. Only meaningful once the thread has nothing left to run in this module but
// its way out: from outside the image that way leads only to the system's thread exit.
bool threadLeftModule(ThreadHandle thread);
// True while the process is exiting: on Windows the system has then already ended every
// other thread, so there is nothing left to wait for.
bool processExiting();

// The calling thread, as a handle that threadExitCode answers for and releaseThread lets go.
// Null where that cannot be told (POSIX).
ThreadHandle currentThread();
// A number that tells the calling thread from every other thread alive now.
uintptr_t currentThreadId();
// True where a thread that forceEndThread has ended runs none of its code from then on, even
// while its end is still under way (Windows: a terminated thread "has no chance to execute any
// user-mode code"). False where the end waits for the thread (a POSIX cancellation).
bool forcedEndIsFinal();

// --- a host's call -----------------------------------------------------------------------
// While a call of the host's lets the host's messages through (a modal dialog, a message box,
// a wait that delivers what other threads send), the host's window procedure runs inside it
// and may unload this module. A hold is a reference on this module taken as such a call
// begins, so that the module stays mapped while the call is on the stack.
using ModuleHold = void*;
// Takes a hold for the calling thread when it has windows (a thread without any lets no host
// code in). Null when none was taken.
ModuleHold holdModule();
// Drops the hold. When no host code can have run on this thread since it was taken (nothing
// called noteHostMessages), at once. Otherwise once the calling thread has returned out of this
// module, from a thread of its own that ends as it drops it: a FreeLibrary the host made
// meanwhile completes then. The caller runs nothing outside this module after this (no call,
// no allocation) before it returns to the host. A hold that cannot be handed over stays: the
// module then stays mapped.
void releaseModuleAfterReturn(ModuleHold hold);
// Called just before this thread lets the host's messages through (dispatches them, delivers
// a sent one, runs a modal loop): host code may run, and may unload this module.
void noteHostMessages();
// Runs body(context). Should an exception of another compiler's code (the host's, from a
// window procedure the body let run) unwind through it, cleanup(context) runs as it passes:
// the GCC frames in between run none of their own cleanups (see runGuarded). On POSIX every
// exception unwinds normally: cleanup runs and the exception goes on.
void runWithCleanup(void (*body)(void* context), void* context, void (*cleanup)(void* context));

void sleepMs(uint32_t milliseconds);
// Pauses a host's thread for about `milliseconds`. On Windows, messages other threads send to
// this thread's windows meanwhile are delivered (a sink that hands its points to the host's
// window with SendMessage goes on); posted messages stay queued. Not under the loader lock.
void pauseDeliveringSentMessages(uint32_t milliseconds);
// When the calling thread is handling a message another thread sent it (SendMessage), lets
// that sender go on now, as if the handler had returned: a handler that is about to wait for
// the sender must not keep it waiting for itself. Nothing elsewhere.
void answerSentMessage();

// A monotonic clock (it never jumps with the system's time), in seconds and milliseconds from
// an arbitrary start. Every duration is measured with it.
struct Timestamp {
    int64_t seconds;
    uint16_t milliseconds;
};
Timestamp now();

// Replaces the clock behind now() (null restores the real one). For tests and benchmarks.
using ClockSource = Timestamp (*)();
void setClockSource(ClockSource source);

// Asks for 1 ms timer resolution while a measurement runs (Sleep(1) lasts a whole timer tick
// otherwise); every raise is paired with one restore.
void raiseTimerResolution();
void restoreTimerResolution();
// Raises not yet restored, in this module. For tests.
int timerResolutionRaises();

// --- exceptions from other compilers ---------------------------------------------------
// Runs body(context); true when it returned. On Windows (i686 and x86_64), a C++ exception thrown
// by code built with Microsoft's compiler (it raises the structured exception 0xE06D7363) that
// reaches this call is stopped here: the stack is unwound to this frame and false is returned.
// The GCC frames in between run none of their cleanups, so the caller undoes what they held.
// Every other structured exception (access violation, breakpoint, ...) passes untouched. A
// C++ exception thrown by GCC-built code must not leave body: catch it inside. Elsewhere this
// is a plain call that returns true.
bool runGuarded(void (*body)(void* context), void* context);

// --- dialogs -----------------------------------------------------------------------------
using WindowHandle = void*;
constexpr int kIdOk = 1;
constexpr int kIdCancel = 2;

// What a modal dialog tells its owner. Commands are button clicks (BN_CLICKED) and the
// dialog-level OK/Cancel commands (Enter, Escape, the default processing of a close).
class DialogEvents {
  public:
    virtual void onInitDialog(WindowHandle window) = 0;
    virtual void onCommand(WindowHandle window, int id) = 0;
    // The close box or the system menu's Close. Returning false lets the default processing
    // run, which issues the Cancel command.
    virtual bool onClose(WindowHandle window) = 0;

  protected:
    ~DialogEvents() = default;
};

// Runs the dialog of resource templateId modally in the calling thread, with this module's
// own resources, owned by the thread's active window when it has one (disabled meanwhile).
// Returns the value given to endDialog, or -1 when it cannot be created. A WM_QUIT reaching
// the dialog's message loop also ends the run (and stays posted for the host's own loop).
int runModalDialog(int templateId, DialogEvents& events);
void endDialog(WindowHandle window, int result);
void bringWindowToTop(WindowHandle window);

}  // namespace platform
