// POSIX implementation of the platform services: real dlopen, pthreads, clock_gettime and
// nanosleep; in-memory stand-ins for the registry, message boxes, debugger output and dialogs.
#include <dirent.h>
#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/posix_hooks.h"

namespace platform {

namespace {

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

// "X.dll" names the platform's "X.so"; a name without extension gets ".so".
std::string libraryFileName(std::string name, bool addMissingExtension) {
    size_t dot = name.rfind('.');
    if (dot != std::string::npos && lower(name.substr(dot)) == ".dll") {
        return name.substr(0, dot) + ".so";
    }
    if (addMissingExtension && dot == std::string::npos) return name + ".so";
    return name;
}

// The entry of `directory` named `name` without regard to case; empty when there is none.
std::string findCaseless(const std::string& directory, const std::string& name) {
    struct stat info;
    std::string exact = directory + "/" + name;
    if (stat(exact.c_str(), &info) == 0) return exact;
    DIR* dir = opendir(directory.c_str());
    if (!dir) return std::string();
    std::string found;
    while (dirent* entry = readdir(dir)) {
        if (strcasecmp(entry->d_name, name.c_str()) == 0) {
            found = directory + "/" + entry->d_name;
            break;
        }
    }
    closedir(dir);
    return found;
}

struct Hooks {
    std::mutex mutex;
    posix::TextHandler messageBox;
    posix::TextHandler debugOutput;
    posix::DialogScript dialogScript;
    posix::TextHandler loadObserver;
    bool dialogsCreatable = true;
    bool currentDirectorySearched = true;
    int bringToTop = 0;
    struct Value {
        std::vector<char> bytes;
        uint32_t type = posix::kRegistryString;
    };
    // key (lower case) -> value name (lower case) -> value
    std::map<std::string, std::map<std::string, Value>> registry;
};

Hooks& hooks() {
    static Hooks* instance = new Hooks;  // never destroyed: used during static termination
    return *instance;
}

std::atomic<ClockSource> g_clockSource{nullptr};
std::atomic<int> g_timerRaises{0};
std::atomic<int> g_forcedThreadEnds{0};

struct HeadlessDialog {
    int result = 0;
    bool ended = false;
};

}  // namespace

struct Thread {
    pthread_t id{};
    ThreadProc proc = nullptr;
    void* argument = nullptr;
    std::atomic<int> references{2};  // the thread itself and the handle
    std::atomic<bool> finished{false};
    std::atomic<uint32_t> exitCode{kStillActive};
};

namespace {

void dropReference(Thread* thread) {
    if (thread->references.fetch_sub(1) == 1) delete thread;
}

// Marks the thread ended on every way out, the unwinding of a forced end included.
struct ThreadEnd {
    Thread* thread;
    uint32_t code = 0;
    ~ThreadEnd() {
        thread->exitCode.store(code);
        thread->finished.store(true);
        dropReference(thread);
    }
};

void* threadMain(void* argument) {
    auto* thread = static_cast<Thread*>(argument);
    ThreadEnd end{thread};
    end.code = thread->proc(thread->argument);
    return nullptr;
}

}  // namespace

bool moduleHasFileName(const void* address, const char* fileName) {
    Dl_info info;
    if (!dladdr(address, &info) || !info.dli_fname) return false;
    const char* path = info.dli_fname;
    const char* base = strrchr(path, '/');
    base = base ? base + 1 : path;
    return strcasecmp(base, libraryFileName(fileName, false).c_str()) == 0;
}

void pinModule(const void* address) {
    Dl_info info;
    if (!dladdr(address, &info) || !info.dli_fname) return;
    // Another reference that marks the object as never to be unloaded; dropping it at once
    // keeps the mark.
    if (void* self = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE)) dlclose(self);
}

