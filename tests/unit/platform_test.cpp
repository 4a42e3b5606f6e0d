// The platform services that concern other compilers' exceptions and threads leaving the
// module: the guard around foreign C++ exceptions, and the test for a thread that has left.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

std::atomic<int> g_spin{1};
std::atomic<bool> g_spinning{false};

// Says that it runs, from this module's code, then stays in it until told to stop.
uint32_t KVO_STDCALL spinInThisModule(void*) {
    g_spinning.store(true);
    while (g_spin.load()) {
    }
    return 0;
}

uint32_t KVO_STDCALL returnAtOnce(void*) {
    return 0;
}

bool waitUntilEnded(platform::ThreadHandle thread) {
    uint32_t code = platform::kStillActive;
    for (int i = 0; i < 5000; ++i) {
        if (platform::threadExitCode(thread, &code) && code != platform::kStillActive) return true;
        platform::sleepMs(1);
    }
    return false;
}

TEST(ThreadLeftModule, RunningHereIsNotLeftEndedIs) {
    g_spin = 1;
    g_spinning = false;
    platform::ThreadHandle spinning = platform::startThread(spinInThisModule, nullptr);
    ASSERT_NE(spinning, nullptr);
    // Until it runs its procedure, a new thread is in the system's start code, outside this
    // module: look only once it has said it runs (a busy machine may start it late).
    for (int i = 0; i < 10000 && !g_spinning.load(); ++i) platform::sleepMs(1);
    if (!g_spinning.load()) g_spin = 0;  // no thread left spinning behind a failure
    ASSERT_TRUE(g_spinning.load()) << "the spinning thread did not start within 10 s";
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(platform::threadLeftModule(spinning));
    g_spin = 0;
    ASSERT_TRUE(waitUntilEnded(spinning));
    EXPECT_TRUE(platform::threadLeftModule(spinning));
    platform::releaseThread(spinning);

    platform::ThreadHandle quick = platform::startThread(returnAtOnce, nullptr);
    ASSERT_TRUE(waitUntilEnded(quick));
    EXPECT_TRUE(platform::threadLeftModule(quick));
    platform::releaseThread(quick);
}

#if defined(_WIN32)
// A thread that runs only system code (its procedure is Sleep itself) has left this module.
// It sleeps for ever, so that however late the look comes the thread is still there to see.
TEST(ThreadLeftModule, ThreadInSystemCodeHasLeft) {
    HANDLE sleeper = CreateThread(
        nullptr, 0,
        reinterpret_cast<LPTHREAD_START_ROUTINE>(
            reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "Sleep"))),
        reinterpret_cast<void*>(static_cast<uintptr_t>(INFINITE)), 0, nullptr);
    ASSERT_NE(sleeper, nullptr);
    Sleep(50);
    auto thread = reinterpret_cast<platform::ThreadHandle>(sleeper);
    EXPECT_TRUE(platform::threadLeftModule(thread));
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(sleeper, &code));
    EXPECT_EQ(code, STILL_ACTIVE);  // looked at, not ended
    TerminateThread(sleeper, 0);
    WaitForSingleObject(sleeper, 5000);
    CloseHandle(sleeper);
}

// The loader's lock held by the thread being looked at: the look suspends that thread, so it
// must make no call that takes the lock meanwhile, or it would wait for ever.
using LockLoader = LONG(NTAPI*)(ULONG flags, ULONG* disposition, ULONG_PTR* cookie);
using UnlockLoader = LONG(NTAPI*)(ULONG flags, ULONG_PTR cookie);
std::atomic<int> g_holdLock{0};
std::atomic<bool> g_lockHeld{false};

uint32_t KVO_STDCALL spinHoldingTheLoaderLock(void*) {
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    auto lock = reinterpret_cast<LockLoader>(
        reinterpret_cast<void*>(GetProcAddress(ntdll, "LdrLockLoaderLock")));
    auto unlock = reinterpret_cast<UnlockLoader>(
        reinterpret_cast<void*>(GetProcAddress(ntdll, "LdrUnlockLoaderLock")));
    ULONG_PTR cookie = 0;
    if (!lock || !unlock || lock(0, nullptr, &cookie) != 0) return 1;
    g_lockHeld.store(true);
    while (g_holdLock.load()) {
    }
    unlock(0, cookie);
    return 0;
}

