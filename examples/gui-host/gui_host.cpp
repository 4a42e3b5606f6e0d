// A window host of the scanner plug-in: what most hosts look like. A window with a message
// loop; Connect, Disconnect and the plug-in's settings dialog (Config) from the Arm menu;
// Start and Stop from the buttons, the Measure menu and the keys F5 and F6; a sink that hands
// each call to the window with PostMessage (a copy of the point: the plug-in reuses its
// record); a plan view (x to the right, y up) that fits itself to the data and draws strokes,
// track points and button events as they arrive; a status line with the points per second
// and the last result. Closing the window while measuring stops, disconnects and unloads.
//
//   kvo_gui_host [options]
//     --plugin PATH      the plug-in (default: KvoScannerCimcore.dll beside this program, or
//                        two folders up, where the package keeps it)
//     --arm-dir DIR      point the plug-in at the arm library in DIR for this run (the user's
//                        InstallDirectory value is put back at exit)
//     --button-mode N    ButtonModeSet before each start (default 1, held strokes)
//     --detect N         DetectSet before each start (default: as the plug-in has it)
//     --auto             connect and start at once; stop when no call came for --quiet-ms
//                        (default 2000), save --bmp, close, and print what arrived
//     --calls N          with --auto: the sink calls the run is to see; the quiet time ends it
//                        only once N have arrived (a pause of the arm's on a busy machine does
//                        not end it early), and any call after them still counts
//     --through-ui       with --auto: connect with the Arm menu's command, start and stop with
//                        the keys F5 and F6 (posted to the window, as typed), as a user would:
//                        each once the window has handled the one before
//     --close-after N    with --auto: close the window while measuring, after N points
//     --bmp FILE         with --auto: the window as a 24-bit BMP, before it closes
//     --timeout-ms N     with --auto: give up after N ms (default 60000), exit code 6
//     --feed N RATE      with --auto: no arm; a thread of this program calls the sink N times
//                        (TrackPoint, on a spiral) at RATE calls per second, as the plug-in's
//                        acquisition thread would: how the window keeps up, without the arm
//
// Printed at exit (stdout, "key value" lines): each call's count ("count TrackPoint 31"), the
// results of Connect, MeasureStart, MeasureStop and the disconnect, calls that came after
// MeasureStop returned (never any), events lost because the window's queue was full, and the
// plan view's placement (world to window pixels), so that a test can find the points in the
// BMP, and how often the window was repainted. Exit code 0, or 1 bad command line, 2 the plug-in
// cannot be loaded or is inactive, 3 no connection (--auto), 4 start refused (--auto), 6 --auto
// timed out (stderr names what it was waiting for).
//
// The same source builds for 32-bit and 64-bit hosts, with Microsoft's compiler
// (cl /EHsc /std:c++17 /I include examples\gui-host\gui_host.cpp user32.lib gdi32.lib
// advapi32.lib /link /subsystem:windows /entry:mainCRTStartup) and with mingw-w64
// (i686-w64-mingw32-g++-posix or x86_64-w64-mingw32-g++-posix -std=c++17 -O2 -I include
// examples/gui-host/gui_host.cpp -o kvo_gui_host.exe -static -mwindows). It uses the C runtime
// and Win32 only, no C++ library.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "KvoScannerCimcore.h"

namespace {

// snprintf for every runtime a host may link (msvcrt.dll has _vsnprintf only): always
// NUL-terminated, cut to size.
void format(char* text, size_t size, const char* pattern, ...) {
    va_list arguments;
    va_start(arguments, pattern);
    _vsnprintf(text, size, pattern, arguments);
    va_end(arguments);
    text[size - 1] = '\0';
}

// sin and cos for the --feed spiral, from their series after reducing the angle to [-pi, pi]
// (a host built in MSVC mode here links msvcrt.dll alone, without the maths library).
double sine(double x) {
    const double pi = 3.14159265358979323846;
    while (x > pi) x -= 2 * pi;
    while (x < -pi) x += 2 * pi;
    double term = x, sum = x;
    for (int n = 1; n < 12; ++n) {
        term *= -x * x / ((2 * n) * (2 * n + 1));
        sum += term;
    }
    return sum;
}
double cosine(double x) {
    return sine(x + 3.14159265358979323846 / 2);
}

// ---- what the sink hands to the window ------------------------------------------------------

// The sink's calls, in the names the guide and the golden files use.
enum Kind {
    kAcquisitionBegin,
    kTrackPoint,
    kStrokeBegin,
    kStrokePoint,
    kStrokeEnd,
    kButtonDown,
    kButtonClick,
    kButtonPress,
    kKinds
};
const char* const kKindNames[kKinds] = {"AcquisitionBegin", "TrackPoint", "StrokeBegin",
                                        "StrokePoint",      "StrokeEnd",  "ButtonDown",
                                        "ButtonClick",      "ButtonPress"};

// One sink call, copied: the plug-in's record is valid during the call only.
struct SinkEvent {
    int kind;
    double position[3];
};

const UINT kSinkMessage = WM_APP + 1;  // lParam: a SinkEvent* that the window frees
const UINT kAutoMessage = WM_APP + 2;  // --auto: connect and start

// Runs on the plug-in's acquisition thread: it only copies and posts, never draws or waits
// for the window (a window thread inside MeasureStop would wait for it in turn).
class WindowSink : public MeasureSink {
  public:
    void attach(HWND window) { m_window = window; }
    // Set by the window's thread around MeasureStart/MeasureStop: a call while it is clear
    // would be a call after MeasureStop returned, which the plug-in never makes.
    void setMeasuring(bool on) { InterlockedExchange(&m_measuring, on ? 1 : 0); }
    LONG lost() { return InterlockedCompareExchange(&m_lost, 0, 0); }
    LONG late() { return InterlockedCompareExchange(&m_late, 0, 0); }