LibraryHandle loadLibrary(const char* path) {
    posix::TextHandler observer;
    {
        std::lock_guard<std::mutex> lock(hooks().mutex);
        observer = hooks().loadObserver;
    }
    if (observer) observer(path);
    posix::LibraryFile library = posix::libraryFile(path);
    bool searched;
    {
        std::lock_guard<std::mutex> lock(hooks().mutex);
        searched = hooks().currentDirectorySearched;
    }
    if (library.bareName && !searched) {
        // As a Windows host that took the current directory out of the search: only the
        // dynamic loader's own places.
        return dlopen(libraryFileName(path, true).c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    if (!library.found && !library.bareName) return nullptr;
    return dlopen(library.file.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void* findSymbol(LibraryHandle library, const char* name) {
    return dlsym(library, name);
}

void freeLibrary(LibraryHandle library) {
    dlclose(library);
}

RegistryRead readCurrentUserValue(const char* subKey, const char* name, char* buffer, uint32_t size,
                                  uint32_t* length) {
    Hooks& h = hooks();
    std::lock_guard<std::mutex> lock(h.mutex);
    auto key = h.registry.find(lower(subKey));
    if (key == h.registry.end()) return RegistryRead::KeyMissing;
    auto value = key->second.find(lower(name));
    if (value == key->second.end()) return RegistryRead::ReadFailed;
    const std::vector<char>& bytes = value->second.bytes;
    // Like RegQueryValueExA: a value larger than the buffer is no successful read.
    if (bytes.size() > size) return RegistryRead::ReadFailed;
    // Only strings count; there are no environment variables to expand here.
    if (value->second.type != posix::kRegistryString &&
        value->second.type != posix::kRegistryExpandString) {
        return RegistryRead::ReadFailed;
    }
    if (!bytes.empty()) memcpy(buffer, bytes.data(), bytes.size());
    if (length) *length = static_cast<uint32_t>(bytes.size());
    return RegistryRead::Read;
}

bool existsInCurrentDirectory(const char* name) {
    return !findCaseless(".", libraryFileName(name, false)).empty();
}

namespace {
std::atomic<TextHook> g_debugHook{nullptr};
}  // namespace

void setDebugOutputHook(TextHook hook) {
    g_debugHook.store(hook, std::memory_order_release);
}

void answerSentMessage() {}

void debugOutput(const char* text) {
    if (TextHook hook = g_debugHook.load(std::memory_order_acquire)) {
        hook(text);
        return;
    }
    posix::TextHandler handler;
    {
        std::lock_guard<std::mutex> lock(hooks().mutex);
        handler = hooks().debugOutput;
    }
    if (handler) {
        handler(text);
    } else {
        fprintf(stderr, "[debug] %s", text);
    }
}

void messageBox(const char* text) {
    // An unattended host asks for messages on the debugger output: nobody would close a box.
    const char* mode = getenv(kMessagesVariable);
    if (mode && strcmp(mode, "debug") == 0) {
        debugOutput((std::string(kMessagePrefix) + text + "\n").c_str());
        return;
    }
    posix::TextHandler handler;
    {
        std::lock_guard<std::mutex> lock(hooks().mutex);
        handler = hooks().messageBox;
    }
    if (handler) {
        handler(text);
    } else {
        fprintf(stderr, "[message] %s\n", text);
    }
}

ThreadHandle startThread(ThreadProc proc, void* argument) {
    auto* thread = new Thread;
    thread->proc = proc;
    thread->argument = argument;
    if (pthread_create(&thread->id, nullptr, threadMain, thread) != 0) {
        delete thread;
        return nullptr;
    }
    return thread;
}

bool threadExitCode(ThreadHandle thread, uint32_t* code) {
    if (!thread) return false;
    *code = thread->finished.load() ? thread->exitCode.load() : kStillActive;
    return true;
}

bool forceEndThread(ThreadHandle thread) {
    if (!thread) return false;
    if (!thread->finished.load()) {
        g_forcedThreadEnds.fetch_add(1);
        pthread_cancel(thread->id);
    }
    return true;
}

// A cancellation takes effect only at the thread's next cancellation point.
bool forcedEndIsFinal() {
    return false;
}

void releaseThread(ThreadHandle thread) {
    if (!thread) return;
    if (thread->finished.load()) {
        pthread_join(thread->id, nullptr);
    } else {
        pthread_detach(thread->id);
    }
    dropReference(thread);
}

// The thread procedure has returned (or unwound) into this library, which stays loaded.
bool threadLeftModule(ThreadHandle thread) {
    return !thread || thread->finished.load();
}

// At exit() the other threads still run: the plug-in's teardown stops them as usual.
bool processExiting() {
    return false;
}

bool runGuarded(void (*body)(void* context), void* context) {
    body(context);
    return true;
}

ThreadHandle currentThread() {
    return nullptr;
}

uintptr_t currentThreadId() {
    return static_cast<uintptr_t>(pthread_self());
}

// dlclose from inside a call is no concern of the hosts this build serves (no window messages
// run host code during a call): no hold is taken.
ModuleHold holdModule() {
    return nullptr;
}

void releaseModuleAfterReturn(ModuleHold) {}

void noteHostMessages() {}

void runWithCleanup(void (*body)(void* context), void* context, void (*cleanup)(void* context)) {
    try {
        body(context);
    } catch (...) {
        // A cancellation's forced unwind too: the cleanup runs and the unwinding goes on.
        cleanup(context);
        throw;
    }
}

// No window messages here: a plain pause.
void pauseDeliveringSentMessages(uint32_t milliseconds) {
    sleepMs(milliseconds);
}

void sleepMs(uint32_t milliseconds) {
    timespec delay{static_cast<time_t>(milliseconds / 1000),
                   static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&delay, &delay) == -1 && errno == EINTR) {
    }
}

Timestamp now() {
    ClockSource source = g_clockSource.load(std::memory_order_acquire);
    if (source) return source();
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return Timestamp{static_cast<int64_t>(t.tv_sec), static_cast<uint16_t>(t.tv_nsec / 1000000)};
}

void setClockSource(ClockSource source) {
    g_clockSource.store(source, std::memory_order_release);
}

ThreadSlot::ThreadSlot() {
    pthread_key_t key;
    m_index = pthread_key_create(&key, nullptr) == 0 ? static_cast<unsigned long>(key) + 1 : 0;
}

ThreadSlot::~ThreadSlot() {
    if (m_index) pthread_key_delete(static_cast<pthread_key_t>(m_index - 1));
}

void* ThreadSlot::get() const {
    return m_index ? pthread_getspecific(static_cast<pthread_key_t>(m_index - 1)) : nullptr;
}

void ThreadSlot::set(void* value) {
    if (m_index) pthread_setspecific(static_cast<pthread_key_t>(m_index - 1), value);
}

void raiseTimerResolution() {
    g_timerRaises.fetch_add(1);
}
void restoreTimerResolution() {
    g_timerRaises.fetch_sub(1);
}
int timerResolutionRaises() {
    return g_timerRaises.load();
}

int runModalDialog(int /*templateId*/, DialogEvents& events) {
    posix::DialogScript script;
    {
        std::lock_guard<std::mutex> lock(hooks().mutex);
        if (!hooks().dialogsCreatable) return -1;
        script = hooks().dialogScript;
    }
    HeadlessDialog dialog;
    events.onInitDialog(&dialog);
    if (script) {
        script(&dialog, events);
    } else {
        events.onCommand(&dialog, kIdCancel);
    }
    return dialog.result;
}

void endDialog(WindowHandle window, int result) {
    auto* dialog = static_cast<HeadlessDialog*>(window);
    if (!dialog || dialog->ended) return;
    dialog->ended = true;
    dialog->result = result;
}

void bringWindowToTop(WindowHandle window) {
    if (!window) return;
    std::lock_guard<std::mutex> lock(hooks().mutex);
    ++hooks().bringToTop;
}

namespace posix {

LibraryFile libraryFile(const char* path) {
    std::string text(path);
    for (char& c : text) {
        if (c == '\\') c = '/';
    }
    LibraryFile library;
    size_t slash = text.rfind('/');
    library.bareName = slash == std::string::npos;
    library.directory = library.bareName ? "." : slash == 0 ? "/" : text.substr(0, slash);
    std::string name = libraryFileName(text.substr(library.bareName ? 0 : slash + 1), true);
    library.file = findCaseless(library.directory, name);
    library.found = !library.file.empty();
    if (!library.found) library.file = library.bareName ? name : library.directory + "/" + name;
    return library;
}

void setMessageBoxHandler(TextHandler handler) {
    std::lock_guard<std::mutex> lock(hooks().mutex);
    hooks().messageBox = std::move(handler);
}

void setDebugOutputHandler(TextHandler handler) {
    std::lock_guard<std::mutex> lock(hooks().mutex);
    hooks().debugOutput = std::move(handler);
}

void setDialogScript(DialogScript script) {
    std::lock_guard<std::mutex> lock(hooks().mutex);
    hooks().dialogScript = std::move(script);
}

void setDialogsCreatable(bool creatable) {
    std::lock_guard<std::mutex> lock(hooks().mutex);
    hooks().dialogsCreatable = creatable;
}

int bringToTopCount() {
    std::lock_guard<std::mutex> lock(hooks().mutex);
    return hooks().bringToTop;
}

void registryCreateKey(const char* subKey) {
    std::lock_guard<std::mutex> lock(hooks().mutex);
    hooks().registry[lower(subKey)];
}

void registryDeleteKey(const char* subKey) {
    std::lock_guard<std::mutex> lock(hooks().mutex);
    hooks().registry.erase(lower(subKey));
}

void registrySetValue(const char* subKey, const char* name, const void* data, uint32_t size,
                      uint32_t type) {
    std::lock_guard<std::mutex> lock(hooks().mutex);
    const char* bytes = static_cast<const char*>(data);
    Hooks::Value& value = hooks().registry[lower(subKey)][lower(name)];
    value.bytes.assign(bytes, bytes + size);
    value.type = type;
}

void setCurrentDirectorySearched(bool searched) {
    std::lock_guard<std::mutex> lock(hooks().mutex);
    hooks().currentDirectorySearched = searched;
}

void setLoadObserver(TextHandler observer) {
    std::lock_guard<std::mutex> lock(hooks().mutex);
    hooks().loadObserver = std::move(observer);
}

int forcedThreadEnds() {
    return g_forcedThreadEnds.load();
}

}  // namespace posix

}  // namespace platform
