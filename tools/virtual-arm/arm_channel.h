// The virtual arm's control channel (Windows): lets a process drive a virtual arm that another
// process loaded. A 64-bit test or host cannot load the 32-bit arm library that its plug-in
// reaches through a bridge process, so it opens a named pipe, names it in the environment
// variable KVO_VIRTUAL_ARM_CHANNEL (which the processes it starts inherit), and the virtual arm,
// loaded in such a process, connects to it and takes its control calls from there.
//
// The talk on the pipe is a sequence of messages, each a 32-bit length (of what follows) and a
// body: the kind, a call number, then tagged values (int32, double, string or no string), all
// little-endian:
//   arm -> controller: Hello(process id, the arm library's file), Log(one line of the call
//                      log), Reply(call number, results)
//   controller -> arm: Call(call number, operation, arguments), Ready (the calls made before
//                      the arm came have all been sent)
// Call number 0 asks for no reply. Both sides use overlapped I/O, so that one thread may write
// while another waits in a read on the same pipe.
#pragma once

#include <windows.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace armchannel {

constexpr const char* kVariable = "KVO_VIRTUAL_ARM_CHANNEL";
// A message larger than this is a broken peer, not a message.
constexpr uint32_t kMessageLimit = 1u << 20;

enum class Kind : uint32_t { Hello = 1, Call, Ready, Log, Reply };

// One operation per control call of virtual_arm.h and trace_replay.h, plus the arm library's
// RDS_GetVersion (the harness reports the version) and Sync (answers once every line the arm
// logged before it has been sent).
enum class Op : int32_t {
    Reset = 1,
    SetVersion,
    SetConnectResult,
    SetResetResult,
    SetErrorText,
    SetErrorUnterminated,
    SetBallDiameter,
    SetProbeData,
    QueueSample,
    QueueEvent,
    FireEventAsync,
    SetBlocking,
    SetHang,
    SetSampleLimit,
    SetRaise,
    WaitUntilConsumed,
    WaitsInProgress,
    SamplesDelivered,
    TraceStatus,
    TraceServed,
    TraceFinished,
    GetVersion,
    Sync,
};

struct Value {
    enum class Type : uint8_t { Int = 'i', Double = 'd', String = 's', NoString = 'n' };
    Type type = Type::Int;
    int32_t i = 0;
    double d = 0;
    std::string s;

    static Value of(int32_t v);
    static Value of(double v);
    static Value of(const char* v);  // null: no string
    static Value of(const std::string& v) { return of(v.c_str()); }
};

struct Message {
    Kind kind = Kind::Call;
    uint32_t id = 0;
    std::vector<Value> values;

    // The value at `index` as that type, or the fallback when it is missing or of another type.
    int32_t integer(size_t index, int32_t fallback = 0) const;
    double real(size_t index, double fallback = 0) const;
    // Null for no string (or a missing value).
    const char* text(size_t index) const;
};

std::string encode(const Message& message);
bool decode(const std::string& bytes, Message& message);

// One end of the pipe, opened for overlapped I/O. Reads come from one thread; writes from any,
// one whole message at a time.
class Pipe {
  public:
    explicit Pipe(HANDLE handle) : m_handle(handle) {}
    ~Pipe();
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    HANDLE handle() const { return m_handle; }

    // False once the other end has gone (or the bytes make no message).
    bool read(Message& message);
    bool write(const Message& message);

  private:
    bool transfer(bool reading, char* data, DWORD size);
    HANDLE m_handle;
    std::mutex m_writeMutex;
};

}  // namespace armchannel