struct Look {
    std::atomic<bool> running{false};
    std::atomic<platform::ThreadHandle> target{nullptr};
    std::atomic<int> answer{-1};
};

uint32_t KVO_STDCALL lookAtTheHolder(void* argument) {
    auto& look = *static_cast<Look*>(argument);
    look.running.store(true);
    for (int i = 0; i < 5000 && !(g_lockHeld.load() && look.target.load()); ++i) Sleep(1);
    if (!g_lockHeld.load() || !look.target.load()) {
        look.answer.store(-2);
        return 0;
    }
    look.answer.store(platform::threadLeftModule(look.target.load()) ? 1 : 0);
    return 0;
}

TEST(ThreadLeftModule, LooksWithoutTheLoaderLock) {
    g_holdLock = 1;
    g_lockHeld = false;
    // The looking thread runs before the lock is taken: no thread can start while it is held
    // (on a busy machine a thread made first may yet start after the holder has the lock).
    Look look;
    platform::ThreadHandle looker = platform::startThread(lookAtTheHolder, &look);
    ASSERT_NE(looker, nullptr);
    for (int i = 0; i < 5000 && !look.running.load(); ++i) Sleep(1);
    ASSERT_TRUE(look.running.load()) << "the looking thread did not start within 5 s";
    platform::ThreadHandle holder = platform::startThread(spinHoldingTheLoaderLock, nullptr);
    ASSERT_NE(holder, nullptr);
    look.target.store(holder);
    for (int i = 0; i < 8000 && look.answer.load() == -1 && !g_lockHeld.load(); ++i) Sleep(1);
    for (int i = 0; i < 3000 && look.answer.load() == -1; ++i) Sleep(1);
    EXPECT_EQ(look.answer.load(), 0) << "still looking after 3 s: waiting for the loader's lock";
    if (look.answer.load() == -1) {
        // Stuck behind the lock the suspended holder has: end the look, let the holder go.
        platform::forceEndThread(looker);
        ResumeThread(reinterpret_cast<HANDLE>(holder));
    }
    g_holdLock = 0;
    EXPECT_TRUE(waitUntilEnded(looker));
    EXPECT_TRUE(waitUntilEnded(holder));
    platform::releaseThread(looker);
    platform::releaseThread(holder);
}
#endif

// ---- the guard -----------------------------------------------------------------------------

struct GuardRun {
    bool reachedEnd = false;
    void (*raise)() = nullptr;
};

void guardedBody(void* context) {
    auto* run = static_cast<GuardRun*>(context);
    if (run->raise) run->raise();
    run->reachedEnd = true;
}

TEST(Guard, PlainBodyRunsToItsEnd) {
    GuardRun run;
    EXPECT_TRUE(platform::runGuarded(guardedBody, &run));
    EXPECT_TRUE(run.reachedEnd);
}

#if defined(_WIN32) && defined(__i386__)

constexpr DWORD kMsvcCppException = 0xE06D7363;
constexpr DWORD kOtherCode = 0xE0000001;

// What Microsoft's compiler makes of `throw 42;`: the magic number, the object, and the throw
// information (its contents do not matter to anyone who only stops the exception).
void raiseLikeMsvcThrow() {
    static int thrown = 42;
    static const uint32_t throwInfo[4] = {0, 0, 0, 0};
    ULONG_PTR parameters[3] = {0x19930520, reinterpret_cast<ULONG_PTR>(&thrown),
                               reinterpret_cast<ULONG_PTR>(throwInfo)};
    RaiseException(kMsvcCppException, EXCEPTION_NONCONTINUABLE, 3, parameters);
}

void raiseOtherContinuable() {
    RaiseException(kOtherCode, 0, 0, nullptr);
}

void* chainHead() {
    void* head;
    asm volatile("movl %%fs:0, %0" : "=r"(head));
    return head;
}

