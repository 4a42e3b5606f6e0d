/* KvoScannerCimcore.h: the interface of the scanner plug-in KvoScannerCimcore.dll for host
   programs, in C++ (Microsoft's compiler, mingw-w64 g++, g++ on Linux).

   The plug-in is a 32-bit DLL: load it with LoadLibraryA and resolve each function by name
   with GetProcAddress; the declarations below give the exact types, e.g.

       HMODULE dll = LoadLibraryA("KvoScannerCimcore.dll");
       auto connect = reinterpret_cast<decltype(&Connect)>(GetProcAddress(dll, "Connect"));

   (define KVO_SCANNER_NO_PROTOTYPES before including this header to leave out the
   prototypes, for instance when the host has symbols of its own with these names).
   docs/integration.md tells what each function does, in which order to call them, on which
   threads, and what the results mean. */
#ifndef KVO_SCANNER_CIMCORE_H
#define KVO_SCANNER_CIMCORE_H

#ifndef __cplusplus
#error "KvoScannerCimcore.h is a C++ header: the sink is a C++ class."
#endif

#include <stddef.h>
#include <stdint.h>

/* The exported functions are plain cdecl functions: the caller removes the arguments. */
#if defined(_WIN32)
#define KVO_CDECL __cdecl
#else
#define KVO_CDECL
#endif

/* Set by the plug-in's own build to export the functions; empty for hosts. */
#ifndef KVO_SCANNER_API
#define KVO_SCANNER_API
#endif

/* ---- records -------------------------------------------------------------------------- */

/* The current probe position and direction, handed to MeasureSink::TrackPoint and
   StrokePoint. Always the same record inside the plug-in: valid during the call only (the
   next sample overwrites it), so copy what you keep. Lengths are in the arm library's unit
   (the plug-in passes position and direction on unchanged); there is no time stamp: stamp
   the call when it arrives. */
struct PointRecord {
    double* position;          /* 0x00: points to positionValues */
    double* direction;         /* 0x04: points to directionValues */
    int32_t reserved08;        /* 0x08: 0 */
    int32_t reserved0C;        /* 0x0C: 0 */
    double positionValues[3];  /* 0x10: x, y, z */
    double directionValues[3]; /* 0x28: i, j, k */
};

/* One entry of the probe list that SensorGetList fills (two entries). Only number, value,
   flag and label are written: zero the buffer before the call. */
struct SensorEntry {
    int32_t number; /* 0x00: 0 automatic detection, 1 manual (see SensorSet) */
    uint8_t reserved04[4];
    double value;   /* 0x08: 0.0 */
    int32_t flag;   /* 0x10: 1 */
    char label[48]; /* 0x14: NUL-terminated; ends in "\n" */
    uint8_t reserved44[100];
};

/* ---- the sink ------------------------------------------------------------------------- */

/* What the plug-in calls during a measurement, from its acquisition thread, one call at a
   time. Derive from it and implement the eight called functions. Rules that keep the table
   of virtual functions as the plug-in calls it, with any of the three compilers:
   - Unused is slot 0: never called, but it must be there; the called functions are slots 1
     to 8 in this order.
   - Ordinary member functions (thiscall on 32-bit Windows): no __stdcall or __cdecl.
   - No virtual destructor in this interface (one compiler gives it one slot, another two),
     no overloaded virtual functions, nothing returned by value. A derived class may add
     members and further virtual functions after these nine.
   The plug-in never deletes a sink; it must live until MeasureStop has returned. */
class MeasureSink {
  public:
    virtual void Unused() = 0;                        /* slot 0, never called */
    virtual void ButtonClick() = 0;                   /* slot 1: button 2 released, a click */
    virtual void ButtonPress() = 0;                   /* slot 2: button 2 released, long */
    virtual void AcquisitionBegin() = 0;              /* slot 3: once, first */
    virtual void StrokePoint(PointRecord* point) = 0; /* slot 4: a point of the stroke */
    virtual void StrokeBegin() = 0;                   /* slot 5 */
    virtual void StrokeEnd() = 0;                     /* slot 6 */
    virtual void TrackPoint(PointRecord* point) = 0;  /* slot 7: moved, not in a stroke */
    virtual void ButtonDown(int32_t value) = 0;       /* slot 8: button 2 down; value 1 */

  protected:
    ~MeasureSink() {}
};