    void Unused() override {}
    void ButtonClick() override { post(kButtonClick, nullptr); }
    void ButtonPress() override { post(kButtonPress, nullptr); }
    void AcquisitionBegin() override { post(kAcquisitionBegin, nullptr); }
    void StrokePoint(PointRecord* point) override { post(kStrokePoint, point); }
    void StrokeBegin() override { post(kStrokeBegin, nullptr); }
    void StrokeEnd() override { post(kStrokeEnd, nullptr); }
    void TrackPoint(PointRecord* point) override { post(kTrackPoint, point); }
    void ButtonDown(int32_t) override { post(kButtonDown, nullptr); }

  private:
    void post(int kind, const PointRecord* point) {
        if (!InterlockedCompareExchange(&m_measuring, 0, 0)) InterlockedIncrement(&m_late);
        SinkEvent* event = static_cast<SinkEvent*>(malloc(sizeof(SinkEvent)));
        if (!event) {
            InterlockedIncrement(&m_lost);
            return;
        }
        event->kind = kind;
        if (point) {
            memcpy(event->position, point->position, sizeof event->position);
        } else {
            memset(event->position, 0, sizeof event->position);
        }
        // PostMessage fails when the window's queue is full (10,000 messages by default):
        // the event is then dropped and counted rather than blocking the acquisition.
        if (!PostMessageA(m_window, kSinkMessage, 0, reinterpret_cast<LPARAM>(event))) {
            free(event);
            InterlockedIncrement(&m_lost);
        }
    }
    HWND m_window = nullptr;
    volatile LONG m_measuring = 0;
    volatile LONG m_lost = 0;
    volatile LONG m_late = 0;
};

// ---- the points kept for drawing ------------------------------------------------------------

struct Mark {
    double x, y;
    int kind;
    int previous;  // a stroke point: the index of its stroke's previous point, or -1
};

class Marks {
  public:
    ~Marks() { free(m_marks); }
    bool add(const Mark& mark) {
        if (m_count == m_capacity) {
            int capacity = m_capacity ? m_capacity * 2 : 4096;
            Mark* grown = static_cast<Mark*>(realloc(m_marks, capacity * sizeof(Mark)));
            if (!grown) return false;
            m_marks = grown;
            m_capacity = capacity;
        }
        m_marks[m_count++] = mark;
        return true;
    }
    int count() const { return m_count; }
    const Mark& operator[](int i) const { return m_marks[i]; }

  private:
    Mark* m_marks = nullptr;
    int m_count = 0, m_capacity = 0;
};

// ---- the plan view: world x, y to window pixels ----------------------------------------------

class PlanView {
  public:
    void setPlot(const RECT& plot) { m_plot = plot; }
    const RECT& plot() const { return m_plot; }
    bool empty() const { return !m_fitted; }
    bool contains(double x, double y) const {
        return m_fitted && x >= m_left && x <= m_right && y >= m_bottom && y <= m_top;
    }
    // Fits the view to these bounds, with room to grow on every side, so that refits (and the
    // full redraw each costs) become rarer as the data grows.
    void fit(double minX, double minY, double maxX, double maxY) {
        double w = maxX - minX, h = maxY - minY;
        double slack = (w > h ? w : h) * 0.15;
        if (slack < 5.0) slack = 5.0;
        m_left = minX - slack;
        m_right = maxX + slack;
        m_bottom = minY - slack;
        m_top = maxY + slack;
        m_fitted = true;
        double plotW = m_plot.right - m_plot.left, plotH = m_plot.bottom - m_plot.top;
        double sx = plotW / (m_right - m_left), sy = plotH / (m_top - m_bottom);
        m_scale = sx < sy ? sx : sy;
        m_centreX = (m_left + m_right) / 2;
        m_centreY = (m_bottom + m_top) / 2;
    }
    POINT toPixel(double x, double y) const {
        POINT p;
        p.x = nearest(pixelCentreX() + (x - m_centreX) * m_scale);
        p.y = nearest(pixelCentreY() - (y - m_centreY) * m_scale);
        return p;
    }
    double scale() const { return m_scale; }
    double centreX() const { return m_centreX; }
    double centreY() const { return m_centreY; }
    double pixelCentreX() const { return (m_plot.left + m_plot.right) / 2.0; }
    double pixelCentreY() const { return (m_plot.top + m_plot.bottom) / 2.0; }

  private:
    // Rounded to the nearest pixel; far outside the window is clamped (the plot clips it).
    static LONG nearest(double v) {
        if (v > 1e6) return 1000000;
        if (v < -1e6) return -1000000;
        return static_cast<LONG>(v >= 0 ? v + 0.5 : v - 0.5);
    }
    RECT m_plot = {0, 0, 1, 1};
    bool m_fitted = false;
    double m_left = 0, m_right = 0, m_bottom = 0, m_top = 0;
    double m_scale = 1, m_centreX = 0, m_centreY = 0;
};

// ---- the plug-in ------------------------------------------------------------------------------

struct Plugin {
    HMODULE module = nullptr;
    decltype(&::ButtonModeAvailable) ButtonModeAvailable = nullptr;
    decltype(&::ButtonModeSet) ButtonModeSet = nullptr;
    decltype(&::Config) Config = nullptr;
    decltype(&::Connect) Connect = nullptr;
    decltype(&::DetectSet) DetectSet = nullptr;
    decltype(&::IsConnected) IsConnected = nullptr;
    decltype(&::MeasureStart) MeasureStart = nullptr;
    decltype(&::MeasureStop) MeasureStop = nullptr;
};

template <typename Fn>
bool resolve(HMODULE module, Fn& function, const char* name) {
    function = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    if (!function) fprintf(stderr, "gui host: the plug-in lacks %s\n", name);
    return function != nullptr;
}

bool loadPlugin(const char* path, Plugin* p) {
    p->module = LoadLibraryA(path);
    if (!p->module) {
        fprintf(stderr, "gui host: cannot load %s (error %lu)\n", path, GetLastError());
        return false;
    }
    if (resolve(p->module, p->ButtonModeAvailable, "ButtonModeAvailable") &&
        resolve(p->module, p->ButtonModeSet, "ButtonModeSet") &&
        resolve(p->module, p->Config, "Config") && resolve(p->module, p->Connect, "Connect") &&
        resolve(p->module, p->DetectSet, "DetectSet") &&
        resolve(p->module, p->IsConnected, "IsConnected") &&
        resolve(p->module, p->MeasureStart, "MeasureStart") &&
        resolve(p->module, p->MeasureStop, "MeasureStop")) {
        return true;
    }
    FreeLibrary(p->module);
    p->module = nullptr;
    return false;
}

// The default plug-in: beside this program (a build folder), else two folders up (the
// package keeps this program in examples/gui-host/ and the DLL at its top).
void defaultPluginPath(char* path, DWORD size) {
    char folder[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, folder, sizeof folder);
    if (n == 0 || n >= sizeof folder) {
        format(path, size, "KvoScannerCimcore.dll");
        return;
    }
    char* slash = strrchr(folder, '\\');
    if (slash) *slash = '\0';
    format(path, size, "%s\\KvoScannerCimcore.dll", folder);
    if (GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES) return;
    format(path, size, "%s\\..\\..\\KvoScannerCimcore.dll", folder);
}

// The arm library's folder for one run: the user's value, to put back at exit.
const char* const kArmKey = "SOFTWARE\\Romer\\WinRDS\\General";
const char* const kArmValue = "InstallDirectory";

struct SavedValue {
    bool changed = false, existed = false;
    DWORD type = REG_SZ, size = 0;
    BYTE bytes[1024];
};

void pointArmLibraryAt(const char* directory, SavedValue* saved) {
    HKEY key;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, kArmKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) != ERROR_SUCCESS) {
        return;
    }
    saved->size = sizeof saved->bytes;
    saved->existed = RegQueryValueExA(key, kArmValue, nullptr, &saved->type, saved->bytes,
                                      &saved->size) == ERROR_SUCCESS;
    saved->changed =
        RegSetValueExA(key, kArmValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(directory),
                       static_cast<DWORD>(strlen(directory) + 1)) == ERROR_SUCCESS;
    RegCloseKey(key);
}

