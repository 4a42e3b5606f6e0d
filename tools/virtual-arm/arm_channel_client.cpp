// The controlling end of the virtual arm's channel (arm_channel_client.h): a named pipe with an
// instance always waiting for the next arm, a thread per connected arm reading its log lines
// and answers, and per folder the settings to hand to arms yet to come.
#include "tools/virtual-arm/arm_channel_client.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "tools/virtual-arm/arm_channel.h"

namespace armchannel {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kLogLimit = 200000;  // lines, as the arm's own log
// How long a call waits for its answer beyond its own time-out, for an arm that neither
// answers nor goes away.
constexpr int kAnswerGraceMs = 60000;

struct Connection {
    std::shared_ptr<Pipe> pipe;
    ArmControl::State* arm = nullptr;
    std::string file;
    bool live = false;  // from the end of its handshake until its end of the pipe goes
};

struct Pending {
    const Connection* connection = nullptr;
    bool done = false;
    bool answered = false;
    std::vector<Value> values;
    ArmControl::State* clearLog = nullptr;  // the log to clear as the answer is read
};

Message call(Op op, std::vector<Value> arguments = {}) {
    Message message;
    message.kind = Kind::Call;
    message.values.push_back(Value::of(static_cast<int32_t>(op)));
    for (Value& argument : arguments) message.values.push_back(std::move(argument));
    return message;
}

// Full path, backslashes, no separator at the end, lower case: one spelling per folder.
std::string normalized(const std::string& directory) {
    char full[MAX_PATH * 2] = "";
    DWORD length = GetFullPathNameA(directory.c_str(), sizeof full, full, nullptr);
    std::string path = length > 0 && length < sizeof full ? std::string(full, length) : directory;
    std::replace(path.begin(), path.end(), '/', '\\');
    while (path.size() > 3 && path.back() == '\\') path.pop_back();
    for (char& c : path) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return path;
}

bool fileIdentity(const std::string& path, BY_HANDLE_FILE_INFORMATION& info) {
    HANDLE handle =
        CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    BOOL ok = GetFileInformationByHandle(handle, &info);
    CloseHandle(handle);
    return ok != FALSE;
}

// The same folder, spelt alike or reached through another name.
bool sameDirectory(const std::string& a, const std::string& b) {
    if (a == b) return true;
    BY_HANDLE_FILE_INFORMATION x, y;
    return fileIdentity(a, x) && fileIdentity(b, y) &&
           x.dwVolumeSerialNumber == y.dwVolumeSerialNumber &&
           x.nFileIndexHigh == y.nFileIndexHigh && x.nFileIndexLow == y.nFileIndexLow;
}

std::string directoryOf(const std::string& file) {
    size_t separator = file.find_last_of("\\/");
    return separator == std::string::npos ? std::string(".") : file.substr(0, separator);
}

}  // namespace

struct ArmControl::State {
    std::string directory;  // normalized
    // Under the channel's control lock: what a newly connected arm is handed, in order.
    struct Entry {
        Message call;
        bool once;        // a script item or a raise: for the first arm that takes it
        std::string key;  // a setting replaces the earlier entry of its key
    };
    std::vector<Entry> journal;
    // Under the channel's state lock.
    std::vector<std::string> log;
    std::vector<std::shared_ptr<Connection>> connections;  // live ones, the newest last
    int instances = 0;
};

namespace {

// How a call reaches the arms connected now, and what it leaves for arms to come.
enum class Route { Each, Newest };
enum class Keep { Nothing, Setting, Once, Clear };

class Channel {
  public:
    static Channel& get() {
        static Channel* channel = new Channel;  // its threads run as long as the process
        return *channel;
    }

    bool open();
    ArmControl::State* armFor(const std::string& directory) {
        std::lock_guard<std::mutex> lock(m_control);
        return armForLocked(normalized(directory));
    }
    // Makes `message` on the arms it is routed to, keeps it for arms to come as asked, and
    // waits for the answers (for `timeoutMs` and a grace period). The newest arm's results go
    // to `results`; false when no arm answered.
    bool invoke(ArmControl::State* arm, const Message& message, Route route, Keep keep,
                const std::string& key = std::string(), bool clearLog = false, int timeoutMs = 0,
                std::vector<Value>* results = nullptr);
    // Waits up to `timeoutMs` for an arm of that folder to be connected.
    bool waitForArm(ArmControl::State* arm, int timeoutMs);
    // The folder whose arm connected last, while one of its arms is connected; else null.
    ArmControl::State* newestConnected() {
        std::lock_guard<std::mutex> state(m_state);
        return m_newest && !m_newest->connections.empty() ? m_newest : nullptr;
    }

