// kvo-harness: a host for scanner plug-ins. It loads a plug-in with the real loader, connects
// the arm, runs one measurement with its own MeasureSink, and reports every sink call as JSON
// lines, a summary and optionally an SVG drawing. Usage and exit codes: options.cpp.
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tools/harness/host_os.h"
#include "tools/harness/options.h"
#include "tools/harness/plugin_api.h"
#include "tools/harness/recording_sink.h"
#include "tools/harness/session_log.h"
#include "tools/harness/svg_writer.h"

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

struct FileCloser {
    void operator()(FILE* file) const { fclose(file); }
};
using File = std::unique_ptr<FILE, FileCloser>;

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

void report(const char* format, va_list args) {
    fputs("kvo-harness: ", stderr);
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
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
        fprintf(stderr, "  the plug-in said: %s\n", text.c_str());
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
    int (*status)(char*, int) = nullptr;
    int (*served)() = nullptr;
    int (*finished)() = nullptr;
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
            text, sizeof text, "  %.1f s  samples %ld  tracked %ld  strokes %zu  buttons %ld",
            seconds, log.points(), log.count(EventKind::TrackPoint), log.strokes().size(),
            log.count(EventKind::ButtonDown) + log.count(EventKind::ButtonClick) +
                log.count(EventKind::ButtonPress));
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

void printSummary(const Options& options, const std::string& pluginPath, const std::string& armDir,
                  const TraceControl& trace, const PluginApi& api, const Probe& probe,
                  double seconds, const char* stopReason, const SessionLog& log) {
    printf("kvo-harness summary\n");
    printf("  plug-in:         %s\n", pluginPath.c_str());
    printf("  arm library:     %s\n",
           armDir.empty() ? "as InstallDirectory names it" : armDir.c_str());
    if (trace.samples > 0) {
        printf("  trace:           %s (%d samples)\n", trace.path.c_str(), trace.samples);
    }
    printf("  settings:        button mode %d, detection %d, mouse %d, sound %s\n",
           api.ButtonModeGet(), api.DetectGet(), api.MouseGet(), api.SoundGet() ? "on" : "off");
    printf("  probe:           sensor %d, ball radius %g\n", probe.sensor, probe.radius);
    printf("  duration:        %.3f s (stopped: %s)\n", seconds, stopReason);
    printf("  samples:         %ld\n", log.points());
    printf("  tracked points:  %ld\n", log.count(EventKind::TrackPoint));
    printf("  strokes:         %zu\n", log.strokes().size());
    const std::vector<Stroke>& strokes = log.strokes();
    for (size_t s = 0; s < strokes.size() && s < kListedStrokes; ++s) {
        std::string label = "stroke " + std::to_string(s + 1) + ":";
        printf("    %-15s%ld %s\n", label.c_str(), strokes[s].pointCount,
               strokes[s].pointCount == 1 ? "point" : "points");
    }
    if (strokes.size() > kListedStrokes) {
        printf("    and %zu more strokes\n", strokes.size() - kListedStrokes);
    }
    if (log.strokeOpen())
        printf("    the last stroke was still open when the measurement stopped\n");
    printf("  button events:   %ld (down %ld, click %ld, press %ld)\n",
           log.count(EventKind::ButtonDown) + log.count(EventKind::ButtonClick) +
               log.count(EventKind::ButtonPress),
           log.count(EventKind::ButtonDown), log.count(EventKind::ButtonClick),
           log.count(EventKind::ButtonPress));
    printf("  sink calls:      %ld (AcquisitionBegin %ld)\n", log.events(),
           log.count(EventKind::AcquisitionBegin));
    if (!options.jsonl.empty()) printf("  json lines:      %s\n", options.jsonl.c_str());
    if (!options.svg.empty()) {
        printf("  drawing:         %s (plane %s)\n", options.svg.c_str(), planeName(options.plane));
    }
}