void restore(const SavedValue& saved) {
    HKEY key;
    if (!saved.changed ||
        RegOpenKeyExA(HKEY_CURRENT_USER, kArmKey, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) {
        return;
    }
    if (saved.existed) {
        RegSetValueExA(key, kArmValue, 0, saved.type, saved.bytes, saved.size);
    } else {
        RegDeleteValueA(key, kArmValue);
    }
    RegCloseKey(key);
}

// ---- the window -------------------------------------------------------------------------------

enum Command {
    kCmdConnect = 101,
    kCmdDisconnect,
    kCmdConfig,
    kCmdExit,
    kCmdStart,
    kCmdStop,
    kCmdMode0,  // kCmdMode0 + N: button mode N
    kCmdMode1,
    kCmdMode2,
};
// --through-ui: what the run waits for. Each input is posted only once the window has handled
// the one before: a plug-in call that takes long (a connection through the bridge on a busy
// machine) lets the host's messages through as a modal loop does, without the window's
// accelerators, so a key posted during it would arrive as a bare key and start nothing; and a
// close posted beside the stop key would run inside MeasureStop.
enum UiStep {
    kUiOff,
    kUiConnect,    // the menu's Connect handled
    kUiStartKey,   // F5 turned into Start and handled
    kUiMeasuring,  // the calls to stop coming
    kUiStopKey,    // F6 turned into Stop and handled
    kUiClose,      // the window to close
};
const char* const kUiStepNames[] = {"the run to begin",
                                    "the menu's Connect to be handled",
                                    "the key F5 to start a measurement",
                                    "the calls to stop coming",
                                    "the key F6 to stop the measurement",
                                    "the window to close"};

const int kToolbarHeight = 36, kStatusHeight = 22;
const UINT_PTR kRepaintTimer = 1;
const UINT kRepaintMs = 33;  // about 30 repaints a second, however many points arrive

struct Options {
    const char* plugin = nullptr;
    const char* armDir = nullptr;
    const char* bmp = nullptr;
    int buttonMode = KVO_HELD_STROKES;
    int detect = -1;
    bool automatic = false;
    bool throughUi = false;
    int closeAfter = -1;
    int quietMs = 2000;
    int calls = -1;  // --calls: the quiet time counts once this many have arrived
    int timeoutMs = 60000;
    int feedPoints = 0, feedRate = 0;
};

class HostWindow {
  public:
    HostWindow(const Options& options, Plugin* plugin) : m_options(options), m_plugin(plugin) {
        for (int& c : m_counts) c = 0;
        m_buttonMode = options.buttonMode;
    }
    ~HostWindow() { releaseBuffer(); }

    bool create();
    HWND handle() const { return m_window; }
    int exitCode() const { return m_exitCode; }
    void report();

  private:
    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM w, LPARAM l);
    LRESULT handle(UINT message, WPARAM w, LPARAM l);

    void connect(int mode);
    void config();
    bool start();
    void stop();
    void close();
    void nextUiStep(int command);
    static DWORD WINAPI feed(void* self);
    void startFeed();
    void receive(SinkEvent* event);
    void tick();
    void layout();
    void releaseBuffer();
    void redrawAll();
    void drawMarks(int from);
    void drawMark(const Mark& mark);
    void drawStatus();
    bool saveBmp(const char* path);
    void setResult(const char* what, int32_t result);

    Options m_options;
    Plugin* m_plugin;
    WindowSink m_sink;
    HWND m_window = nullptr, m_startButton = nullptr, m_stopButton = nullptr;
    HMENU m_menu = nullptr;
    HDC m_buffer = nullptr;  // the back buffer: the plot and the status line
    HBITMAP m_bitmap = nullptr, m_oldBitmap = nullptr;
    int m_width = 0, m_height = 0;
    PlanView m_view;
    Marks m_marks;
    int m_drawn = 0;  // marks already in the back buffer
    bool m_inStroke = false;
    int m_strokePoint = -1;  // the open stroke's last point
    double m_lastX = 0, m_lastY = 0;
    bool m_havePosition = false;
    double m_minX = 0, m_minY = 0, m_maxX = 0, m_maxY = 0;
    int m_counts[kKinds];
    int m_points = 0;
    int m_calls = 0;  // sink calls of every kind
    bool m_measuring = false;
    int m_buttonMode;
    // Points per second over the last second, and when the last call came.
    DWORD m_rateSince = 0;
    int m_rateBase = 0;
    double m_rate = 0;
    DWORD m_lastEvent = 0, m_started = 0;
    char m_result[96] = "";
    int32_t m_connectResult = -1, m_startResult = -1, m_stopResult = -1, m_disconnectResult = -1;
    bool m_closedWhileMeasuring = false;
    int m_exitCode = 0;
    HANDLE m_feeder = nullptr;
    UiStep m_uiStep = kUiOff;
    bool m_stopping = false;  // inside stop(): a tick meanwhile starts no other stop
    bool m_closing = false;   // close() has begun: the window is going
    double m_feedSeconds = 0;
    int m_repaints = 0;
};

