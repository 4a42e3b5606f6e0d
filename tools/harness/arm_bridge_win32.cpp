// askBridge (arm_bridge.h): the bridge started with its two pipes as the plug-in starts it,
// asked to load the arm library and to describe it, then told to quit.
#include <windows.h>

#include <cstring>

#include "bridge/launch.h"
#include "bridge/protocol.h"
#include "tools/harness/arm_bridge.h"

namespace harness::arm {

namespace {

// The bridge under an emulator can take a while to start; an arm library's load, too.
constexpr DWORD kAnswerLimitMs = 15000;

std::string systemError(DWORD code) {
    char text[256] = "";
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                   text, sizeof text, nullptr);
    std::string message = text;
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == ' ' || message.back() == '.')) {
        message.pop_back();
    }
    return "error " + std::to_string(code) + (message.empty() ? "" : ": " + message);
}

class Bridge {
  public:
    ~Bridge() {
        for (HANDLE handle : {m_requests, m_replies, m_process}) {
            if (handle) CloseHandle(handle);
        }
    }

    // Starts it as the plug-in does; false with the reason in `error`.
    bool start(const std::string& path, std::string& error) {
        SECURITY_ATTRIBUTES plain{sizeof plain, nullptr, FALSE};
        HANDLE requestsIn = nullptr, repliesOut = nullptr;
        if (!CreatePipe(&requestsIn, &m_requests, &plain, 65536) ||
            !CreatePipe(&m_replies, &repliesOut, &plain, 65536)) {
            error = "no pipe: " + systemError(GetLastError());
            if (requestsIn) CloseHandle(requestsIn);
            return false;
        }
        SetHandleInformation(requestsIn, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
        SetHandleInformation(repliesOut, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
        // The path as the system's code page spells it, as the harness's other paths.
        int length = MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, nullptr, 0);
        std::wstring widePath(length > 0 ? static_cast<size_t>(length) : 1, L'\0');
        if (length > 0) MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, &widePath[0], length);
        widePath.resize(wcslen(widePath.c_str()));
        DWORD startError = 0;
        m_process = bridge::startBridgeProcess(widePath, requestsIn, repliesOut, startError);
        CloseHandle(requestsIn);
        CloseHandle(repliesOut);
        if (!m_process) {
            error = systemError(startError);
            return false;
        }
        return true;
    }

    // Sends a request and waits for its reply; false with the reason in `error`.
    bool call(uint32_t function, int32_t argument, bridge::Message& reply, std::string& error) {
        bridge::Message request;
        memset(&request, 0, sizeof request);
        request.kind = bridge::kRequest;
        request.id = ++m_lastId;
        request.function = function;
        request.args[0] = argument;
        DWORD written = 0;
        if (!WriteFile(m_requests, &request, sizeof request, &written, nullptr) ||
            written != sizeof request) {
            error = "it ended before it took the request";
            return false;
        }
        ULONGLONG deadline = GetTickCount64() + kAnswerLimitMs;
        for (;;) {
            if (!read(reply, deadline, error)) return false;
            if (reply.kind == bridge::kReply && reply.id == request.id) return true;
        }
    }

    void quit() {
        bridge::Message request;
        memset(&request, 0, sizeof request);
        request.kind = bridge::kRequest;
        request.id = ++m_lastId;
        request.function = bridge::kQuit;
        DWORD written = 0;
        WriteFile(m_requests, &request, sizeof request, &written, nullptr);
        if (WaitForSingleObject(m_process, 3000) != WAIT_OBJECT_0) {
            TerminateProcess(m_process, 1);
            WaitForSingleObject(m_process, 3000);
        }
    }

  private:
    // A whole message, polled for so that a bridge that says nothing cannot hold the check.
    bool read(bridge::Message& message, ULONGLONG deadline, std::string& error) {
        for (;;) {
            DWORD available = 0;
            if (!PeekNamedPipe(m_replies, nullptr, 0, nullptr, &available, nullptr)) {
                DWORD code = 0;
                GetExitCodeProcess(m_process, &code);
                error = "it ended (exit code " + std::to_string(code) + ") without an answer";
                return false;
            }
            if (available >= sizeof message) break;
            if (GetTickCount64() >= deadline) {
                error = "it gave no answer within " + std::to_string(kAnswerLimitMs / 1000) + " s";
                return false;
            }
            Sleep(5);
        }
        DWORD got = 0;
        if (!ReadFile(m_replies, &message, sizeof message, &got, nullptr) ||
            got != sizeof message) {
            error = "its answer broke off";
            return false;
        }
        return true;
    }

    HANDLE m_requests = nullptr, m_replies = nullptr, m_process = nullptr;
    uint32_t m_lastId = 0;
};

}  // namespace

BridgeAnswer askBridge(const std::string& pluginFolder) {
    BridgeAnswer answer;
    answer.bridge = pluginFolder;
    if (!answer.bridge.empty() && answer.bridge.back() != '\\' && answer.bridge.back() != '/') {
        answer.bridge += '\\';
    }
    answer.bridge += bridge::kBridgeFileName;
    DWORD attributes = GetFileAttributesA(answer.bridge.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        answer.state = BridgeAnswer::State::Missing;
        return answer;
    }

    Bridge bridge;
    if (!bridge.start(answer.bridge, answer.error)) {
        answer.state = BridgeAnswer::State::NotStarted;
        return answer;
    }
    bridge::Message reply;
    // The minimum the plug-in asks for.
    if (!bridge.call(bridge::kLoad, 0, reply, answer.error)) {
        answer.state = BridgeAnswer::State::NoAnswer;
        bridge.quit();
        return answer;
    }
    if (reply.status != bridge::kReturned) {
        // The plug-in stops its connect as it stops on any exception from the arm library.
        answer.state = BridgeAnswer::State::Threw;
        bridge.quit();
        return answer;
    }
    answer.state = BridgeAnswer::State::Answered;
    answer.loadResult = reply.args[0];
    answer.entryPoints = reply.entryPoints;
    if (answer.loadResult != 1 && bridge.call(bridge::kDescribe, 0, reply, answer.error) &&
        reply.status == bridge::kReturned && reply.payloadSize > sizeof(RdsVersion)) {
        answer.hasVersion = reply.args[0] == 1;
        memcpy(&answer.version, reply.payload, sizeof answer.version);
        const char* file = reinterpret_cast<const char*>(reply.payload) + sizeof(RdsVersion);
        answer.loadedFile.assign(file, strnlen(file, bridge::kPayloadSize - sizeof(RdsVersion)));
    }
    answer.error.clear();
    bridge.quit();
    return answer;
}

}  // namespace harness::arm
