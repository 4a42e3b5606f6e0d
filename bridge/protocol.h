// What the 64-bit plug-in and kvo-arm-bridge.exe (the 32-bit program that holds the arm
// library for it) say to each other over their private pipes. Both sides include it: the bridge
// program (bridge/server/) and the x64 plug-in's stub. Every message has the same size and
// layout on both sides; records travel by value as the arm library lays them out (32-bit
// pointers), the pointers themselves never: the bridge puts its own callback in the record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "winrds/rds_entry_points.h"
#include "winrds/rds_records.h"

namespace bridge {

// Message kinds.
enum : uint32_t {
    kRequest = 1,  // plug-in -> bridge: call `function`
    kReply = 2,    // bridge -> plug-in: the answer to request `id`
    kEvent = 3,    // bridge -> plug-in: the arm library called the button callback
    // bridge -> plug-in: while request `id` runs, a window of the arm library's came up
    // (function kDialogShown) or went (kDialogClosed); args[0] the bridge's process id.
    kNotice = 4,
};

// What the two sides must agree on: a bridge of another version of the plug-in is refused.
constexpr int32_t kProtocolVersion = 5;

enum : uint32_t {
    kDialogShown = 1,
    kDialogClosed = 2,
};

// The entry points by number, in their resolution order.
enum EntryPoint : uint32_t {
#define KVO_RDS_INDEX(name, result, params) k##name,
    KVO_RDS_ENTRY_POINTS(KVO_RDS_INDEX)
#undef KVO_RDS_INDEX
        kEntryPointCount
};

// The two waits for a sample: they run for as long as the arm takes to deliver one.
inline bool isWait(uint32_t function) {
    return function == kRDS_WaitAndRecordOnProbeFunction ||
           function == kRDS_WaitAndRecordOnProbeFunctionEx;
}

// Functions beyond the entry points (which are numbered in their resolution order, 0..25).
enum : uint32_t {
    kLoad = 100,          // LoadWinRds(a): result, and which entry points the library has
    kCheckVersion = 101,  // CheckWinRdsVersion(a)
    kQuit = 102,          // leave the arm disconnected, unload it, exit
    // For a diagnosis (kvo-harness --check), never in a session: the loaded library's
    // RDS_GetVersion record (args[0] 1 when it has that name) and its file. Payload: the
    // 40-byte version record, then the file's path, NUL-terminated (cut to fit).
    kDescribe = 103,
    // The first request of every bridge: args[0] the plug-in's protocol version. Reply:
    // args[0] the bridge's protocol version, args[1] its process id.
    kHello = 104,
    // One-way (no reply): a piece of the host's current directory, UTF-16, for the next kLoad.
    // args[0] the piece's offset in bytes, args[1] 1 on the last piece.
    kDirectory = 105,
    // One-way: args[0] 1 raises the bridge's timer resolution to 1 ms (a measurement runs),
    // 0 restores it.
    kTimerResolution = 106,
    // One-way: args[0] the handle, in the bridge's process, of the plug-in's AnswerBoard (a
    // file mapping), args[1] that of the board's bell (an auto-reset event); the bridge maps
    // the one, keeps the other, and closes the mapping's handle.
    kAnswerBoard = 107,
};

// Reply to kLoad, args[1]: which of the stub's progress lines the load reached (the plug-in
// writes them in its own process, where a debugger attached to the host sees them).
enum : int32_t {
    kWroteFoundPath = 1,
    kWroteLoaded = 2,
};

// How a call went.
enum : uint32_t {
    kReturned = 0,
    kThrew = 1,  // the arm library raised an exception; the bridge stopped it
};

// The 200-byte probe sample as the 32-bit arm library lays it out.
struct SampleImage {
    int32_t field00;
    uint8_t reserved04[68];
    int32_t field48;
    int32_t field4C;
    uint32_t buttonCallback;
    uint32_t context;
    uint16_t button2State;
    uint16_t button1State;
    uint8_t reserved5C[4];
    double position[3];
    uint8_t reserved78[48];
    double direction[3];
    uint8_t reservedC0[8];
};
static_assert(sizeof(SampleImage) == 200, "SampleImage size");
static_assert(offsetof(SampleImage, position) == 0x60, "SampleImage.position");
static_assert(offsetof(SampleImage, direction) == 0xA8, "SampleImage.direction");

constexpr size_t kPayloadSize = 272;  // the largest record: the Ex sample

struct Message {
    uint32_t kind;
    uint32_t id;        // the request's number; an event carries the wait it happened in (0: none)
    uint32_t function;  // entry point index or one of the functions above
    uint32_t status;    // reply: kReturned or kThrew; request: 1 when the sample has a callback
    int32_t args[3];    // request: the arguments; reply: args[0] the result, args[1] a bit set
    uint32_t window;    // request: a window handle argument (they fit in 32 bits)
    double value;       // reply: a double result
    uint32_t payloadSize;
    // Reply to kLoad: bit i set when entry point i was found. Request of a wait for a sample:
    // the slot of the AnswerBoard the answer goes to as well (1..kAnswerSlots; 0: none).
    uint32_t entryPoints;
    uint8_t payload[kPayloadSize];
};
static_assert(sizeof(Message) == 320, "Message size is the same in both programs");

// Memory the plug-in shares with its bridge, where a wait for a sample goes and comes back
// with no pipe on its way. On a busy machine every round trip through the system and every
// hand-off between threads is a wait for the processor that may last milliseconds, and a pipe's
// message costs several in the 32-bit bridge under its emulator; this costs one each way, or
// none:
// - the plug-in puts the wait's request in a free slot (`request`, then `asked`) and rings the
//   board's bell; the bridge's board thread, woken, serves it. Only one request at a time is on
//   the board, so a wait the arm holds up holds up no other call (the rest go by the pipe), and
//   only while the bridge says it serves the board (`serving`);
// - the bridge puts the answer to a wait in the slot its request named, whichever way the
//   request came, and the plug-in's waiting thread takes it there once its pause is over, with
//   no hand-off from the plug-in's reader thread;
// - the answer goes over the pipe as well only when the waiting thread has said it blocks for it
//   (`waiting`): that wakes it.
// A slot is the plug-in's to give to another wait once it has the answer, from the board or
// the pipe; the bridge writes each slot once per request.
constexpr uint32_t kAnswerSlots = 8;

struct AnswerSlot {
    // The id of the request whose answer `reply` holds, written last (0: none yet).
    volatile int32_t ready;
    // How many button events the bridge sent for that request before its answer: the answer is
    // the plug-in's to take once it has had them all.
    volatile int32_t events;
    // The id of the request the plug-in's thread blocks for: set, the bridge sends the answer
    // over the pipe too. Each side writes its word, then reads the other's.
    volatile int32_t waiting;
    // The id of the request the plug-in put in `request`, written after it (0: none).
    volatile int32_t asked;
    Message reply;
    Message request;
    // replyCheck(reply) of the answer in `reply`, written after it and before `ready`: the
    // plug-in takes an answer only when it is whole.
    volatile int32_t check;
    uint32_t reserved;
};
static_assert(sizeof(AnswerSlot) == 664, "AnswerSlot size is the same in both programs");
static_assert(offsetof(AnswerSlot, reply) == 16, "AnswerSlot.reply");
static_assert(offsetof(AnswerSlot, request) == 336, "AnswerSlot.request");
static_assert(offsetof(AnswerSlot, check) == 656, "AnswerSlot.check");

struct AnswerBoard {
    // 1 once the bridge's board thread runs: from then on a request may come on the board.
    volatile int32_t serving;
    // The bridge's heartbeat: a thread of its own that never enters the arm library adds one
    // every kBeatMs once the board is mapped (0: it does not beat, and is not watched).
    volatile int32_t beat;
    AnswerSlot slots[kAnswerSlots];
};
static_assert(offsetof(AnswerBoard, beat) == 4, "AnswerBoard.beat");

constexpr uint32_t kBeatMs = 100;
// The first four bytes the bridge writes on the answers' pipe, before any message: it holds
// both its pipe ends (bridge/server/pipe_ends.h), and the plug-in's start is complete.
constexpr uint32_t kReadyWord = 0x4B564252;  // "RBVK" in memory
// The exit code the plug-in ends its bridge with: a bridge that ended with any other (its own
// exit, a crash, another process's TerminateProcess) is named as having ended by itself.
constexpr uint32_t kEndedByPlugin = 0x4B56;

// A check word over an answer and the id it is for (FNV-1a): one that was read while it was
// being written, or that belongs to another request, does not match.
inline int32_t replyCheck(const Message& reply) {
    uint32_t hash = 2166136261u;
    const auto* bytes = reinterpret_cast<const unsigned char*>(&reply);
    for (size_t i = 0; i < sizeof reply; ++i) {
        hash ^= bytes[i];
        hash *= 16777619u;
    }
    return static_cast<int32_t>(hash | 1u);  // never 0
}
static_assert(offsetof(AnswerBoard, slots) == 8, "AnswerBoard.slots");

#ifdef _WIN32
// A word of the board as the system's interlocked calls take it (a LONG, 32 bits on Windows):
// each side reads and writes the board's words only through them, with a full barrier.
inline volatile long* word(volatile int32_t& field) {
    return reinterpret_cast<volatile long*>(&field);
}
#endif

// Copies between a sample of this program and the arm library's image. The pointer fields
// stay: each side has its own.
inline void toImage(const ProbeSample& sample, SampleImage& image) {
    image.field00 = sample.field00;
    memcpy(image.reserved04, sample.reserved04, sizeof image.reserved04);
    image.field48 = sample.field48;
    image.field4C = sample.field4C;
    image.buttonCallback = 0;
    image.context = 0;
    image.button2State = sample.button2State;
    image.button1State = sample.button1State;
    memcpy(image.reserved5C, sample.reserved5C, sizeof image.reserved5C);
    memcpy(image.position, sample.position, sizeof image.position);
    memcpy(image.reserved78, sample.reserved78, sizeof image.reserved78);
    memcpy(image.direction, sample.direction, sizeof image.direction);
    memcpy(image.reservedC0, sample.reservedC0, sizeof image.reservedC0);
}

inline void fromImage(const SampleImage& image, ProbeSample& sample) {
    sample.field00 = image.field00;
    memcpy(sample.reserved04, image.reserved04, sizeof image.reserved04);
    sample.field48 = image.field48;
    sample.field4C = image.field4C;
    sample.button2State = image.button2State;
    sample.button1State = image.button1State;
    memcpy(sample.reserved5C, image.reserved5C, sizeof image.reserved5C);
    memcpy(sample.position, image.position, sizeof image.position);
    memcpy(sample.reserved78, image.reserved78, sizeof image.reserved78);
    memcpy(sample.direction, image.direction, sizeof image.direction);
    memcpy(sample.reservedC0, image.reservedC0, sizeof image.reservedC0);
}

// The program's file name, looked for in the 64-bit plug-in's own folder.
constexpr const char* kBridgeFileName = "kvo-arm-bridge.exe";
constexpr const wchar_t* kBridgeFileNameW = L"kvo-arm-bridge.exe";

// The message a fault of the bridge itself shows (a missing bridge, one that does not start or
// answer, or goes): it names the bridge and its folder, and what to do. `what` says what
// happened, e.g. "is missing".
// `refusedAtStart`: the system would not start the bridge, or it did not answer at its start,
// which is what application control and antivirus programs do to a program they refuse or hold:
// the text names them.
inline std::string faultText(const std::string& folder, const std::string& what,
                             bool refusedAtStart = false) {
    return std::string("The scanner plug-in cannot reach the arm: its arm bridge ") +
           kBridgeFileName + " in " + folder + " " + what + "." +
           (refusedAtStart ? " Application control (AppLocker, Windows Defender Application "
                             "Control, Smart App Control) or an antivirus program may have "
                             "refused or held it: install the plug-in under Program Files, with "
                             "its files signed."
                           : "") +
           " Reinstall the scanner plug-in (" + kBridgeFileName +
           " belongs beside KvoScannerCimcore.dll).";
}

// The message a bridge lost during a session shows, when the host next resets or connects:
// `what` says what happened, e.g. "stopped answering".
inline std::string lostText(const std::string& folder, const std::string& what) {
    return std::string("The scanner plug-in lost its arm bridge ") + kBridgeFileName + " in " +
           folder + ": it " + what + ". Connect again to start a new one.";
}

}  // namespace bridge