bool HostWindow::create() {
    WNDCLASSA windowClass;
    memset(&windowClass, 0, sizeof windowClass);
    windowClass.lpfnWndProc = procedure;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.hCursor = LoadCursor(nullptr, IDC_ARROW);
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    windowClass.lpszClassName = "KvoGuiHost";
    if (!RegisterClassA(&windowClass)) return false;

    m_menu = CreateMenu();
    HMENU arm = CreatePopupMenu(), measure = CreatePopupMenu();
    AppendMenuA(arm, MF_STRING, kCmdConnect, "&Connect");
    AppendMenuA(arm, MF_STRING, kCmdDisconnect, "&Disconnect");
    AppendMenuA(arm, MF_STRING, kCmdConfig, "&Settings...");
    AppendMenuA(arm, MF_SEPARATOR, 0, nullptr);
    AppendMenuA(arm, MF_STRING, kCmdExit, "E&xit");
    AppendMenuA(measure, MF_STRING, kCmdStart, "&Start\tF5");
    AppendMenuA(measure, MF_STRING, kCmdStop, "S&top\tF6");
    AppendMenuA(measure, MF_SEPARATOR, 0, nullptr);
    AppendMenuA(measure, MF_STRING, kCmdMode0, "Single &points");
    AppendMenuA(measure, MF_STRING, kCmdMode1, "&Held strokes");
    AppendMenuA(measure, MF_STRING, kCmdMode2, "T&oggled strokes");
    AppendMenuA(m_menu, MF_POPUP, reinterpret_cast<UINT_PTR>(arm), "&Arm");
    AppendMenuA(m_menu, MF_POPUP, reinterpret_cast<UINT_PTR>(measure), "&Measure");

    m_window = CreateWindowExA(0, "KvoGuiHost", "KvoScannerCimcore - GUI sample host",
                               WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, 20, 20, 760, 560, nullptr,
                               m_menu, windowClass.hInstance, this);
    if (!m_window) return false;
    m_sink.attach(m_window);
    m_startButton =
        CreateWindowExA(0, "BUTTON", "Start (F5)", WS_CHILD | WS_VISIBLE, 8, 6, 100, 24, m_window,
                        reinterpret_cast<HMENU>(kCmdStart), windowClass.hInstance, nullptr);
    m_stopButton =
        CreateWindowExA(0, "BUTTON", "Stop (F6)", WS_CHILD | WS_VISIBLE, 116, 6, 100, 24, m_window,
                        reinterpret_cast<HMENU>(kCmdStop), windowClass.hInstance, nullptr);
    layout();
    setResult("ready", KVO_OK);
    ShowWindow(m_window, SW_SHOW);
    UpdateWindow(m_window);
    SetTimer(m_window, kRepaintTimer, kRepaintMs, nullptr);
    if (m_options.automatic) PostMessageA(m_window, kAutoMessage, 0, 0);
    return true;
}

LRESULT CALLBACK HostWindow::procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
    if (message == WM_NCCREATE) {
        CREATESTRUCTA* create = reinterpret_cast<CREATESTRUCTA*>(l);
        SetWindowLongPtrA(window, GWLP_USERDATA,
                          reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        reinterpret_cast<HostWindow*>(create->lpCreateParams)->m_window = window;
    }
    HostWindow* self = reinterpret_cast<HostWindow*>(GetWindowLongPtrA(window, GWLP_USERDATA));
    if (!self) return DefWindowProcA(window, message, w, l);
    return self->handle(message, w, l);
}

LRESULT HostWindow::handle(UINT message, WPARAM w, LPARAM l) {
    switch (message) {
        case kSinkMessage:
            receive(reinterpret_cast<SinkEvent*>(l));
            return 0;
        case kAutoMessage:
            m_started = GetTickCount();
            if (m_options.feedPoints > 0) {
                startFeed();
                return 0;
            }
            if (m_options.throughUi) {
                // The menu's command; the key F5 follows once it has been handled
                // (nextUiStep).
                m_uiStep = kUiConnect;
                PostMessageA(m_window, WM_COMMAND, MAKEWPARAM(kCmdConnect, 0), 0);
                return 0;
            }
            connect(KVO_CONNECT);
            if (!m_plugin->IsConnected()) {
                m_exitCode = 3;
                close();
            } else if (!start()) {
                m_exitCode = 4;
                close();
            }
            return 0;
        case WM_COMMAND:
            switch (LOWORD(w)) {
                case kCmdConnect:
                    connect(KVO_CONNECT);
                    break;
                case kCmdDisconnect:
                    connect(KVO_DISCONNECT);
                    break;
                case kCmdConfig:
                    config();
                    break;
                case kCmdExit:
                    close();
                    break;
                case kCmdStart:
                    start();
                    break;
                case kCmdStop:
                    stop();
                    break;
                case kCmdMode0:
                case kCmdMode1:
                case kCmdMode2:
                    m_buttonMode = LOWORD(w) - kCmdMode0;
                    setResult("button mode for the next start", m_buttonMode);
                    break;
            }
            SetFocus(m_window);  // keep the keys for the window after a button click
            if (m_options.automatic && m_options.throughUi) nextUiStep(LOWORD(w));
            return 0;
        case WM_INITMENUPOPUP: {
            HMENU menu = reinterpret_cast<HMENU>(w);
            bool connected = m_plugin->IsConnected() != 0;
            EnableMenuItem(menu, kCmdConnect, connected ? MF_GRAYED : MF_ENABLED);
            EnableMenuItem(menu, kCmdDisconnect,
                           connected && !m_measuring ? MF_ENABLED : MF_GRAYED);
            EnableMenuItem(menu, kCmdConfig, m_measuring ? MF_GRAYED : MF_ENABLED);
            EnableMenuItem(menu, kCmdStart, connected && !m_measuring ? MF_ENABLED : MF_GRAYED);
            EnableMenuItem(menu, kCmdStop, m_measuring ? MF_ENABLED : MF_GRAYED);
            for (int mode = 0; mode < 3; ++mode) {
                CheckMenuItem(menu, kCmdMode0 + mode,
                              mode == m_buttonMode ? MF_CHECKED : MF_UNCHECKED);
            }
            return 0;
        }
        case WM_TIMER:
            if (w == kRepaintTimer) tick();
            return 0;
        case WM_SIZE:
            layout();
            return 0;
        case WM_PAINT: {
            PAINTSTRUCT paint;
            HDC dc = BeginPaint(m_window, &paint);
            ++m_repaints;
            if (m_buffer) BitBlt(dc, 0, kToolbarHeight, m_width, m_height, m_buffer, 0, 0, SRCCOPY);
            EndPaint(m_window, &paint);
            return 0;
        }
        case WM_CLOSE:
            close();
            return 0;
        case WM_DESTROY:
            KillTimer(m_window, kRepaintTimer);
            PostQuitMessage(0);
            return 0;
    }
    return DefWindowProcA(m_window, message, w, l);
}