int run(const Options& options) {
    // Output files first: a typo in a path should not cost a whole session.
    File jsonl, svg;
    if (!options.jsonl.empty() && !(jsonl = File(fopen(options.jsonl.c_str(), "wb")))) {
        return fail(kExitOutput, "cannot write %s", options.jsonl.c_str());
    }
    if (!options.svg.empty() && !(svg = File(fopen(options.svg.c_str(), "wb")))) {
        return fail(kExitOutput, "cannot write %s", options.svg.c_str());
    }
    host::showDebugOutput(options.verbose);

    // Point the plug-in at the arm library, for this run only.
    std::string armDir;
    std::unique_ptr<host::InstallDirectory> installDirectory;
    if (!options.armDir.empty()) {
        armDir = host::absolutePath(options.armDir);
        std::string error;
        installDirectory = host::InstallDirectory::set(armDir, error);
        if (!installDirectory) {
            return fail(kExitArm, "cannot point InstallDirectory at %s: %s", armDir.c_str(),
                        error.c_str());
        }
        note(options, "InstallDirectory = %s", armDir.c_str());
    }

    // Load the plug-in and resolve its exports by name.
    std::string pluginPath = host::absolutePath(host::pluginFile(options.plugin));
    if (!host::fileExists(pluginPath)) {
        return fail(kExitPlugin, "cannot load the plug-in %s: no such file", pluginPath.c_str());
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
        return fail(kExitPlugin,
                    "the plug-in is inactive: its file must be named KvoScannerCimcore.dll, "
                    "not %s",
                    fileName(options.plugin).c_str());
    }
    note(options, "loaded %s", pluginPath.c_str());

    // Connect. The plug-in reports a failure in a message box; the watcher collects its text.
    std::unique_ptr<host::PluginMessages> messages =
        host::PluginMessages::watch(!options.keepMessages);
    if (options.sound) api.SoundSet(*options.sound);  // read by the connection itself
    note(options, "Connect(1)");
    int32_t connectResult = api.Connect(1);
    int32_t connected = api.IsConnected();
    if (connected != 1) {
        api.Connect(0);
        fail(kExitArm, "cannot connect the arm: Connect(1) returned %d, IsConnected() %d",
             connectResult, connected);
        printPluginMessages(*messages);
        if (!armDir.empty() && !host::fileExists(host::armLibraryFile(armDir))) {
            fprintf(stderr, "  there is no %s\n", host::armLibraryFile(armDir).c_str());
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
    std::unique_ptr<host::ArmLibrary> arm = host::ArmLibrary::findLoaded();
    if (arm) {
        trace.status = reinterpret_cast<int (*)(char*, int)>(arm->symbol("va_trace_status"));
        trace.served = reinterpret_cast<int (*)()>(arm->symbol("va_trace_served"));
        trace.finished = reinterpret_cast<int (*)()>(arm->symbol("va_trace_finished"));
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
    if (statusLine && !options.durationMs && !options.samples && trace.samples == 0) {
        fprintf(stderr, "measuring until Ctrl+C\n");
    }
    std::signal(SIGINT, onInterrupt);
    Clock::time_point start = Clock::now();
    RecordingSink sink(start);
    int32_t startResult = api.MeasureStart(&sink);
    if (startResult != 0) {
        api.MeasureStop();
        return fail(kExitMeasurement,
                    "the plug-in refused to start the measurement: MeasureStart returned %d "
                    "(button mode %d)",
                    startResult, api.ButtonModeGet());
    }
    note(options, "MeasureStart(sink)");

    SessionLog log(jsonl.get(), svg != nullptr);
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
        long elapsedMs = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
        if (g_interrupted) {
            stopReason = "interrupted";
        } else if (options.durationMs && elapsedMs >= *options.durationMs) {
            stopReason = "duration reached";
        } else if (options.samples && sink.points() >= *options.samples) {
            stopReason = "sample count reached";
        } else if (trace.samples > 0 && trace.finished && trace.finished()) {
            stopReason = "end of the trace";
        }
        if (now - lastStatus >= kStatusInterval) {
            lastStatus = now;
            status.show(elapsedMs / 1000.0, log, trace);
        }
    }
    int32_t stopResult = api.MeasureStop();  // no sink call comes after it has returned
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::signal(SIGINT, SIG_DFL);
    drain();
    status.clear();
    note(options, "MeasureStop() = %d", stopResult);

    // Summary, then the drawing; the arm is disconnected and the plug-in unloaded on return.
    printSummary(options, pluginPath, armDir, trace, api, probe, seconds, stopReason, log);
    fflush(stdout);
    int code = kExitOk;
    if (sink.unrecorded() > 0) {
        code = fail(kExitMeasurement, "%ld sink calls could not be recorded (out of memory)",
                    sink.unrecorded());
    }
    if (jsonl && (log.writeFailed() || fflush(jsonl.get()) != 0)) {
        code = fail(kExitOutput, "cannot write %s", options.jsonl.c_str());
    }
    if (svg && (!writeSvg(svg.get(), log, options.plane) || fflush(svg.get()) != 0)) {
        code = fail(kExitOutput, "cannot write %s", options.svg.c_str());
    }
    return code;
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
        fprintf(stderr, "kvo-harness: %s\nTry 'kvo-harness --help'.\n", error.c_str());
        return harness::kExitUsage;
    }
    return harness::run(options);
}