    std::mutex m_state;  // logs, connections, answers
    std::condition_variable m_changed;

  private:
    ArmControl::State* armForLocked(const std::string& directory);
    HANDLE createInstance(bool first);
    void listen(HANDLE instance);
    void serve(HANDLE instance);
    uint32_t send(const std::shared_ptr<Connection>& connection, Message message,
                  ArmControl::State* clearLog);
    bool wait(uint32_t id, int timeoutMs, std::vector<Value>* results);

    std::mutex m_open;
    bool m_opened = false;
    std::string m_name;
    // Held while journals change and while calls go out, so that an arm's handshake and the
    // calls made meanwhile reach it in the order they were made.
    std::mutex m_control;
    std::vector<ArmControl::State*> m_arms;
    ArmControl::State* m_newest = nullptr;  // under m_state
    std::map<uint32_t, Pending> m_pending;
    std::atomic<uint32_t> m_nextId{1};
};

bool Channel::open() {
    std::lock_guard<std::mutex> lock(m_open);
    if (m_opened) return true;
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    char name[128];
    snprintf(name, sizeof name, "\\\\.\\pipe\\kvo-virtual-arm-%lu-%llx",
             static_cast<unsigned long>(GetCurrentProcessId()),
             static_cast<unsigned long long>(now.QuadPart));
    m_name = name;
    HANDLE first = createInstance(true);
    if (first == INVALID_HANDLE_VALUE) {
        fprintf(stderr, "virtual arm channel: cannot make the pipe %s (error %lu)\n", name,
                static_cast<unsigned long>(GetLastError()));
        return false;
    }
    SetEnvironmentVariableA(kVariable, m_name.c_str());
    std::thread([this, first] { listen(first); }).detach();
    m_opened = true;
    return true;
}

HANDLE Channel::createInstance(bool first) {
    return CreateNamedPipeA(
        m_name.c_str(),
        PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        PIPE_UNLIMITED_INSTANCES, 1 << 16, 1 << 16, 0, nullptr);
}

// One instance waits for the next arm; each connected one is served by a thread of its own.
void Channel::listen(HANDLE instance) {
    for (;;) {
        HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        OVERLAPPED overlapped = {};
        overlapped.hEvent = event;
        bool connected = ConnectNamedPipe(instance, &overlapped) != FALSE;
        if (!connected) {
            DWORD error = GetLastError(), ignored = 0;
            connected = error == ERROR_PIPE_CONNECTED ||
                        (error == ERROR_IO_PENDING &&
                         GetOverlappedResult(instance, &overlapped, &ignored, TRUE));
        }
        CloseHandle(event);
        if (connected) {
            std::thread([this, instance] { serve(instance); }).detach();
        } else {
            CloseHandle(instance);
        }
        instance = INVALID_HANDLE_VALUE;
        while (instance == INVALID_HANDLE_VALUE) {
            instance = createInstance(false);
            if (instance == INVALID_HANDLE_VALUE) Sleep(100);
        }
    }
}

ArmControl::State* Channel::armForLocked(const std::string& directory) {
    for (ArmControl::State* arm : m_arms) {
        if (sameDirectory(arm->directory, directory)) return arm;
    }
    auto* arm = new ArmControl::State;  // as long as the channel
    arm->directory = directory;
    m_arms.push_back(arm);
    return arm;
}

void Channel::serve(HANDLE instance) {
    auto pipe = std::make_shared<Pipe>(instance);
    Message hello;
    if (!pipe->read(hello) || hello.kind != Kind::Hello) return;
    auto connection = std::make_shared<Connection>();
    connection->pipe = pipe;
    connection->file = hello.text(1) ? hello.text(1) : "";
    {
        // The handshake: everything kept for this folder, then Ready; calls made meanwhile
        // wait for the control lock and come after.
        std::lock_guard<std::mutex> lock(m_control);
        ArmControl::State* arm = armForLocked(normalized(directoryOf(connection->file)));
        connection->arm = arm;
        bool sent = true;
        for (const ArmControl::State::Entry& entry : arm->journal) {
            sent = sent && pipe->write(entry.call);
        }
        if (!sent) return;
        arm->journal.erase(std::remove_if(arm->journal.begin(), arm->journal.end(),
                                          [](const ArmControl::State::Entry& e) { return e.once; }),
                           arm->journal.end());
        // Connected before the arm hears Ready: whatever its first entry point call leads to
        // (a plug-in's Connect returning, say) finds it so. Calls wait for the control lock.
        {
            std::lock_guard<std::mutex> state(m_state);
            connection->live = true;
            arm->connections.push_back(connection);
            ++arm->instances;
            m_newest = arm;
        }
        Message ready;
        ready.kind = Kind::Ready;
        pipe->write(ready);  // should it fail, the reader below finds the arm gone
    }
    m_changed.notify_all();

    for (Message message; pipe->read(message);) {
        std::lock_guard<std::mutex> state(m_state);
        if (message.kind == Kind::Log) {
            std::vector<std::string>& log = connection->arm->log;
            if (log.size() < kLogLimit) log.emplace_back(message.text(0) ? message.text(0) : "");
        } else if (message.kind == Kind::Reply) {
            auto pending = m_pending.find(message.id);
            if (pending != m_pending.end() && !pending->second.done) {
                pending->second.values = std::move(message.values);
                pending->second.done = pending->second.answered = true;
                if (pending->second.clearLog) pending->second.clearLog->log.clear();
                m_changed.notify_all();
            }
        }
    }
    // The arm has gone (its process ended, or it let go of the pipe): its unanswered calls end.
    {
        std::lock_guard<std::mutex> state(m_state);
        connection->live = false;
        std::vector<std::shared_ptr<Connection>>& live = connection->arm->connections;
        live.erase(std::remove(live.begin(), live.end(), connection), live.end());
        for (auto& [id, pending] : m_pending) {
            if (pending.connection == connection.get()) pending.done = true;
        }
    }
    m_changed.notify_all();
}

uint32_t Channel::send(const std::shared_ptr<Connection>& connection, Message message,
                       ArmControl::State* clearLog) {
    uint32_t id = m_nextId.fetch_add(1);
    if (id == 0) id = m_nextId.fetch_add(1);
    {
        std::lock_guard<std::mutex> state(m_state);
        if (!connection->live) return 0;
        Pending& pending = m_pending[id];
        pending.connection = connection.get();
        pending.clearLog = clearLog;
    }
    message.id = id;
    // A write that fails means the arm is going: its reader then ends the call.
    connection->pipe->write(message);
    return id;
}

bool Channel::wait(uint32_t id, int timeoutMs, std::vector<Value>* results) {
    if (id == 0) return false;
    std::unique_lock<std::mutex> state(m_state);
    m_changed.wait_for(state, std::chrono::milliseconds(timeoutMs + kAnswerGraceMs),
                       [&] { return m_pending[id].done; });
    Pending pending = std::move(m_pending[id]);
    m_pending.erase(id);
    if (!pending.done) fprintf(stderr, "virtual arm channel: an arm did not answer in time\n");
    if (results && pending.answered) *results = std::move(pending.values);
    return pending.answered;
}

bool Channel::invoke(ArmControl::State* arm, const Message& message, Route route, Keep keep,
                     const std::string& key, bool clearLog, int timeoutMs,
                     std::vector<Value>* results) {
    std::vector<uint32_t> ids;
    {
        std::lock_guard<std::mutex> lock(m_control);
        std::vector<std::shared_ptr<Connection>> targets;
        {
            std::lock_guard<std::mutex> state(m_state);
            targets = arm->connections;
        }
        if (route == Route::Newest && targets.size() > 1)
            targets.erase(targets.begin(), targets.end() - 1);
        std::vector<ArmControl::State::Entry>& journal = arm->journal;
        auto forget = [&](const std::string& prefix) {
            journal.erase(std::remove_if(journal.begin(), journal.end(),
                                         [&](const ArmControl::State::Entry& e) {
                                             return !e.key.empty() &&
                                                    e.key.compare(0, prefix.size(), prefix) == 0;
                                         }),
                          journal.end());
        };
        switch (keep) {
            case Keep::Nothing:
                break;
            case Keep::Setting:
                forget(key);
                journal.push_back({message, false, key});
                break;
            case Keep::Once:
                if (targets.empty()) {
                    if (!key.empty()) forget(key);
                    journal.push_back({message, true, key});
                }
                break;
            case Keep::Clear:
                journal.clear();
                break;
        }
        for (size_t i = 0; i < targets.size(); ++i) {
            bool last = i + 1 == targets.size();
            ids.push_back(send(targets[i], message, clearLog && last ? arm : nullptr));
        }
    }
    bool answered = false;
    for (size_t i = 0; i < ids.size(); ++i) {
        bool last = i + 1 == ids.size();
        bool ok = wait(ids[i], timeoutMs, last ? results : nullptr);
        if (last) answered = ok;
    }
    if (clearLog && !answered) {
        std::lock_guard<std::mutex> state(m_state);
        arm->log.clear();
    }
    return answered;
}

bool Channel::waitForArm(ArmControl::State* arm, int timeoutMs) {
    std::unique_lock<std::mutex> state(m_state);
    return m_changed.wait_for(state, std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0),
                              [&] { return !arm->connections.empty(); });
}

}  // namespace