void HostWindow::setResult(const char* what, int32_t result) {
    format(m_result, sizeof m_result, "%s: %ld", what, static_cast<long>(result));
    drawStatus();
}

void HostWindow::connect(int mode) {
    if (m_measuring) stop();
    // A failed connection shows the plug-in's message box here, on this thread, owned by
    // this window; Connect returns when the user has closed it.
    int32_t result = m_plugin->Connect(mode);
    if (mode == KVO_CONNECT) {
        m_connectResult = result;
        setResult(m_plugin->IsConnected() ? "Connect" : "Connect (not connected)", result);
    } else {
        m_disconnectResult = result;
        setResult("Disconnect", result);
    }
}

void HostWindow::config() {
    if (m_measuring) return;
    setResult("Config", m_plugin->Config());  // the plug-in's modal settings dialog
}

bool HostWindow::start() {
    if (m_measuring || !m_plugin->IsConnected()) {
        setResult(m_measuring ? "already measuring" : "Start: not connected", -1);
        return false;
    }
    m_plugin->ButtonModeSet(m_buttonMode);
    if (m_options.detect >= 0) m_plugin->DetectSet(m_options.detect);
    m_sink.setMeasuring(true);
    m_startResult = m_plugin->MeasureStart(&m_sink);
    m_measuring = m_startResult == KVO_OK;
    if (!m_measuring) m_sink.setMeasuring(false);
    m_rateSince = GetTickCount();
    m_rateBase = m_points;
    m_inStroke = false;
    setResult("MeasureStart", m_startResult);
    return m_measuring;
}

// --feed: the sink called from a thread of ours, paced, with a record that is reused as the
// plug-in reuses its own.
DWORD WINAPI HostWindow::feed(void* self) {
    HostWindow* window = static_cast<HostWindow*>(self);
    PointRecord record;
    memset(&record, 0, sizeof record);
    record.position = record.positionValues;
    record.direction = record.directionValues;
    record.directionValues[2] = -1;
    LARGE_INTEGER frequency, begin, now;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&begin);
    const int n = window->m_options.feedPoints;
    const double rate = window->m_options.feedRate;
    for (int i = 0; i < n; ++i) {
        // Call i is due i / rate seconds after the first.
        for (;;) {
            QueryPerformanceCounter(&now);
            double elapsed = double(now.QuadPart - begin.QuadPart) / double(frequency.QuadPart);
            if (elapsed * rate >= i) break;
            Sleep(1);
        }
        // A spiral of points 2 units apart: each one moved.
        double turn = 0.02 * i, radius = 20 + 0.1 * i;
        record.positionValues[0] = radius * cosine(turn);
        record.positionValues[1] = radius * sine(turn);
        window->m_sink.TrackPoint(&record);
    }
    QueryPerformanceCounter(&now);
    window->m_feedSeconds = double(now.QuadPart - begin.QuadPart) / double(frequency.QuadPart);
    return 0;
}

void HostWindow::startFeed() {
    m_sink.setMeasuring(true);
    m_measuring = true;
    m_feeder = CreateThread(nullptr, 0, feed, this, 0, nullptr);
    m_startResult = m_feeder ? KVO_OK : -1;
    m_connectResult = KVO_OK;
    setResult("feed", m_startResult);
}

void HostWindow::stop() {
    if (!m_measuring) return;
    if (m_feeder) {  // --feed: the feeding thread stands for the plug-in's acquisition thread
        WaitForSingleObject(m_feeder, INFINITE);
        CloseHandle(m_feeder);
        m_feeder = nullptr;
        m_sink.setMeasuring(false);
        m_measuring = false;
        m_stopResult = KVO_OK;
        return;
    }
    // No sink call after MeasureStop returns; calls already posted are still in the queue and
    // are drawn as they come.
    m_stopping = true;
    m_stopResult = m_plugin->MeasureStop();
    m_stopping = false;
    m_sink.setMeasuring(false);
    m_measuring = false;
    m_rate = 0;
    setResult("MeasureStop", m_stopResult);
}

// Closing: stop, disconnect, then take the calls still queued (their copies are ours to
// free) before the window goes; the plug-in is unloaded after the message loop.
void HostWindow::close() {
    if (m_closing) return;
    m_closing = true;
    if (m_measuring) m_closedWhileMeasuring = true;
    stop();
    if (m_plugin->IsConnected()) connect(KVO_DISCONNECT);
    MSG message;
    while (PeekMessageA(&message, m_window, kSinkMessage, kSinkMessage, PM_REMOVE)) {
        receive(reinterpret_cast<SinkEvent*>(message.lParam));
    }
    if (m_options.automatic && m_options.bmp) {
        tick();
        UpdateWindow(m_window);
        if (!saveBmp(m_options.bmp)) fprintf(stderr, "gui host: cannot write %s\n", m_options.bmp);
    }
    DestroyWindow(m_window);
}