TEST(Guard, StopsAnMsvcThrowAndRestoresTheChain) {
    void* before = chainHead();
    GuardRun run;
    run.raise = raiseLikeMsvcThrow;
    EXPECT_FALSE(platform::runGuarded(guardedBody, &run));
    EXPECT_FALSE(run.reachedEnd);
    EXPECT_EQ(chainHead(), before);
    // And again, so that a record left behind would show.
    EXPECT_FALSE(platform::runGuarded(guardedBody, &run));
    EXPECT_EQ(chainHead(), before);
}

void nestedBody(void* context) {
    auto* inner = static_cast<GuardRun*>(context);
    bool caught = !platform::runGuarded(guardedBody, inner);
    inner->reachedEnd = caught;  // the outer body goes on after the inner guard stopped it
}

uint32_t KVO_STDCALL guardOnWorker(void* result) {
    GuardRun run;
    run.raise = raiseLikeMsvcThrow;
    static_cast<std::atomic<int>*>(result)->store(platform::runGuarded(guardedBody, &run));
    return 7;
}

TEST(Guard, InnermostGuardStopsItAndOnAWorkerThreadToo) {
    GuardRun inner;
    inner.raise = raiseLikeMsvcThrow;
    EXPECT_TRUE(platform::runGuarded(nestedBody, &inner));
    EXPECT_TRUE(inner.reachedEnd);

    std::atomic<int> result{-1};
    platform::ThreadHandle worker = platform::startThread(guardOnWorker, &result);
    ASSERT_TRUE(waitUntilEnded(worker));
    uint32_t code = 0;
    platform::threadExitCode(worker, &code);
    platform::releaseThread(worker);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(code, 7u);
}

// A record of the test's own, outside the guard: it sees every exception the guard passes on,
// and lets the continuable one continue.
struct OuterRecord {
    EXCEPTION_REGISTRATION_RECORD registration;
    int seen;
};

EXCEPTION_DISPOSITION __cdecl outerHandler(EXCEPTION_RECORD* record, void* frame, CONTEXT*, void*) {
    if (record->ExceptionFlags & 0x6) return ExceptionContinueSearch;
    if (record->ExceptionCode != kOtherCode) return ExceptionContinueSearch;
    ++static_cast<OuterRecord*>(frame)->seen;
    return ExceptionContinueExecution;
}

TEST(Guard, PassesEveryOtherCodeOn) {
    OuterRecord outer;
    outer.seen = 0;
    outer.registration.Handler = reinterpret_cast<PEXCEPTION_ROUTINE>(outerHandler);
    outer.registration.Next = static_cast<EXCEPTION_REGISTRATION_RECORD*>(chainHead());
    asm volatile("movl %0, %%fs:0" : : "r"(&outer.registration) : "memory");

    GuardRun run;
    run.raise = raiseOtherContinuable;
    bool returned = platform::runGuarded(guardedBody, &run);

    asm volatile("movl %0, %%fs:0" : : "r"(outer.registration.Next) : "memory");
    EXPECT_TRUE(returned);
    EXPECT_TRUE(run.reachedEnd);
    EXPECT_EQ(outer.seen, 1);
}

// A frame between the raise and the guard with a handler of its own, as the host's frames
// have when they hold objects to destroy: the guard lets it unwind before it takes over.
struct MiddleRecord {
    EXCEPTION_REGISTRATION_RECORD registration;
    int* unwinds;
};

EXCEPTION_DISPOSITION __cdecl countUnwinds(EXCEPTION_RECORD* record, void* frame, CONTEXT*, void*) {
    if (record->ExceptionFlags & 0x2) ++*static_cast<MiddleRecord*>(frame)->unwinds;
    return ExceptionContinueSearch;
}

void bodyWithAFrameToUnwind(void* unwinds) {
    // On this frame's stack, below the guard's record, as the chain requires.
    MiddleRecord middle;
    middle.unwinds = static_cast<int*>(unwinds);
    middle.registration.Handler = reinterpret_cast<PEXCEPTION_ROUTINE>(countUnwinds);
    middle.registration.Next = static_cast<EXCEPTION_REGISTRATION_RECORD*>(chainHead());
    asm volatile("movl %0, %%fs:0" : : "r"(&middle.registration) : "memory");
    raiseLikeMsvcThrow();
}