/* ---- layout checks (32-bit builds, where the pointers are 4 bytes) --------------------- */

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(offsetof(PointRecord, direction) == 0x04, "PointRecord direction pointer");
static_assert(offsetof(PointRecord, reserved08) == 0x08, "PointRecord 0x08");
static_assert(offsetof(PointRecord, positionValues) == 0x10, "PointRecord position");
static_assert(offsetof(PointRecord, directionValues) == 0x28, "PointRecord direction");
static_assert(sizeof(PointRecord) == 64, "PointRecord size");
#endif
static_assert(offsetof(SensorEntry, value) == 8, "SensorEntry value");
static_assert(offsetof(SensorEntry, flag) == 16, "SensorEntry flag");
static_assert(offsetof(SensorEntry, label) == 20, "SensorEntry label");
static_assert(sizeof(SensorEntry) == 168, "SensorEntry size");

/* ---- results and arguments ------------------------------------------------------------ */

static const int32_t KVO_OK = 0;
/* Connect: the arm refused (the arm library's message was shown); MeasureStart: refused. */
static const int32_t KVO_REFUSED = 2;
/* MeasureStop: there was no measurement to stop. */
static const int32_t KVO_NOTHING_TO_STOP = 1;

/* Connect's mode. */
static const int32_t KVO_DISCONNECT = 0;
static const int32_t KVO_CONNECT = 1;
static const int32_t KVO_RESET = 2;

/* ButtonModeSet: 0 single points, 1 strokes while button 1 is held, 2 strokes toggled by
   button 1. ButtonModeAvailable answers KVO_BUTTON_MODES (modes 0 to 2) when the plug-in is
   active, KVO_INACTIVE_BUTTON_MODES when it was loaded under another file name. */
static const int32_t KVO_SINGLE_POINTS = 0;
static const int32_t KVO_HELD_STROKES = 1;
static const int32_t KVO_TOGGLED_STROKES = 2;
static const int32_t KVO_BUTTON_MODES = 7;
static const int32_t KVO_INACTIVE_BUTTON_MODES = 0x100000;

/* SensorSet: 1 automatic probe detection, any other value manual selection. */
static const int32_t KVO_SENSOR_AUTOMATIC = 1;
/* MouseSet: 4 turns the arm's remote mouse on (outside measurements), any other off. */
static const int32_t KVO_MOUSE_REMOTE = 4;

/* ---- the 20 exported functions --------------------------------------------------------- */

#ifndef KVO_SCANNER_NO_PROTOTYPES
extern "C" {
KVO_SCANNER_API int32_t KVO_CDECL ButtonModeAvailable();
KVO_SCANNER_API int32_t KVO_CDECL ButtonModeGet();
KVO_SCANNER_API int32_t KVO_CDECL ButtonModeSet(int32_t mode);
KVO_SCANNER_API int32_t KVO_CDECL Config();
KVO_SCANNER_API int32_t KVO_CDECL Connect(int32_t mode);
KVO_SCANNER_API int32_t KVO_CDECL DetectGet();
KVO_SCANNER_API int32_t KVO_CDECL DetectSet(int32_t mode);
/* Both arguments are ignored: never read, never written. Returns 0. */
KVO_SCANNER_API int32_t KVO_CDECL GetPluginVersion(int32_t unused1, int32_t unused2);
KVO_SCANNER_API int32_t KVO_CDECL IsConnected();
KVO_SCANNER_API int32_t KVO_CDECL MeasureStart(MeasureSink* sink);
KVO_SCANNER_API int32_t KVO_CDECL MeasureStop();
KVO_SCANNER_API int32_t KVO_CDECL MouseGet();
KVO_SCANNER_API int32_t KVO_CDECL MouseSet(int32_t mode);
KVO_SCANNER_API int32_t KVO_CDECL Reset();
/* Each pointer may be null. third: always set to 1 (reserved). */
KVO_SCANNER_API int32_t KVO_CDECL SensorGet(int32_t* sensor, double* radius, int32_t* third);
/* list: room for 2 entries, zeroed; the int is ignored; count: set to 2. Returns 2. */
KVO_SCANNER_API int32_t KVO_CDECL SensorGetList(SensorEntry* list, int32_t unused, int32_t* count);
KVO_SCANNER_API int32_t KVO_CDECL SensorSet(int32_t sensor);
/* -1.0 is ignored. */
KVO_SCANNER_API int32_t KVO_CDECL SetDiameter(float diameter);
/* A one-byte boolean (only AL is set on 32-bit Windows). */
KVO_SCANNER_API bool KVO_CDECL SoundGet();
KVO_SCANNER_API int32_t KVO_CDECL SoundSet(int32_t on);
}
#endif

#endif /* KVO_SCANNER_CIMCORE_H */