// --through-ui: the window has handled `command`; when it is the one the run waits for and did
// what it should, the next input goes. A connection or start that failed ends the run as it
// does without the menu and keys (exit codes 3 and 4) rather than waiting for its time limit.
void HostWindow::nextUiStep(int command) {
    if (m_uiStep == kUiConnect && command == kCmdConnect) {
        if (!m_plugin->IsConnected()) {
            m_exitCode = 3;
            close();
            return;
        }
        m_uiStep = kUiStartKey;
        PostMessageA(m_window, WM_KEYDOWN, VK_F5, 1);
    } else if (m_uiStep == kUiStartKey && command == kCmdStart) {
        if (!m_measuring) {
            m_exitCode = 4;
            close();
            return;
        }
        m_uiStep = kUiMeasuring;
    } else if (m_uiStep == kUiStopKey && command == kCmdStop) {
        m_uiStep = kUiClose;
        PostMessageA(m_window, WM_CLOSE, 0, 0);
    }
}

void HostWindow::receive(SinkEvent* event) {
    int kind = event->kind;
    Mark mark;
    mark.kind = kind;
    mark.previous = -1;
    bool keep = false;
    if (kind == kTrackPoint || kind == kStrokePoint) {
        mark.x = event->position[0];
        mark.y = event->position[1];
        if (kind == kStrokePoint) {
            mark.previous = m_inStroke ? m_strokePoint : -1;
            m_strokePoint = m_marks.count();
        }
        if (!m_havePosition || mark.x < m_minX) m_minX = mark.x;
        if (!m_havePosition || mark.x > m_maxX) m_maxX = mark.x;
        if (!m_havePosition || mark.y < m_minY) m_minY = mark.y;
        if (!m_havePosition || mark.y > m_maxY) m_maxY = mark.y;
        m_lastX = mark.x;
        m_lastY = mark.y;
        m_havePosition = true;
        ++m_points;
        keep = true;
    } else if (kind == kButtonDown || kind == kButtonClick || kind == kButtonPress) {
        // Button events carry no position: they are drawn where the probe was last.
        mark.x = m_lastX;
        mark.y = m_lastY;
        keep = m_havePosition;
    } else if (kind == kStrokeBegin) {
        m_inStroke = true;
        m_strokePoint = -1;
    } else if (kind == kStrokeEnd) {
        m_inStroke = false;
    }
    if (kind >= 0 && kind < kKinds) ++m_counts[kind];
    ++m_calls;
    if (keep) m_marks.add(mark);
    free(event);
    m_lastEvent = GetTickCount();

    if (m_options.automatic && m_measuring && m_options.closeAfter >= 0 &&
        m_points >= m_options.closeAfter) {
        PostMessageA(m_window, WM_CLOSE, 0, 0);
        m_options.closeAfter = -1;
    }
}

// The repaint timer: whatever arrived since the last tick is drawn into the back buffer in
// one go, and the window repainted once, so that the cost of drawing follows the timer's
// rate and not the rate of points.
void HostWindow::tick() {
    DWORD now = GetTickCount();
    if (m_measuring && now - m_rateSince >= 1000) {
        m_rate = (m_points - m_rateBase) * 1000.0 / (now - m_rateSince);
        m_rateSince = now;
        m_rateBase = m_points;
    }
    if (m_drawn < m_marks.count()) {
        bool refit = m_view.empty();
        for (int i = m_drawn; i < m_marks.count() && !refit; ++i) {
            refit = !m_view.contains(m_marks[i].x, m_marks[i].y);
        }
        if (refit) {
            m_view.fit(m_minX, m_minY, m_maxX, m_maxY);
            redrawAll();
        } else {
            drawMarks(m_drawn);
        }
    }
    drawStatus();
    RECT area = {0, kToolbarHeight, m_width, kToolbarHeight + m_height};
    InvalidateRect(m_window, &area, FALSE);

    // --auto: the time limit holds whether or not a measurement ever started (m_started is set
    // when the run begins, in the message kAutoMessage).
    if (m_options.automatic && m_started && !m_closing &&
        now - m_started >= static_cast<DWORD>(m_options.timeoutMs)) {
        m_exitCode = 6;
        fprintf(stderr, "gui host: timed out after %d ms", m_options.timeoutMs);
        if (m_options.throughUi) fprintf(stderr, " waiting for %s", kUiStepNames[m_uiStep]);
        fprintf(stderr, " (%d calls arrived", m_calls);
        if (m_options.calls >= 0) fprintf(stderr, " of %d", m_options.calls);
        fprintf(stderr, ")\n");
        close();
    } else if (m_options.automatic && m_measuring) {
        // A tick from inside stop() (MeasureStop may let the timer through) leaves the stop
        // under way to finish.
        bool quiet = !m_stopping && m_lastEvent && m_calls >= m_options.calls &&
                     now - m_lastEvent >= static_cast<DWORD>(m_options.quietMs);
        if (quiet && m_options.throughUi) {
            if (m_uiStep == kUiMeasuring) {
                m_uiStep = kUiStopKey;
                PostMessageA(m_window, WM_KEYDOWN, VK_F6, 1);
            }
        } else if (quiet) {
            stop();
            close();
        }
    }
}

