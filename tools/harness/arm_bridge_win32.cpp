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

double counterMs(const LARGE_INTEGER& from, const LARGE_INTEGER& to) {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(to.QuadPart - from.QuadPart) * 1000.0 /
           static_cast<double>(frequency.QuadPart);
}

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
        m_launch.close();
        if (m_event) CloseHandle(m_event);
    }

    // Starts it as the plug-in does; false with the reason in `error`, and `answered` false
    // when it started but did not take its pipe ends.
    bool start(const std::string& path, std::string& error, bool& answered) {
        answered = true;
        m_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (!m_event) {
            error = systemError(GetLastError());
            return false;
        }
        // The path as the system's code page spells it, as the harness's other paths.
        int length = MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, nullptr, 0);
        std::wstring widePath(length > 0 ? static_cast<size_t>(length) : 1, L'\0');
        if (length > 0) MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, &widePath[0], length);
        widePath.resize(wcslen(widePath.c_str()));
        std::wstring folder = widePath.substr(0, widePath.find_last_of(L"\\/") + 1);
        switch (bridge::launchBridge(widePath, folder, kAnswerLimitMs, m_launch)) {
            case bridge::LaunchResult::Started:
                return true;
            case bridge::LaunchResult::NoPipe:
                error = "no pipe: " + systemError(m_launch.error);
                return false;
            case bridge::LaunchResult::NotStarted:
                error = systemError(m_launch.error);
                return false;
            case bridge::LaunchResult::Ended:
                answered = false;
                error = "it ended (exit code " + std::to_string(m_launch.exitCode) +
                        ") without an answer";
                return false;
            case bridge::LaunchResult::NoAnswer:
                answered = false;
                error = "it gave no answer within " + std::to_string(kAnswerLimitMs / 1000) + " s";
                return false;
        }
        return false;
    }

    // Sends a request and waits for its reply; false with the reason in `error`.
    bool call(uint32_t function, int32_t argument, bridge::Message& reply, std::string& error) {
        bridge::Message request;
        memset(&request, 0, sizeof request);
        request.kind = bridge::kRequest;
        request.id = ++m_lastId;
        request.function = function;
        request.args[0] = argument;
        if (!bridge::transferOverlapped(m_launch.requests, &request, sizeof request, true, m_event,
                                        m_launch.process, kAnswerLimitMs)) {
            error = "it ended before it took the request";
            return false;
        }
        ULONGLONG deadline = GetTickCount64() + kAnswerLimitMs;
        for (;;) {
            if (!read(reply, deadline, error)) return false;
            if (reply.kind == bridge::kReply && reply.id == request.id) return true;
        }
    }

    // Tells it to quit and waits, bounded; true when it ended of itself.
    bool quit() {
        bridge::Message request;
        memset(&request, 0, sizeof request);
        request.kind = bridge::kRequest;
        request.id = ++m_lastId;
        request.function = bridge::kQuit;
        bridge::transferOverlapped(m_launch.requests, &request, sizeof request, true, m_event,
                                   m_launch.process, 3000);
        if (WaitForSingleObject(m_launch.process, 3000) != WAIT_OBJECT_0) {
            TerminateProcess(m_launch.process, 1);
            WaitForSingleObject(m_launch.process, 3000);
            return false;
        }
        return true;
    }

  private:
    // A whole message, bounded, so that a bridge that says nothing cannot hold the check.
    bool read(bridge::Message& message, ULONGLONG deadline, std::string& error) {
        ULONGLONG now = GetTickCount64();
        DWORD left = now < deadline ? static_cast<DWORD>(deadline - now) : 0;
        if (bridge::transferOverlapped(m_launch.replies, &message, sizeof message, false, m_event,
                                       m_launch.process, left)) {
            return true;
        }
        DWORD code = STILL_ACTIVE;
        GetExitCodeProcess(m_launch.process, &code);
        if (code != STILL_ACTIVE) {
            error = "it ended (exit code " + std::to_string(code) + ") without an answer";
        } else {
            error = "it gave no answer within " + std::to_string(kAnswerLimitMs / 1000) + " s";
        }
        return false;
    }

    bridge::Launch m_launch;
    HANDLE m_event = nullptr;
    uint32_t m_lastId = 0;
};

// The bridge's path in `pluginFolder`, and whether it is a file there.
bool bridgeIn(const std::string& pluginFolder, std::string& path) {
    path = pluginFolder;
    if (!path.empty() && path.back() != '\\' && path.back() != '/') path += '\\';
    path += bridge::kBridgeFileName;
    DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

BridgeAnswer askBridge(const std::string& pluginFolder) {
    BridgeAnswer answer;
    if (!bridgeIn(pluginFolder, answer.bridge)) {
        answer.state = BridgeAnswer::State::Missing;
        return answer;
    }

    Bridge bridge;
    bool answered = true;
    if (!bridge.start(answer.bridge, answer.error, answered)) {
        answer.state = answered ? BridgeAnswer::State::NotStarted : BridgeAnswer::State::NoAnswer;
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

BridgeStartTime timeBridgeStart(const std::string& pluginFolder) {
    BridgeStartTime timing;
    timing.present = bridgeIn(pluginFolder, timing.bridge);
    if (!timing.present) return timing;
    Bridge bridge;
    bool answered = true;
    LARGE_INTEGER begun, done;
    QueryPerformanceCounter(&begun);
    if (!bridge.start(timing.bridge, timing.error, answered)) return timing;
    bridge::Message reply;
    if (!bridge.call(bridge::kHello, bridge::kProtocolVersion, reply, timing.error)) {
        bridge.quit();
        return timing;
    }
    QueryPerformanceCounter(&done);
    timing.answered = true;
    timing.ms = counterMs(begun, done);
    timing.endedCleanly = bridge.quit();
    return timing;
}

}  // namespace harness::arm
