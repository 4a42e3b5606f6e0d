/* KvoScannerCimcore.h: the interface of the scanner plug-in KvoScannerCimcore.dll for host
   programs, in C++ (Microsoft's compiler, mingw-w64 g++, g++ on Linux) and in C (C89 and
   later, with <stdint.h>: the functions, the records and the constants; the sink class is
   C++ only).

   The plug-in is a 32-bit DLL, and for 64-bit hosts an x64 DLL of the same name (with
   kvo-arm-bridge.exe beside it): load it with LoadLibraryA and resolve each function by name
   with GetProcAddress; the declarations below give the exact types, e.g. in C++

       HMODULE dll = LoadLibraryA("KvoScannerCimcore.dll");
       auto connect = reinterpret_cast<decltype(&Connect)>(GetProcAddress(dll, "Connect"));

   and in C

       int32_t (__cdecl *connect)(int32_t) =
           (int32_t (__cdecl *)(int32_t))GetProcAddress(dll, "Connect");

   (define KVO_SCANNER_NO_PROTOTYPES before including this header to leave out the
   prototypes, for instance when the host has symbols of its own with these names).

   In C, MeasureSink is an incomplete type: MeasureStart takes the address of a sink object
   that C++ code made (see the class below), which C only passes on. SoundGet's result is a
   KvoBool, C++'s bool and in C an unsigned char: one byte, 0 or 1, returned in AL on 32-bit
   Windows by both. The constants are static const variables: values, not constant
   expressions in C (no case labels).
   docs/integration.md tells what each function does, in which order to call them, on which
   threads, and what the results mean. */
#ifndef KVO_SCANNER_CIMCORE_H
#define KVO_SCANNER_CIMCORE_H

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

/* SoundGet's one-byte result. C gets an unsigned char: it is passed like C++'s bool (one
   byte; in AL on 32-bit Windows, with Microsoft's compiler and mingw-w64 alike). */
#ifdef __cplusplus
typedef bool KvoBool;
#else
typedef unsigned char KvoBool;
#endif

/* C: the records without the word struct, and the sink as an incomplete type that C code
   only passes on. */
#ifndef __cplusplus
typedef struct PointRecord PointRecord;
typedef struct SensorEntry SensorEntry;
typedef struct MeasureSink MeasureSink;
#endif

/* ---- records -------------------------------------------------------------------------- */

/* The current probe position and direction, handed to MeasureSink::TrackPoint and
   StrokePoint. Always the same record inside the plug-in: valid during the call only (the
   next sample overwrites it), so copy what you keep. Lengths are in the arm library's unit
   (the plug-in passes position and direction on unchanged); there is no time stamp: stamp
   the call when it arrives. The two pointers make the layout differ between 32-bit hosts
   (64 bytes) and 64-bit hosts (72 bytes); the offsets are given as 32-bit / 64-bit, and
   both layouts are checked under "layout checks" below. */