void HostWindow::layout() {
    RECT client;
    GetClientRect(m_window, &client);
    int width = client.right > 1 ? client.right : 1;
    int height = client.bottom - kToolbarHeight > kStatusHeight + 1 ? client.bottom - kToolbarHeight
                                                                    : kStatusHeight + 1;
    if (m_buffer && width == m_width && height == m_height) return;
    releaseBuffer();
    HDC dc = GetDC(m_window);
    m_buffer = CreateCompatibleDC(dc);
    m_bitmap = CreateCompatibleBitmap(dc, width, height);
    ReleaseDC(m_window, dc);
    m_oldBitmap = static_cast<HBITMAP>(SelectObject(m_buffer, m_bitmap));
    m_width = width;
    m_height = height;
    RECT plot = {12, 12, width - 12, height - kStatusHeight - 12};
    m_view.setPlot(plot);
    if (m_havePosition) m_view.fit(m_minX, m_minY, m_maxX, m_maxY);
    redrawAll();
}

void HostWindow::releaseBuffer() {
    if (!m_buffer) return;
    SelectObject(m_buffer, m_oldBitmap);
    DeleteObject(m_bitmap);
    DeleteDC(m_buffer);
    m_buffer = nullptr;
}

void HostWindow::redrawAll() {
    if (!m_buffer) return;
    RECT all = {0, 0, m_width, m_height - kStatusHeight};
    FillRect(m_buffer, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    drawMarks(0);
    drawStatus();
}

const COLORREF kTrackColour = RGB(120, 120, 120);
const COLORREF kStrokeColour = RGB(0, 70, 200);
const COLORREF kButtonColours[3] = {RGB(220, 0, 0), RGB(0, 160, 0), RGB(230, 130, 0)};

void HostWindow::drawMarks(int from) {
    if (!m_buffer || m_view.empty()) return;
    HRGN clip = CreateRectRgnIndirect(&m_view.plot());
    SelectClipRgn(m_buffer, clip);
    for (int i = from; i < m_marks.count(); ++i) drawMark(m_marks[i]);
    SelectClipRgn(m_buffer, nullptr);
    DeleteObject(clip);
    m_drawn = m_marks.count();
}

void HostWindow::drawMark(const Mark& mark) {
    POINT p = m_view.toPixel(mark.x, mark.y);
    HGDIOBJ oldPen, oldBrush;
    switch (mark.kind) {
        case kTrackPoint: {
            RECT dot = {p.x - 1, p.y - 1, p.x + 2, p.y + 2};
            HBRUSH brush = CreateSolidBrush(kTrackColour);
            FillRect(m_buffer, &dot, brush);
            DeleteObject(brush);
            break;
        }
        case kStrokePoint: {
            HPEN pen = CreatePen(PS_SOLID, 2, kStrokeColour);
            oldPen = SelectObject(m_buffer, pen);
            if (mark.previous >= 0) {  // the line from the stroke's previous point
                const Mark& previous = m_marks[mark.previous];
                POINT q = m_view.toPixel(previous.x, previous.y);
                MoveToEx(m_buffer, q.x, q.y, nullptr);
                LineTo(m_buffer, p.x, p.y);
            }
            RECT dot = {p.x - 2, p.y - 2, p.x + 3, p.y + 3};
            HBRUSH brush = CreateSolidBrush(kStrokeColour);
            FillRect(m_buffer, &dot, brush);
            DeleteObject(brush);
            SelectObject(m_buffer, oldPen);
            DeleteObject(pen);
            break;
        }
        default: {  // a button event: a ring, red down, green click, orange press
            HPEN pen = CreatePen(PS_SOLID, 2, kButtonColours[mark.kind - kButtonDown]);
            oldPen = SelectObject(m_buffer, pen);
            oldBrush = SelectObject(m_buffer, GetStockObject(NULL_BRUSH));
            int r = 6 + 3 * (mark.kind - kButtonDown);
            Ellipse(m_buffer, p.x - r, p.y - r, p.x + r + 1, p.y + r + 1);
            SelectObject(m_buffer, oldBrush);
            SelectObject(m_buffer, oldPen);
            DeleteObject(pen);
            break;
        }
    }
}

void HostWindow::drawStatus() {
    if (!m_buffer) return;
    RECT strip = {0, m_height - kStatusHeight, m_width, m_height};
    FillRect(m_buffer, &strip, reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1));
    char text[256];
    format(text, sizeof text, " %s | %s | %d points, %.0f points/s | %d strokes | last %s",
           m_plugin->IsConnected() ? "connected" : "not connected",
           m_measuring ? "measuring" : "stopped", m_points, m_rate, m_counts[kStrokeBegin],
           m_result);
    SetBkMode(m_buffer, TRANSPARENT);
    SetTextColor(m_buffer, RGB(0, 0, 0));
    HGDIOBJ oldFont = SelectObject(m_buffer, GetStockObject(DEFAULT_GUI_FONT));
    DrawTextA(m_buffer, text, -1, &strip, DT_SINGLELINE | DT_VCENTER | DT_LEFT);
    SelectObject(m_buffer, oldFont);
    if (m_window) {
        RECT area = {0, kToolbarHeight + strip.top, m_width, kToolbarHeight + m_height};
        InvalidateRect(m_window, &area, FALSE);
    }
}

// The window as it shows on the screen, frame and menu included, as an uncompressed 24-bit
// BMP; the report gives where the back buffer (plot and status line, below the buttons)
// starts in it.
bool HostWindow::saveBmp(const char* path) {
    RECT frame;
    GetWindowRect(m_window, &frame);
    POINT origin = {0, 0};
    ClientToScreen(m_window, &origin);
    int w = frame.right - frame.left, h = frame.bottom - frame.top;
    BITMAPINFO info;
    memset(&info, 0, sizeof info);
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = w;
    info.bmiHeader.biHeight = h;  // bottom-up, as BMP files store rows
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    HBITMAP picture = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    bool ok = false;
    if (picture && bits) {
        HGDIOBJ old = SelectObject(memory, picture);
        BitBlt(memory, 0, 0, w, h, screen, frame.left, frame.top, SRCCOPY);
        // The plot and status line from the back buffer itself: what the screen shows of them
        // may lag behind the last repaint.
        if (m_buffer) {
            BitBlt(memory, origin.x - frame.left, origin.y - frame.top + kToolbarHeight, m_width,
                   m_height, m_buffer, 0, 0, SRCCOPY);
        }
        GdiFlush();
        SelectObject(memory, old);
        DWORD stride = (static_cast<DWORD>(w) * 3 + 3) & ~3u;
        DWORD size = stride * static_cast<DWORD>(h);
        BITMAPFILEHEADER header;
        memset(&header, 0, sizeof header);
        header.bfType = 0x4D42;  // "BM"
        header.bfOffBits = sizeof header + sizeof info.bmiHeader;
        header.bfSize = header.bfOffBits + size;
        FILE* file = fopen(path, "wb");
        if (file) {
            ok = fwrite(&header, sizeof header, 1, file) == 1 &&
                 fwrite(&info.bmiHeader, sizeof info.bmiHeader, 1, file) == 1 &&
                 fwrite(bits, 1, size, file) == size;
            ok = fclose(file) == 0 && ok;
        }
    }
    if (picture) DeleteObject(picture);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    if (ok) {
        printf("bmp_view_origin %ld %ld\n", static_cast<long>(origin.x - frame.left),
               static_cast<long>(origin.y - frame.top + kToolbarHeight));
    }
    return ok;
}

