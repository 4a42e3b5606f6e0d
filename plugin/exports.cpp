// The 20 functions the host calls. Each forwards to the driver operation of the same name,
// or returns its fixed fallback, touching no argument, when the plug-in is inactive. The
// public header declares them: the definitions here must match it exactly.

// Windows: the .def file alone decides the export table. POSIX: the version script does, for
// symbols of default visibility.
#if defined(_WIN32)
#define KVO_EXPORT
#else
#define KVO_EXPORT __attribute__((visibility("default")))
#endif
#define KVO_SCANNER_API KVO_EXPORT

#include <cstdint>

#include "driver/kvo_scan3d_cimcore.h"
#include "driver/sensor_entry.h"
#include "include/KvoScannerCimcore.h"
#include "plugin/module.h"

#define KVO_FORWARD(fallback, call)             \
    KvoScan3DCimcore* driver = theApp.m_driver; \
    return driver ? driver->call : (fallback)

extern "C" {

KVO_EXPORT int32_t ButtonModeAvailable() {
    KVO_FORWARD(0x100000, ButtonModeAvailable());
}
KVO_EXPORT int32_t ButtonModeGet() {
    KVO_FORWARD(1, ButtonModeGet());
}
KVO_EXPORT int32_t ButtonModeSet(int32_t mode) {
    KVO_FORWARD(1, ButtonModeSet(mode));
}
KVO_EXPORT int32_t Config() {
    KVO_FORWARD(1, Config());
}
KVO_EXPORT int32_t Connect(int32_t mode) {
    KVO_FORWARD(1, Connect(mode));
}
KVO_EXPORT int32_t DetectGet() {
    KVO_FORWARD(1, DetectGet());
}
KVO_EXPORT int32_t DetectSet(int32_t mode) {
    KVO_FORWARD(1, DetectSet(mode));
}
KVO_EXPORT int32_t GetPluginVersion(int32_t a, int32_t b) {
    KVO_FORWARD(1, GetPluginVersion(a, b));
}
KVO_EXPORT int32_t IsConnected() {
    KVO_FORWARD(0, IsConnected());
}
KVO_EXPORT int32_t MeasureStart(MeasureSink* sink) {
    KVO_FORWARD(1, MeasureStart(sink));
}
KVO_EXPORT int32_t MeasureStop() {
    KVO_FORWARD(1, MeasureStop());
}
KVO_EXPORT int32_t MouseGet() {
    KVO_FORWARD(1, MouseGet());
}
KVO_EXPORT int32_t MouseSet(int32_t mode) {
    KVO_FORWARD(1, MouseSet(mode));
}
KVO_EXPORT int32_t Reset() {
    KVO_FORWARD(1, Reset());
}
KVO_EXPORT int32_t SensorGet(int32_t* sensor, double* radius, int32_t* third) {
    KVO_FORWARD(1, SensorGet(sensor, radius, third));
}
KVO_EXPORT int32_t SensorGetList(SensorEntry* list, int32_t unused, int32_t* count) {
    KVO_FORWARD(0, SensorGetList(list, unused, count));
}
KVO_EXPORT int32_t SensorSet(int32_t sensor) {
    KVO_FORWARD(0, SensorSet(sensor));
}
KVO_EXPORT int32_t SetDiameter(float diameter) {
    KVO_FORWARD(1, SetDiameter(diameter));
}
KVO_EXPORT bool SoundGet() {
    KVO_FORWARD(false, SoundGet() != 0);
}
KVO_EXPORT int32_t SoundSet(int32_t on) {
    KVO_FORWARD(1, SoundSet(on));
}

}  // extern "C"
