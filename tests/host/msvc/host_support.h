// What the hosts built in MSVC mode share: a report on stdout, a clock, the plug-in loaded by
// path with its 20 functions resolved by name, the arm library's registry value, the virtual
// arm's control calls, a sink that records its calls, threads and a watcher of the plug-in's
// modal windows. The C runtime and Win32 only: no C++ library.
#pragma once

#include <windows.h>

#include "KvoScannerCimcore.h"

namespace host {

// One line of the report, printf-style; flushed at once (the parent reads it after a kill).
void say(const char* format, ...);
// Milliseconds from a fixed point, with sub-millisecond resolution.
double nowMs();

struct Plugin {
    HMODULE module = nullptr;
    decltype(&::ButtonModeAvailable) ButtonModeAvailable = nullptr;
    decltype(&::ButtonModeGet) ButtonModeGet = nullptr;
    decltype(&::ButtonModeSet) ButtonModeSet = nullptr;
    decltype(&::Config) Config = nullptr;
    decltype(&::Connect) Connect = nullptr;
    decltype(&::DetectGet) DetectGet = nullptr;
    decltype(&::DetectSet) DetectSet = nullptr;
    decltype(&::GetPluginVersion) GetPluginVersion = nullptr;
    decltype(&::IsConnected) IsConnected = nullptr;
    decltype(&::MeasureStart) MeasureStart = nullptr;
    decltype(&::MeasureStop) MeasureStop = nullptr;
    decltype(&::MouseGet) MouseGet = nullptr;
    decltype(&::MouseSet) MouseSet = nullptr;
    decltype(&::Reset) Reset = nullptr;
    decltype(&::SensorGet) SensorGet = nullptr;
    decltype(&::SensorGetList) SensorGetList = nullptr;
    decltype(&::SensorSet) SensorSet = nullptr;
    decltype(&::SetDiameter) SetDiameter = nullptr;
    decltype(&::SoundGet) SoundGet = nullptr;
    decltype(&::SoundSet) SoundSet = nullptr;
};
// Loads the plug-in from this path and resolves all 20 names; false (and a report line) when
// the file or a name is missing.
bool loadPlugin(const char* path, Plugin* plugin);

// Sets HKCU\SOFTWARE\Romer\WinRDS\General "InstallDirectory" to this folder.
bool setInstallDirectory(const char* directory);
// "<directory>\winrds.dll" into a buffer of MAX_PATH characters.
void armLibraryPath(const char* directory, char* path);

// The virtual arm's control calls (tools/virtual-arm/virtual_arm.h). On i686 they are resolved
// from the library at this path, the one the plug-in loads, so both see one instance. The x64
// plug-in loads its arm library in its 32-bit bridge: there they come from kvo_arm_control.dll
// beside this program, which reaches that arm through the arm's control channel, opened by
// openArmControl before the first Connect (the bridge that Connect starts inherits it).
struct Arm {
    HMODULE module = nullptr;
    void (*reset)() = nullptr;
    void (*queueSample)(double, double, double, double, double, double, int, int) = nullptr;
    void (*queueEvent)(int, int) = nullptr;
    void (*setBlocking)(int) = nullptr;
    int (*waitUntilConsumed)(int) = nullptr;
    int (*waitsInProgress)() = nullptr;
    int (*samplesDelivered)() = nullptr;
    void (*setHang)(const char*, int) = nullptr;
};
bool loadArm(const char* armLibrary, Arm* arm);
// Opens the control of the virtual arm in this folder for loadArm (x64; nothing to do on
// i686); false (and a report line) when it cannot.
bool openArmControl(const char* armDirectory);
// Whether the arm library at this path is loaded still: in this process on i686, in the
// plug-in's bridge on x64 (still there after 2 s).
bool armLibraryLoaded(const char* armLibrary);

// A sink that records each call as a short text: "AB" AcquisitionBegin, "T(x,y,z)" TrackPoint,
// "SB" StrokeBegin, "SP(x,y,z)" StrokePoint, "SE" StrokeEnd, "BD1" ButtonDown(1), "BC"
// ButtonClick, "BP" ButtonPress, "slot0" the slot never to be called. After recording, each
// call hands its text to onCall(), which a host overrides to act (send a message, wait, throw).
class RecordingSink : public MeasureSink {
  public:
    enum { kMaxCalls = 4096, kCallLength = 48 };
    RecordingSink();
    ~RecordingSink();

    void Unused() override;
    void ButtonClick() override;
    void ButtonPress() override;
    void AcquisitionBegin() override;
    void StrokePoint(PointRecord* point) override;
    void StrokeBegin() override;
    void StrokeEnd() override;
    void TrackPoint(PointRecord* point) override;
    void ButtonDown(int32_t value) override;

    // A further virtual function after the nine, as the header allows.
    virtual void onCall(const char* call);

    int count();
    // Copies call `index` into text (kCallLength characters); false past the end.
    bool call(int index, char* text);
    // Point calls whose record was not the one record with its pointers into itself.
    int badRecords();
    // "call <text>" for each call.
    void report();

  private:
    void record(const char* call);
    void point(const char* kind, const PointRecord* point);
    CRITICAL_SECTION m_lock;
    int m_count = 0;
    int m_badRecords = 0;
    const PointRecord* m_record = nullptr;
    char (*m_calls)[kCallLength];  // on the heap: the stacks here have no probes
};

// Starts a thread; closes nothing on failure (null).
HANDLE startThread(DWORD(WINAPI* function)(void*), void* argument);

// A thread that looks every 20 ms for visible top-level windows of class "#32770" in this
// process and hands each to inspect() (on the watcher's thread) until stopped.
class DialogWatcher {
  public:
    explicit DialogWatcher(void (*inspect)(HWND dialog, void* context), void* context);
    ~DialogWatcher();

  private:
    static DWORD WINAPI run(void* self);
    static BOOL CALLBACK visit(HWND window, LPARAM self);
    void (*m_inspect)(HWND, void*);
    void* m_context;
    volatile LONG m_stop = 0;
    HANDLE m_thread = nullptr;
};

// The caption of a window into a buffer of `size` characters.
void captionOf(HWND window, char* text, int size);
// Closes a message box or dialog as its OK button would.
void pressOk(HWND dialog);

}  // namespace host