bool openChannel() {
    return Channel::get().open();
}

std::shared_ptr<ArmControl> ArmControl::forDirectory(const std::string& directory) {
    Channel& channel = Channel::get();
    channel.open();
    return std::make_shared<ArmControl>(channel.armFor(directory));
}

std::shared_ptr<ArmControl> ArmControl::newestConnected() {
    Channel& channel = Channel::get();
    channel.open();
    ArmControl::State* arm = channel.newestConnected();
    return arm ? std::make_shared<ArmControl>(arm) : nullptr;
}

namespace {

Channel& channel() {
    return Channel::get();
}

// A setting's key in the journal; every key ends with ':', so that none is the beginning of
// another but by design (a hang's key begins with the key of letting all go).
std::string opKey(Op op) {
    return "#" + std::to_string(static_cast<int>(op)) + ":";
}

}  // namespace

void ArmControl::reset() {
    channel().invoke(m_state, call(Op::Reset), Route::Each, Keep::Clear, std::string(), true);
}

void ArmControl::setVersion(int major, int minor, int build) {
    channel().invoke(m_state,
                     call(Op::SetVersion, {Value::of(major), Value::of(minor), Value::of(build)}),
                     Route::Each, Keep::Setting, opKey(Op::SetVersion));
}

void ArmControl::setConnectResult(int result) {
    channel().invoke(m_state, call(Op::SetConnectResult, {Value::of(result)}), Route::Each,
                     Keep::Setting, opKey(Op::SetConnectResult));
}