struct PointRecord {
    double* position;          /* 0x00 / 0x00: points to positionValues */
    double* direction;         /* 0x04 / 0x08: points to directionValues */
    int32_t reserved08;        /* 0x08 / 0x10: 0 */
    int32_t reserved0C;        /* 0x0C / 0x14: 0 */
    double positionValues[3];  /* 0x10 / 0x18: x, y, z */
    double directionValues[3]; /* 0x28 / 0x30: i, j, k */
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

/* ---- the sink (C++) ------------------------------------------------------------------- */

#ifdef __cplusplus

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
#endif /* __cplusplus */

/* ---- layout checks: 32-bit hosts (4-byte pointers) and 64-bit hosts (8-byte pointers) --- */

/* C++ static_assert; in C (any version) a typedef of an array whose size is negative when
   the condition fails. */
#ifdef __cplusplus
#define KVO_LAYOUT_CHECK(condition, name) static_assert(condition, #name)
#else
#define KVO_LAYOUT_CHECK(condition, name) typedef char kvo_layout_##name[(condition) ? 1 : -1]
#endif
KVO_LAYOUT_CHECK(offsetof(PointRecord, position) == 0x00, PointRecord_position_pointer);
#if UINTPTR_MAX == 0xFFFFFFFFu
KVO_LAYOUT_CHECK(offsetof(PointRecord, direction) == 0x04, PointRecord_direction_pointer);
KVO_LAYOUT_CHECK(offsetof(PointRecord, reserved08) == 0x08, PointRecord_0x08);
KVO_LAYOUT_CHECK(offsetof(PointRecord, reserved0C) == 0x0C, PointRecord_0x0C);
KVO_LAYOUT_CHECK(offsetof(PointRecord, positionValues) == 0x10, PointRecord_position);
KVO_LAYOUT_CHECK(offsetof(PointRecord, directionValues) == 0x28, PointRecord_direction);
KVO_LAYOUT_CHECK(sizeof(PointRecord) == 64, PointRecord_size);
#else
KVO_LAYOUT_CHECK(sizeof(void*) == 8, pointer_size);
KVO_LAYOUT_CHECK(offsetof(PointRecord, direction) == 0x08, PointRecord_direction_pointer);
KVO_LAYOUT_CHECK(offsetof(PointRecord, reserved08) == 0x10, PointRecord_0x10);
KVO_LAYOUT_CHECK(offsetof(PointRecord, reserved0C) == 0x14, PointRecord_0x14);
KVO_LAYOUT_CHECK(offsetof(PointRecord, positionValues) == 0x18, PointRecord_position);
KVO_LAYOUT_CHECK(offsetof(PointRecord, directionValues) == 0x30, PointRecord_direction);
KVO_LAYOUT_CHECK(sizeof(PointRecord) == 72, PointRecord_size);
#endif
KVO_LAYOUT_CHECK(offsetof(SensorEntry, value) == 8, SensorEntry_value);
KVO_LAYOUT_CHECK(offsetof(SensorEntry, flag) == 16, SensorEntry_flag);
KVO_LAYOUT_CHECK(offsetof(SensorEntry, label) == 20, SensorEntry_label);
KVO_LAYOUT_CHECK(sizeof(SensorEntry) == 168, SensorEntry_size);
KVO_LAYOUT_CHECK(sizeof(KvoBool) == 1, KvoBool_size);
#undef KVO_LAYOUT_CHECK

/* ---- results and arguments ------------------------------------------------------------ */

static const int32_t KVO_OK = 0;
/* Connect: the arm refused (the arm library's message was shown), or the arm library threw
   (no message); MeasureStart: refused. */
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
#ifdef __cplusplus
extern "C" {
#endif
KVO_SCANNER_API int32_t KVO_CDECL ButtonModeAvailable(void);
KVO_SCANNER_API int32_t KVO_CDECL ButtonModeGet(void);
KVO_SCANNER_API int32_t KVO_CDECL ButtonModeSet(int32_t mode);
KVO_SCANNER_API int32_t KVO_CDECL Config(void);
KVO_SCANNER_API int32_t KVO_CDECL Connect(int32_t mode);
KVO_SCANNER_API int32_t KVO_CDECL DetectGet(void);
KVO_SCANNER_API int32_t KVO_CDECL DetectSet(int32_t mode);
/* Both arguments are ignored: never read, never written. Returns 0. */
KVO_SCANNER_API int32_t KVO_CDECL GetPluginVersion(int32_t unused1, int32_t unused2);
KVO_SCANNER_API int32_t KVO_CDECL IsConnected(void);
KVO_SCANNER_API int32_t KVO_CDECL MeasureStart(MeasureSink* sink);
KVO_SCANNER_API int32_t KVO_CDECL MeasureStop(void);
KVO_SCANNER_API int32_t KVO_CDECL MouseGet(void);
KVO_SCANNER_API int32_t KVO_CDECL MouseSet(int32_t mode);
KVO_SCANNER_API int32_t KVO_CDECL Reset(void);
/* Each pointer may be null. third: always set to 1 (reserved). */
KVO_SCANNER_API int32_t KVO_CDECL SensorGet(int32_t* sensor, double* radius, int32_t* third);
/* list: room for 2 entries, zeroed; the int is ignored; count: set to 2. Returns 2. */
KVO_SCANNER_API int32_t KVO_CDECL SensorGetList(SensorEntry* list, int32_t unused, int32_t* count);
KVO_SCANNER_API int32_t KVO_CDECL SensorSet(int32_t sensor);
/* -1.0 is ignored. */
KVO_SCANNER_API int32_t KVO_CDECL SetDiameter(float diameter);
/* A one-byte boolean (only AL is set on 32-bit Windows). */
KVO_SCANNER_API KvoBool KVO_CDECL SoundGet(void);
KVO_SCANNER_API int32_t KVO_CDECL SoundSet(int32_t on);
#ifdef __cplusplus
}
#endif
#endif

#endif /* KVO_SCANNER_CIMCORE_H */
