// kvo-harness: a host for scanner plug-ins. It loads a plug-in with the real loader, connects
// the arm, runs one measurement with its own MeasureSink, and reports every sink call as JSON
// lines, a summary and optionally an SVG drawing. Usage and exit codes: options.cpp.
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tools/harness/arm_access.h"
#include "tools/harness/check.h"
#include "tools/harness/faults.h"
#include "tools/harness/host_os.h"
#include "tools/harness/machine_check.h"
#include "tools/harness/options.h"
#include "tools/harness/output_file.h"
#include "tools/harness/plugin_api.h"
#include "tools/harness/recording_sink.h"
#include "tools/harness/session_inputs.h"
#include "tools/harness/session_log.h"
#include "tools/harness/session_records.h"
#include "tools/harness/svg_writer.h"
#include "tools/harness/text_format.h"

namespace harness {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPollInterval = std::chrono::milliseconds(10);
constexpr auto kStatusInterval = std::chrono::milliseconds(200);
constexpr size_t kListedStrokes = 20;

volatile std::sig_atomic_t g_interrupted = 0;
extern "C" void onInterrupt(int) {
    g_interrupted = 1;
}

// Unloads the plug-in when the run ends, whichever way.
struct LoadedLibrary {
    void* handle = nullptr;
    ~LoadedLibrary() {
        if (handle) host::freeLibrary(handle);
    }
};

// Disconnects the arm when the run ends after a connection.
struct Connection {
    const PluginApi* api = nullptr;
    ~Connection() {
        if (api) api->Connect(0);
    }
};

// One line on stderr. Paths and values in it come from the user, the file system or the
// plug-in: their control characters are shown escaped, so that none can forge a line.
void report(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    int length = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::vector<char> text(length > 0 ? static_cast<size_t>(length) + 1 : 1, '\0');
    if (length > 0) vsnprintf(text.data(), text.size(), format, args);
    fprintf(stderr, "kvo-harness: %s\n", shownText(text.data()).c_str());
}

int fail(int code, const char* format, ...) {
    va_list args;
    va_start(args, format);
    report(format, args);
    va_end(args);
    return code;
}

void note(const Options& options, const char* format, ...) {
    if (!options.verbose) return;
    va_list args;
    va_start(args, format);
    report(format, args);
    va_end(args);
}

void printPluginMessages(host::PluginMessages& messages) {
    for (const std::string& text : messages.texts()) {
        fprintf(stderr, "  the plug-in said: %s\n", shownText(text).c_str());
    }
}

std::string fileName(const std::string& path) {
    size_t separator = path.find_last_of("/\\");
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

// What SensorGet reported before the measurement.
struct Probe {
    int32_t sensor = 0;
    double radius = 0;
    int32_t third = 0;
};

// The optional control calls of the virtual arm that tell about its trace replay.
struct TraceControl {
    std::function<int(char*, int)> status;
    std::function<int()> served;
    std::function<int()> finished;
    int samples = 0;  // of the loaded trace; 0 without one
    std::string path;
};

class StatusLine {
  public:
    explicit StatusLine(bool enabled) : enabled_(enabled) {}
    void show(double seconds, const SessionLog& log, const TraceControl& trace) {
        if (!enabled_) return;
        char text[160];
        int length = snprintf(
            text, sizeof text, "  %.1f s  points %lld  tracked %lld  strokes %zu  buttons %lld",
            seconds, static_cast<long long>(log.points()),
            static_cast<long long>(log.count(EventKind::TrackPoint)), log.strokes().size(),
            static_cast<long long>(log.count(EventKind::ButtonDown) +
                                   log.count(EventKind::ButtonClick) +
                                   log.count(EventKind::ButtonPress)));
        if (trace.samples > 0 && trace.served && length > 0 &&
            static_cast<size_t>(length) < sizeof text) {
            snprintf(text + length, sizeof text - length, "  trace %d/%d", trace.served(),
                     trace.samples);
        }
        fprintf(stderr, "\r%-79s", text);
        fflush(stderr);
        shown_ = true;
    }
    void clear() {
        if (!shown_) return;
        fprintf(stderr, "\r%79s\r", "");
        fflush(stderr);
    }

  private:
    bool enabled_;
    bool shown_ = false;
};

long long ll(int64_t value) {
    return static_cast<long long>(value);
}

// The summary on stdout. "samples" are what the arm served (rows of a trace), "points" what
// reached the sink (TrackPoint and StrokePoint calls).
void printSummary(const std::string& pluginPath, const std::string& armDir,
                  const TraceControl& trace, const PluginApi& api, const Probe& probe,
                  double seconds, const char* stopReason, const SessionLog& log) {
    printf("kvo-harness summary\n");
    printf("  plug-in:         %s\n", shownText(pluginPath).c_str());
    printf("  arm library:     %s\n",
           armDir.empty() ? "as InstallDirectory names it" : shownText(armDir).c_str());
    if (trace.samples > 0) {
        printf("  trace:           %s (%d samples, %d served)\n", shownText(trace.path).c_str(),
               trace.samples, trace.served ? trace.served() : 0);
    }
    printf("  settings:        button mode %d, detection %d, mouse %d, sound %s\n",
           api.ButtonModeGet(), api.DetectGet(), api.MouseGet(), api.SoundGet() ? "on" : "off");
    printf("  probe:           sensor %d, ball radius %g\n", probe.sensor, probe.radius);
    printf("  duration:        %.3f s (stopped: %s)\n", seconds, stopReason);
    printf("  points:          %lld\n", ll(log.points()));
    printf("  tracked points:  %lld\n", ll(log.count(EventKind::TrackPoint)));
    printf("  strokes:         %zu\n", log.strokes().size());
    const std::vector<Stroke>& strokes = log.strokes();
    for (size_t s = 0; s < strokes.size() && s < kListedStrokes; ++s) {
        std::string label = "stroke " + std::to_string(s + 1) + ":";
        printf("    %-15s%lld %s\n", label.c_str(), ll(strokes[s].pointCount),
               strokes[s].pointCount == 1 ? "point" : "points");
    }
    if (strokes.size() > kListedStrokes) {
        printf("    and %zu more strokes\n", strokes.size() - kListedStrokes);
    }
    if (log.strokeOpen())
        printf("    the last stroke was still open when the measurement stopped\n");
    printf("  button events:   %lld (down %lld, click %lld, press %lld)\n",
           ll(log.count(EventKind::ButtonDown) + log.count(EventKind::ButtonClick) +
              log.count(EventKind::ButtonPress)),
           ll(log.count(EventKind::ButtonDown)), ll(log.count(EventKind::ButtonClick)),
           ll(log.count(EventKind::ButtonPress)));
    printf("  sink calls:      %lld (AcquisitionBegin %lld)\n", ll(log.events()),
           ll(log.count(EventKind::AcquisitionBegin)));
}

// What the session runs with, for its first JSON line.
SessionStart describeSession(const std::string& pluginPath, const PluginApi& api,
                             const Probe& probe, ArmAccess* arm, const TraceControl& trace,
                             const Options& options) {
    SessionStart start;
    start.pluginPath = pluginPath;
    // GetPluginVersion takes its two arguments by value and gives nothing back: the version
    // is the one in the file's version block, where there is one.
    start.pluginVersion = host::fileVersion(pluginPath);
    start.buttonMode = api.ButtonModeGet();
    start.detect = api.DetectGet();
    start.mouse = api.MouseGet();
    start.sound = api.SoundGet();
    start.sensor = probe.sensor;
    start.radius = probe.radius;
    start.third = probe.third;
    if (arm) {
        start.armPath = arm->path();
        int major = 0, minor = 0, build = 0;
        if (arm->version(major, minor, build)) start.armVersion = ArmVersion{major, minor, build};
    }
    if (trace.samples > 0) {
        start.tracePath = trace.path;
        start.traceSamples = trace.samples;
    }
    start.unit = options.unit;
    return start;
}

int run(const Options& options) {
    std::string pluginPath = host::absolutePath(host::pluginFile(options.plugin));
    std::string armDir =
        options.armDir.empty() ? std::string() : host::absolutePath(options.armDir);

    // Point the plug-in at the arm library, for this run only. First of all: the arm library
    // that the check below protects is the one the plug-in will load from there.
    std::unique_ptr<host::InstallDirectory> installDirectory;
    if (!armDir.empty()) {
        std::string error;
        installDirectory = host::InstallDirectory::set(armDir, error);
        if (!installDirectory) {
            return fail(kExitArm, "cannot point InstallDirectory at %s: %s", armDir.c_str(),
                        error.c_str());
        }
    }

    // Before anything is opened: no output may be an input or the other output.
    SessionInputs inputs = sessionInputs(pluginPath);
    std::string clash = findClash({{"--jsonl", options.jsonl}, {"--svg", options.svg}},
                                  inputs.files, inputs.recordingFolders);
    if (!clash.empty()) return fail(kExitUsage, "%s", clash.c_str());

    // The outputs' temporary files now: a typo in a path should not cost a whole session. The
    // targets are replaced only when the run succeeds.
    OutputFile jsonl, svg;
    for (auto [output, path] : {std::pair<OutputFile*, const std::string*>{&jsonl, &options.jsonl},
                                {&svg, &options.svg}}) {
        std::string error;
        if (!path->empty() && !output->open(*path, error)) {
            return fail(kExitOutput, "cannot write %s: %s", path->c_str(), error.c_str());
        }
    }
    host::showDebugOutput(options.verbose);
    if (!armDir.empty()) note(options, "InstallDirectory = %s", armDir.c_str());

    // Load the plug-in and resolve its exports by name.
    bool renamed = pluginPath != host::absolutePath(options.plugin);
    switch (host::pathKind(pluginPath)) {
        case host::PathKind::File:
            break;
        case host::PathKind::Missing:
            return fail(kExitPlugin, "cannot load the plug-in %s: no such file%s",
                        pluginPath.c_str(),
                        renamed ? " (a .dll name stands for the .so beside it)" : "");
        case host::PathKind::Directory:
            return fail(kExitPlugin, "cannot load the plug-in %s: it is a directory",
                        pluginPath.c_str());
        case host::PathKind::Other:
            return fail(kExitPlugin, "cannot load the plug-in %s: not a regular file",
                        pluginPath.c_str());
    }
    LoadedLibrary plugin;
    std::string error;
    plugin.handle = host::loadLibrary(pluginPath, error);
    if (!plugin.handle) {
        return fail(kExitPlugin, "cannot load the plug-in %s: %s", pluginPath.c_str(),
                    error.c_str());
    }
    PluginApi api;
    std::string missing;
    if (!resolvePluginApi(host::findSymbol, plugin.handle, api, missing)) {
        return fail(kExitPlugin, "%s is not a scanner plug-in: it lacks the exports %s",
                    pluginPath.c_str(), missing.c_str());
    }
    if (api.ButtonModeAvailable() == kInactiveButtonModes) {
        return fail(kExitPlugin, "the plug-in %s is inactive: its file must be named %s, not %s",
                    pluginPath.c_str(), host::kPluginFileName, fileName(pluginPath).c_str());
    }
    note(options, "loaded %s", pluginPath.c_str());

    // The virtual arm's faults, set before the plug-in connects to it.
    std::unique_ptr<FaultInjection> faults;
    if (options.faults.any()) {
        int faultExit = kExitArm;
        std::string faultError;
        faults = FaultInjection::apply(options.faults, faultExit, faultError);
        if (!faults) return fail(faultExit, "%s", faultError.c_str());
        note(options, "arm faults: %s", options.faults.describe().c_str());
    }

    // Connect. The plug-in reports a failure in a message box; the watcher collects its text.
    std::unique_ptr<host::PluginMessages> messages =
        host::PluginMessages::watch(!options.keepMessages);
    if (options.sound) api.SoundSet(*options.sound);  // read by the connection itself
    ArmAccess::prepare();
    note(options, "Connect(1)");
    int32_t connectResult = api.Connect(1);
    // The arm library as the plug-in loaded it, for the virtual arm's trace calls.
    std::unique_ptr<ArmAccess> arm = ArmAccess::find();
    int32_t connected = api.IsConnected();
    if (connected != 1) {
        api.Connect(0);
        fail(kExitArm, "cannot connect the arm: Connect(1) returned %d, IsConnected() %d",
             connectResult, connected);
        printPluginMessages(*messages);
        if (faults) fprintf(stderr, "  arm faults: %s\n", faults->faults().describe().c_str());
        if (!armDir.empty() && !host::fileExists(host::armLibraryFile(armDir))) {
            fprintf(stderr, "  there is no %s\n", shownText(host::armLibraryFile(armDir)).c_str());
        } else if (armDir.empty()) {
            fprintf(stderr,
                    "  no --arm-dir given: InstallDirectory decides where the arm "
                    "library is looked for\n");
        }
        return kExitArm;
    }
    Connection connection{&api};
    printPluginMessages(*messages);
    messages.reset();  // only the connection shows messages

    if (options.buttonMode) api.ButtonModeSet(*options.buttonMode);
    if (options.detect) api.DetectSet(*options.detect);
    if (options.mouse) api.MouseSet(*options.mouse);
    Probe probe;
    api.SensorGet(&probe.sensor, &probe.radius, &probe.third);

    // The virtual arm may replay a trace: then the session ends with it.
    TraceControl trace;
    if (arm) {
        ArmAccess::TraceCalls calls = arm->traceCalls();
        trace.status = calls.status;
        trace.served = calls.served;
        trace.finished = calls.finished;
    }
    if (trace.status) {
        char text[1024] = "";
        trace.samples = trace.status(text, sizeof text);
        if (trace.samples < 0) {
            return fail(kExitTrace, "the virtual arm cannot replay its trace: %s", text);
        }
        trace.path = text;
        if (trace.samples > 0) note(options, "replaying %s", text);
    }

    // Measure.
    bool statusLine = !options.quiet && host::stderrIsTerminal();
    if (statusLine && !options.durationMs && !options.points && trace.samples == 0) {
        fprintf(stderr, "measuring until Ctrl+C\n");
    }
    SessionLog log(jsonl.file(), svg.isOpen());
    SessionStart session = describeSession(pluginPath, api, probe, arm.get(), trace, options);
    std::signal(SIGINT, onInterrupt);
    session.startUtc = utcNow();
    Clock::time_point start = Clock::now();
    log.writeLine(sessionStartLine(session));
    RecordingSink sink(start);
    int32_t startResult = api.MeasureStart(&sink);
    if (startResult != 0) {
        api.MeasureStop();
        std::signal(SIGINT, SIG_DFL);
        return fail(kExitMeasurement,
                    "the plug-in refused to start the measurement: MeasureStart returned %d "
                    "(button mode %d)",
                    startResult, api.ButtonModeGet());
    }
    note(options, "MeasureStart(sink)");

    std::vector<Event> batch;
    auto drain = [&] {
        batch.clear();
        sink.takeEvents(batch);
        for (const Event& event : batch) log.add(event);
    };
    StatusLine status(statusLine);
    Clock::time_point lastStatus = start;
    const char* stopReason = nullptr;
    while (!stopReason) {
        std::this_thread::sleep_for(kPollInterval);
        drain();
        Clock::time_point now = Clock::now();
        int64_t elapsedMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
        if (g_interrupted) {
            stopReason = "interrupted";
        } else if (options.durationMs && elapsedMs >= *options.durationMs) {
            stopReason = "duration reached";
        } else if (options.points && sink.points() >= *options.points) {
            stopReason = "point count reached";
        } else if (trace.samples > 0 && trace.finished && trace.finished()) {
            stopReason = "end of the trace";
        }
        if (now - lastStatus >= kStatusInterval) {
            lastStatus = now;
            status.show(elapsedMs / 1000.0, log, trace);
        }
    }
    Clock::time_point stopping = Clock::now();
    int32_t stopResult = api.MeasureStop();  // no sink call comes after it has returned
    Clock::time_point stopped = Clock::now();
    double seconds = std::chrono::duration<double>(stopped - start).count();
    std::signal(SIGINT, SIG_DFL);
    drain();
    log.writeLine(sessionEndLine({stopReason, seconds * 1000}, log));
    status.clear();
    note(options, "MeasureStop() = %d", stopResult);

    // Summary; the outputs replace their targets only when everything was recorded and
    // written. The arm is disconnected and the plug-in unloaded on return.
    printSummary(pluginPath, armDir, trace, api, probe, seconds, stopReason, log);
    if (faults) {
        printf("  arm faults:      %s\n", faults->faults().describe().c_str());
        printf("  MeasureStop:     %d after %.3f s\n", stopResult,
               std::chrono::duration<double>(stopped - stopping).count());
    }
    fflush(stdout);
    if (sink.unrecorded() > 0) {
        return fail(kExitMeasurement,
                    "%lld sink calls could not be recorded (out of memory); no output written",
                    ll(sink.unrecorded()));
    }
    if (jsonl.isOpen() && log.writeFailed()) {
        return fail(kExitOutput, "cannot write %s: %s", options.jsonl.c_str(),
                    log.writeError().c_str());
    }
    if (svg.isOpen() && !writeSvg(svg.file(), log, options.plane, session)) {
        return fail(kExitOutput, "cannot write %s: %s", options.svg.c_str(),
                    host::lastErrorText().c_str());
    }
    // Both written in full before either replaces its target.
    for (OutputFile* output : {&jsonl, &svg}) {
        if (output->isOpen() && !output->close(error)) {
            return fail(kExitOutput, "cannot write %s: %s", output->target().c_str(),
                        error.c_str());
        }
    }
    for (OutputFile* output : {&jsonl, &svg}) {
        if (!output->target().empty() && !output->commit(error)) {
            return fail(kExitOutput, "cannot write %s: %s", output->target().c_str(),
                        error.c_str());
        }
    }
    if (!options.jsonl.empty()) printf("  json lines:      %s\n", shownText(options.jsonl).c_str());
    if (!options.svg.empty()) {
        printf("  drawing:         %s (plane %s)\n", shownText(options.svg).c_str(),
               planeName(options.plane));
    }
    return kExitOk;
}

}  // namespace
}  // namespace harness

int main(int argc, char** argv) {
    harness::Options options;
    std::string error;
    if (!harness::parseOptions(argc, argv, options, error)) {
        if (error.empty()) {
            fputs(harness::usageText(), stdout);
            return harness::kExitOk;
        }
        fprintf(stderr, "kvo-harness: %s\nTry 'kvo-harness --help'.\n",
                harness::shownText(error).c_str());
        return harness::kExitUsage;
    }
    if (!harness::host::fillRegistry(error)) {
        fprintf(stderr, "kvo-harness: %s\n", harness::shownText(error).c_str());
        return harness::kExitUsage;
    }
    // Whatever an earlier run left in the registry is dealt with first (killed runs included).
    harness::host::InstallDirectoryOrigin origin = harness::host::recoverInstallDirectory();
    if (origin.kind != harness::host::InstallDirectoryOrigin::Kind::User && !options.check) {
        fprintf(stderr, "kvo-harness: InstallDirectory: %s\n",
                harness::shownText(origin.detail).c_str());
    }
    if (options.check) return harness::runCheck(options, origin);
    if (options.machineCheck) return harness::runMachineCheck(options);
    return harness::run(options);
}