void ArmControl::setResetResult(int result) {
    channel().invoke(m_state, call(Op::SetResetResult, {Value::of(result)}), Route::Each,
                     Keep::Setting, opKey(Op::SetResetResult));
}

void ArmControl::setErrorText(const char* text) {
    channel().invoke(m_state, call(Op::SetErrorText, {Value::of(text)}), Route::Each, Keep::Setting,
                     opKey(Op::SetErrorText));
}

void ArmControl::setErrorUnterminated(int on) {
    channel().invoke(m_state, call(Op::SetErrorUnterminated, {Value::of(on)}), Route::Each,
                     Keep::Setting, opKey(Op::SetErrorUnterminated));
}

void ArmControl::setBallDiameter(double diameter) {
    channel().invoke(m_state, call(Op::SetBallDiameter, {Value::of(diameter)}), Route::Each,
                     Keep::Setting, opKey(Op::SetBallDiameter));
}

void ArmControl::setProbeData(int result, double diameter) {
    channel().invoke(m_state, call(Op::SetProbeData, {Value::of(result), Value::of(diameter)}),
                     Route::Each, Keep::Setting, opKey(Op::SetProbeData));
}

void ArmControl::queueSample(double x, double y, double z, double i, double j, double k,
                             int button1, int button2) {
    channel().invoke(
        m_state,
        call(Op::QueueSample, {Value::of(x), Value::of(y), Value::of(z), Value::of(i), Value::of(j),
                               Value::of(k), Value::of(button1), Value::of(button2)}),
        Route::Newest, Keep::Once);
}

void ArmControl::queueEvent(int button1, int button2) {
    channel().invoke(m_state, call(Op::QueueEvent, {Value::of(button1), Value::of(button2)}),
                     Route::Newest, Keep::Once);
}

void ArmControl::fireEventAsync(int button1, int button2) {
    // A fresh arm has seen no callback to call: nothing to keep.
    channel().invoke(m_state, call(Op::FireEventAsync, {Value::of(button1), Value::of(button2)}),
                     Route::Newest, Keep::Nothing);
}

void ArmControl::setBlocking(int on) {
    channel().invoke(m_state, call(Op::SetBlocking, {Value::of(on)}), Route::Each, Keep::Setting,
                     opKey(Op::SetBlocking));
}

void ArmControl::setSampleLimit(int count) {
    channel().invoke(m_state, call(Op::SetSampleLimit, {Value::of(count)}), Route::Each,
                     Keep::Setting, opKey(Op::SetSampleLimit));
}

