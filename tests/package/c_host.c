/* A host written in C, as far as C reaches: the public header's functions, records and
   constants used from C. tests/package/check_c_header.sh compiles it (never runs it) with clang
   in Microsoft's ABI and with mingw-w64 gcc, warnings as errors. The layout checks below are
   this C compiler's own view of the records, independent of the header's checks. */
#include "KvoScannerCimcore.h"

/* C11 has _Static_assert; before it, an array whose size is negative when the check fails. */
#if defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define HOST_CHECK(condition, name) _Static_assert(condition, #name)
#else
#define HOST_CHECK(condition, name) typedef char host_check_##name[(condition) ? 1 : -1]
#endif

/* PointRecord: two pointers first, so its layout follows the pointer size (32-bit and 64-bit
   hosts); SensorEntry holds no pointer and is the same on both. */
#if UINTPTR_MAX == 0xFFFFFFFFu
HOST_CHECK(sizeof(PointRecord) == 64, point_record_size);
HOST_CHECK(offsetof(PointRecord, position) == 0x00, point_record_position_pointer);
HOST_CHECK(offsetof(PointRecord, direction) == 0x04, point_record_direction_pointer);
HOST_CHECK(offsetof(PointRecord, reserved08) == 0x08, point_record_reserved08);
HOST_CHECK(offsetof(PointRecord, positionValues) == 0x10, point_record_position_values);
HOST_CHECK(offsetof(PointRecord, directionValues) == 0x28, point_record_direction_values);
#else
HOST_CHECK(sizeof(void*) == 8, pointer_size);
HOST_CHECK(sizeof(PointRecord) == 72, point_record_size);
HOST_CHECK(offsetof(PointRecord, position) == 0x00, point_record_position_pointer);
HOST_CHECK(offsetof(PointRecord, direction) == 0x08, point_record_direction_pointer);
HOST_CHECK(offsetof(PointRecord, reserved08) == 0x10, point_record_reserved08);
HOST_CHECK(offsetof(PointRecord, reserved0C) == 0x14, point_record_reserved0c);
HOST_CHECK(offsetof(PointRecord, positionValues) == 0x18, point_record_position_values);
HOST_CHECK(offsetof(PointRecord, directionValues) == 0x30, point_record_direction_values);
#endif
HOST_CHECK(sizeof(SensorEntry) == 168, sensor_entry_size);
HOST_CHECK(offsetof(SensorEntry, value) == 8, sensor_entry_value);
HOST_CHECK(offsetof(SensorEntry, flag) == 16, sensor_entry_flag);
HOST_CHECK(offsetof(SensorEntry, label) == 20, sensor_entry_label);
HOST_CHECK(sizeof(((SensorEntry*)0)->label) == 48, sensor_entry_label_size);
/* SoundGet's result: one unsigned byte, as C++'s bool is passed. */
HOST_CHECK(sizeof(KvoBool) == 1, bool_size);
HOST_CHECK((KvoBool)-1 > 0, bool_unsigned);

/* The 20 exports as a C host resolves them: cdecl function pointers of these exact types (an
   assignment of a function of another type or calling convention is an error here). Written
   with __cdecl itself, not the header's macro: a wrong macro must show. */
typedef int32_t(__cdecl* NoArgument)(void);
typedef int32_t(__cdecl* OneArgument)(int32_t);

NoArgument host_no_argument[] = {&ButtonModeAvailable, &ButtonModeGet, &Config,   &DetectGet,
                                 &IsConnected,         &MeasureStop,   &MouseGet, &Reset};
OneArgument host_one_argument[] = {&ButtonModeSet, &Connect,   &DetectSet,
                                   &MouseSet,      &SensorSet, &SoundSet};
int32_t(__cdecl* host_get_plugin_version)(int32_t, int32_t) = &GetPluginVersion;
int32_t(__cdecl* host_measure_start)(MeasureSink*) = &MeasureStart;
int32_t(__cdecl* host_sensor_get)(int32_t*, double*, int32_t*) = &SensorGet;
int32_t(__cdecl* host_sensor_get_list)(SensorEntry*, int32_t, int32_t*) = &SensorGetList;
int32_t(__cdecl* host_set_diameter)(float) = &SetDiameter;
KvoBool(__cdecl* host_sound_get)(void) = &SoundGet;

/* The sink is made by C++ code; C hands its address on, typed or as void*. */
int32_t host_start(MeasureSink* sink_made_in_cxx, void* same_sink) {
    if (MeasureStart(sink_made_in_cxx) != KVO_OK) return KVO_REFUSED;
    MeasureStop();
    return MeasureStart(same_sink);
}

/* The records as a C host reads them. */
double host_height(const PointRecord* point) {
    return point->position[2] + point->positionValues[2] - point->directionValues[2];
}

int32_t host_probe_label(char* first_char) {
    static SensorEntry list[2];
    int32_t count = 0;
    int sound = SoundGet() != 0;
    if (SensorGetList(list, 0, &count) != 2 || count != 2) return 0;
    *first_char = list[0].label[0];
    return list[1].number + list[1].flag + sound;
}

int32_t host_connect(void) {
    SoundSet(1);
    return Connect(KVO_CONNECT) == KVO_OK && IsConnected() ? KVO_OK : KVO_REFUSED;
}