TEST(Guard, FramesBetweenRaiseAndGuardUnwind) {
    void* before = chainHead();
    int unwinds = 0;
    EXPECT_FALSE(platform::runGuarded(bodyWithAFrameToUnwind, &unwinds));
    EXPECT_EQ(unwinds, 1);
    EXPECT_EQ(chainHead(), before);
}

#endif

#if defined(_WIN32) && defined(__x86_64__)

constexpr DWORD kMsvcCppException = 0xE06D7363;
constexpr DWORD kOtherCode = 0xE0000001;

// What Microsoft's compiler makes of `throw 42;` on x86_64: the magic number, the object, the
// throw information and the image base its addresses are relative to.
void raiseLikeMsvcThrow() {
    static int thrown = 42;
    static const uint32_t throwInfo[4] = {0, 0, 0, 0};
    ULONG_PTR parameters[4] = {0x19930520, reinterpret_cast<ULONG_PTR>(&thrown),
                               reinterpret_cast<ULONG_PTR>(throwInfo), 0};
    RaiseException(kMsvcCppException, EXCEPTION_NONCONTINUABLE, 4, parameters);
}

void raiseOtherContinuable() {
    RaiseException(kOtherCode, 0, 0, nullptr);
}

struct GuardResult {
    std::atomic<int> returned{-1};
    std::atomic<int> reachedEnd{-1};
    void (*raise)() = nullptr;
};

uint32_t KVO_STDCALL guardOnWorker(void* argument) {
    auto& result = *static_cast<GuardResult*>(argument);
    GuardRun run;
    run.raise = result.raise;
    // Callee-saved registers live across the guard: the unwinding must give them back.
    volatile int64_t kept[4] = {11, 22, 33, 44};
    bool returned = platform::runGuarded(guardedBody, &run);
    result.returned.store(returned && kept[0] + kept[1] + kept[2] + kept[3] == 110 ? 1 : 0);
    result.reachedEnd.store(run.reachedEnd);
    return 7;
}

void runOnWorker(GuardResult& result) {
    platform::ThreadHandle worker = platform::startThread(guardOnWorker, &result);
    ASSERT_TRUE(waitUntilEnded(worker));
    uint32_t code = 0;
    platform::threadExitCode(worker, &code);
    platform::releaseThread(worker);
    EXPECT_EQ(code, 7u);
}

TEST(Guard, StopsAnMsvcThrowHereAndOnAWorkerThread) {
    GuardRun run;
    run.raise = raiseLikeMsvcThrow;
    EXPECT_FALSE(platform::runGuarded(guardedBody, &run));
    EXPECT_FALSE(run.reachedEnd);
    // And again, and nested: the guard's frame is left as its prologue made it.
    EXPECT_FALSE(platform::runGuarded(guardedBody, &run));

    GuardResult result;
    result.raise = raiseLikeMsvcThrow;
    runOnWorker(result);
    EXPECT_EQ(result.returned, 0);
    EXPECT_EQ(result.reachedEnd, 0);
}

// The process's last filter continues the test's own code: an exception the guard let pass
// reaches it.
std::atomic<int> g_otherSeen{0};
LONG WINAPI continueOtherCode(EXCEPTION_POINTERS* pointers) {
    if (pointers->ExceptionRecord->ExceptionCode != kOtherCode) return EXCEPTION_CONTINUE_SEARCH;
    ++g_otherSeen;
    return EXCEPTION_CONTINUE_EXECUTION;
}

TEST(Guard, PassesEveryOtherCodeOn) {
    LPTOP_LEVEL_EXCEPTION_FILTER previous = SetUnhandledExceptionFilter(continueOtherCode);
    GuardResult result;
    result.raise = raiseOtherContinuable;
    runOnWorker(result);
    SetUnhandledExceptionFilter(previous);
    EXPECT_EQ(g_otherSeen, 1);
    EXPECT_EQ(result.returned, 1);
    EXPECT_EQ(result.reachedEnd, 1);
}

#endif

}  // namespace