void ArmControl::setRaise(const char* entryPoint) {
    // A later raise replaces one not yet taken, as in the arm.
    channel().invoke(m_state, call(Op::SetRaise, {Value::of(entryPoint)}), Route::Newest,
                     Keep::Once, opKey(Op::SetRaise));
}

void ArmControl::setHang(const char* entryPoint, int on) {
    // Kept per entry point; letting all go replaces every earlier one.
    std::string key = opKey(Op::SetHang);
    if (entryPoint) key += std::string(entryPoint) + ":";
    channel().invoke(m_state, call(Op::SetHang, {Value::of(entryPoint), Value::of(on)}),
                     Route::Each, Keep::Setting, key);
}

int ArmControl::waitUntilConsumed(int timeoutMs) {
    Clock::time_point start = Clock::now();
    if (!channel().waitForArm(m_state, timeoutMs)) return 0;
    auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    int left = std::max(0, timeoutMs - static_cast<int>(waited));
    std::vector<Value> results;
    if (!channel().invoke(m_state, call(Op::WaitUntilConsumed, {Value::of(left)}), Route::Newest,
                          Keep::Nothing, std::string(), false, left, &results)) {
        return 0;
    }
    return results.empty() ? 0 : results[0].i;
}

namespace {

int askNewest(ArmControl::State* arm, Op op, int fallback) {
    std::vector<Value> results;
    if (!channel().invoke(arm, call(op), Route::Newest, Keep::Nothing, std::string(), false, 0,
                          &results) ||
        results.empty()) {
        return fallback;
    }
    return results[0].i;
}

}  // namespace

int ArmControl::waitsInProgress() {
    return askNewest(m_state, Op::WaitsInProgress, 0);
}

int ArmControl::samplesDelivered() {
    return askNewest(m_state, Op::SamplesDelivered, 0);
}

int ArmControl::logText(char* buffer, int size) {
    // Every line an arm logged before now has come in once it has answered this.
    channel().invoke(m_state, call(Op::Sync), Route::Each, Keep::Nothing);
    std::string text;
    {
        std::lock_guard<std::mutex> state(channel().m_state);
        for (const std::string& line : m_state->log) text += line + "\n";
    }
    if (buffer && size > 0) snprintf(buffer, static_cast<size_t>(size), "%s", text.c_str());
    return static_cast<int>(text.size());
}

int ArmControl::logCount() {
    channel().invoke(m_state, call(Op::Sync), Route::Each, Keep::Nothing);
    std::lock_guard<std::mutex> state(channel().m_state);
    return static_cast<int>(m_state->log.size());
}

void ArmControl::logClear() {
    // Cleared as the answer is read: lines logged before it go, later ones stay.
    channel().invoke(m_state, call(Op::Sync), Route::Each, Keep::Nothing, std::string(), true);
}

int ArmControl::traceStatus(char* text, int size) {
    std::vector<Value> results;
    bool answered =
        channel().invoke(m_state, call(Op::TraceStatus, {Value::of(size)}), Route::Newest,
                         Keep::Nothing, std::string(), false, 0, &results);
    if (text && size > 0) {
        const char* reported =
            answered && results.size() > 1 && results[1].type == Value::Type::String
                ? results[1].s.c_str()
                : "";
        snprintf(text, static_cast<size_t>(size), "%s", reported);
    }
    return answered && !results.empty() ? results[0].i : 0;
}

int ArmControl::traceServed() {
    return askNewest(m_state, Op::TraceServed, 0);
}

int ArmControl::traceFinished() {
    return askNewest(m_state, Op::TraceFinished, 0);
}

bool ArmControl::version(int& major, int& minor, int& build) {
    std::vector<Value> results;
    if (!channel().invoke(m_state, call(Op::GetVersion), Route::Newest, Keep::Nothing,
                          std::string(), false, 0, &results) ||
        results.size() < 4 || results[0].i != 1) {
        return false;
    }
    major = results[1].i;
    minor = results[2].i;
    build = results[3].i;
    return true;
}

std::string ArmControl::libraryFile() {
    std::lock_guard<std::mutex> state(channel().m_state);
    return m_state->connections.empty() ? std::string() : m_state->connections.back()->file;
}

int ArmControl::instances() {
    std::lock_guard<std::mutex> state(channel().m_state);
    return m_state->instances;
}

bool ArmControl::connected() {
    std::lock_guard<std::mutex> state(channel().m_state);
    return !m_state->connections.empty();
}

}  // namespace armchannel