void HostWindow::report() {
    for (int kind = 0; kind < kKinds; ++kind)
        printf("count %s %d\n", kKindNames[kind], m_counts[kind]);
    printf("points %d\n", m_points);
    printf("connect %ld\nstart %ld\nstop %ld\ndisconnect %ld\n", static_cast<long>(m_connectResult),
           static_cast<long>(m_startResult), static_cast<long>(m_stopResult),
           static_cast<long>(m_disconnectResult));
    printf("closed_while_measuring %d\n", m_closedWhileMeasuring ? 1 : 0);
    printf("repaints %d\n", m_repaints);
    if (m_options.feedPoints > 0) printf("feed_seconds %.3f\n", m_feedSeconds);
    printf("late_calls %ld\nlost %ld\n", static_cast<long>(m_sink.late()),
           static_cast<long>(m_sink.lost()));
    // Pixel = (plot centre) + (world - world centre) * scale, y pointing down; plot: the
    // rectangle the points are drawn in, both relative to the picture's client origin.
    const RECT& plot = m_view.plot();
    printf("view %.17g %.17g %.17g %.17g %.17g\n", m_view.centreX(), m_view.centreY(),
           m_view.scale(), m_view.pixelCentreX(), m_view.pixelCentreY());
    printf("plot %ld %ld %ld %ld\n", static_cast<long>(plot.left), static_cast<long>(plot.top),
           static_cast<long>(plot.right), static_cast<long>(plot.bottom));
}

bool parse(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        bool more = i + 1 < argc;
        if (!strcmp(a, "--auto")) {
            o->automatic = true;
        } else if (!strcmp(a, "--through-ui")) {
            o->throughUi = true;
        } else if (!strcmp(a, "--plugin") && more) {
            o->plugin = argv[++i];
        } else if (!strcmp(a, "--arm-dir") && more) {
            o->armDir = argv[++i];
        } else if (!strcmp(a, "--bmp") && more) {
            o->bmp = argv[++i];
        } else if (!strcmp(a, "--button-mode") && more) {
            o->buttonMode = atoi(argv[++i]);
        } else if (!strcmp(a, "--detect") && more) {
            o->detect = atoi(argv[++i]);
        } else if (!strcmp(a, "--close-after") && more) {
            o->closeAfter = atoi(argv[++i]);
        } else if (!strcmp(a, "--quiet-ms") && more) {
            o->quietMs = atoi(argv[++i]);
        } else if (!strcmp(a, "--calls") && more) {
            o->calls = atoi(argv[++i]);
        } else if (!strcmp(a, "--timeout-ms") && more) {
            o->timeoutMs = atoi(argv[++i]);
        } else if (!strcmp(a, "--feed") && i + 2 < argc) {
            o->feedPoints = atoi(argv[++i]);
            o->feedRate = atoi(argv[++i]);
            if (o->feedPoints < 1 || o->feedRate < 1) return false;
        } else {
            return false;
        }
    }
    return o->buttonMode >= 0 && o->buttonMode <= 2;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, &options)) {
        fprintf(stderr,
                "usage: kvo_gui_host [--plugin PATH] [--arm-dir DIR] [--button-mode 0|1|2] "
                "[--detect N] [--auto [--through-ui] [--close-after N] [--bmp FILE] [--quiet-ms N] "
                "[--calls N] [--timeout-ms N] [--feed N RATE]]\n");
        return 1;
    }
    char pluginPath[MAX_PATH];
    if (options.plugin) {
        format(pluginPath, sizeof pluginPath, "%s", options.plugin);
    } else {
        defaultPluginPath(pluginPath, sizeof pluginPath);
    }
    Plugin plugin;
    if (!loadPlugin(pluginPath, &plugin)) return 2;
    if (plugin.ButtonModeAvailable() == KVO_INACTIVE_BUTTON_MODES) {
        fprintf(stderr,
                "gui host: the plug-in is inactive: its file must be named "
                "KvoScannerCimcore.dll\n");
        FreeLibrary(plugin.module);
        return 2;
    }
    SavedValue saved;
    if (options.armDir) pointArmLibraryAt(options.armDir, &saved);

    int result = 0;
    {
        HostWindow window(options, &plugin);
        if (!window.create()) {
            fprintf(stderr, "gui host: cannot create the window\n");
            result = 2;
        } else {
            // F5 and F6 reach the window whichever control has the focus.
            ACCEL keys[2] = {{FVIRTKEY, VK_F5, kCmdStart}, {FVIRTKEY, VK_F6, kCmdStop}};
            HACCEL table = CreateAcceleratorTableA(keys, 2);
            MSG message;
            while (GetMessageA(&message, nullptr, 0, 0) > 0) {
                if (table && TranslateAcceleratorA(window.handle(), table, &message)) continue;
                TranslateMessage(&message);
                DispatchMessageA(&message);
            }
            if (table) DestroyAcceleratorTable(table);
            result = window.exitCode();
            window.report();
        }
    }
    // The window is gone and the measurement stopped: no sink call can come any more.
    FreeLibrary(plugin.module);
    printf("unloaded 1\n");
    restore(saved);
    fflush(stdout);
    return result;
}
