// The virtual arm's end of its control channel: connects at its first entry point call, applies
// what the controller set before, then serves the controller's calls from a thread of its own.
#include "tools/virtual-arm/arm_channel_server.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "tools/virtual-arm/arm_channel.h"
#include "tools/virtual-arm/trace_replay.h"
#include "tools/virtual-arm/virtual_arm.h"
#include "winrds/rds_records.h"

namespace armchannel::server {

namespace {

std::once_flag g_attached;
std::mutex g_mutex;            // guards g_pipe
std::shared_ptr<Pipe> g_pipe;  // null while not connected

std::shared_ptr<Pipe> currentPipe() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_pipe;
}

void dropPipe(const std::shared_ptr<Pipe>& pipe) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_pipe == pipe) g_pipe.reset();
}

HMODULE ownModule() {
    HMODULE module = nullptr;
    GetModuleHandleExA(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        reinterpret_cast<LPCSTR>(&ownModule), &module);
    return module;
}

// Makes one control call of the arm, as the controller asked; its results go to `out`.
void apply(const Message& call, std::vector<Value>& out) {
    switch (static_cast<Op>(call.integer(0))) {
        case Op::Reset:
            va_reset();
            break;
        case Op::SetVersion:
            va_set_version(call.integer(1), call.integer(2), call.integer(3));
            break;
        case Op::SetConnectResult:
            va_set_connect_result(call.integer(1));
            break;
        case Op::SetResetResult:
            va_set_reset_result(call.integer(1));
            break;
        case Op::SetErrorText:
            va_set_error_text(call.text(1));
            break;
        case Op::SetErrorUnterminated:
            va_set_error_unterminated(call.integer(1));
            break;
        case Op::SetBallDiameter:
            va_set_ball_diameter(call.real(1));
            break;
        case Op::SetProbeData:
            va_set_probe_data(call.integer(1), call.real(2));
            break;
        case Op::QueueSample:
            va_queue_sample(call.real(1), call.real(2), call.real(3), call.real(4), call.real(5),
                            call.real(6), call.integer(7), call.integer(8));
            break;
        case Op::QueueEvent:
            va_queue_event(call.integer(1), call.integer(2));
            break;
        case Op::FireEventAsync:
            va_fire_event_async(call.integer(1), call.integer(2));
            break;
        case Op::SetBlocking:
            va_set_blocking(call.integer(1));
            break;
        case Op::SetHang:
            va_set_hang(call.text(1), call.integer(2));
            break;
        case Op::SetSampleLimit:
            va_set_sample_limit(call.integer(1));
            break;
        case Op::SetRaise:
            va_set_raise(call.text(1));
            break;
        case Op::WaitUntilConsumed:
            out.push_back(Value::of(va_wait_until_consumed(call.integer(1))));
            break;
        case Op::WaitsInProgress:
            out.push_back(Value::of(va_waits_in_progress()));
            break;
        case Op::SamplesDelivered:
            out.push_back(Value::of(va_samples_delivered()));
            break;
        case Op::TraceStatus: {
            int size = call.integer(1);
            std::string text(size > 0 ? static_cast<size_t>(size) : 1, '\0');
            int result = va_trace_status(&text[0], size);
            out.push_back(Value::of(result));
            out.push_back(Value::of(text.c_str()));
            break;
        }
        case Op::TraceServed:
            out.push_back(Value::of(va_trace_served()));
            break;
        case Op::TraceFinished:
            out.push_back(Value::of(va_trace_finished()));
            break;
        case Op::GetVersion: {
            // Through the export, as a host would call it (and logged as such); a variant
            // without it answers 0.
            using GetVersion = void(KVO_STDCALL*)(RdsVersion*);
            auto getVersion = reinterpret_cast<GetVersion>(
                reinterpret_cast<void*>(GetProcAddress(ownModule(), "RDS_GetVersion")));
            if (!getVersion) {
                out.push_back(Value::of(0));
                break;
            }
            RdsVersion version{};
            getVersion(&version);
            out.push_back(Value::of(1));
            out.push_back(Value::of(version.major));
            out.push_back(Value::of(version.minor));
            out.push_back(Value::of(version.build));
            break;
        }
        case Op::Sync:
            break;
    }
}

void answer(Pipe& pipe, const Message& call) {
    Message reply;
    reply.kind = Kind::Reply;
    reply.id = call.id;
    apply(call, reply.values);
    if (call.id != 0) pipe.write(reply);
}

// The controller's calls, until it goes. Calls that wait (for the queue to be consumed, for a
// button callback to return) get a thread each, so that the controller's other threads are
// answered meanwhile.
void serve(std::shared_ptr<Pipe> pipe) {
    Message call;
    while (pipe->read(call)) {
        if (call.kind != Kind::Call) continue;
        auto op = static_cast<Op>(call.integer(0));
        if (op == Op::WaitUntilConsumed || op == Op::FireEventAsync) {
            std::thread([pipe, call] { answer(*pipe, call); }).detach();
        } else {
            answer(*pipe, call);
        }
    }
    dropPipe(pipe);
}

void connect() {
    char name[512];
    DWORD length = GetEnvironmentVariableA(kVariable, name, sizeof name);
    if (length == 0 || length >= sizeof name) return;
    HANDLE handle = INVALID_HANDLE_VALUE;
    DWORD error = 0;
    // The controller has a pipe instance waiting, except for the moment after another arm
    // took one: busy then, for a little while at most.
    for (int attempt = 0; attempt < 50; ++attempt) {
        handle = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED, nullptr);
        if (handle != INVALID_HANDLE_VALUE) break;
        error = GetLastError();
        if (error != ERROR_PIPE_BUSY) break;
        WaitNamedPipeA(name, 100);
    }
    if (handle == INVALID_HANDLE_VALUE) {
        fprintf(stderr, "virtual arm: no controller at %s (error %lu); going on without it\n", name,
                static_cast<unsigned long>(error));
        return;
    }
    auto pipe = std::make_shared<Pipe>(handle);
    char path[MAX_PATH] = "";
    GetModuleFileNameA(ownModule(), path, sizeof path);
    Message hello;
    hello.kind = Kind::Hello;
    hello.values = {Value::of(static_cast<int32_t>(GetCurrentProcessId())), Value::of(path)};
    if (!pipe->write(hello)) return;
    // What the controller set before this arm came, in the order it was set.
    for (Message message;;) {
        if (!pipe->read(message)) return;
        if (message.kind == Kind::Ready) break;
        if (message.kind == Kind::Call) answer(*pipe, message);
    }
    // The serving thread runs in this library: it stays loaded whatever its loader does.
    HMODULE pinned = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCSTR>(&ownModule), &pinned);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_pipe = pipe;
    }
    std::thread(serve, pipe).detach();
}

}  // namespace

void attach() {
    std::call_once(g_attached, connect);
}

bool sendLog(const std::string& line) {
    std::shared_ptr<Pipe> pipe = currentPipe();
    if (!pipe) return false;
    Message message;
    message.kind = Kind::Log;
    message.values = {Value::of(line)};
    if (pipe->write(message)) return true;
    dropPipe(pipe);
    return false;
}

}  // namespace armchannel::server
