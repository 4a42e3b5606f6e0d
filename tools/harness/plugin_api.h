// The scanner plug-in's 20 exported functions as a host sees them: plain cdecl functions,
// resolved by name from the loaded library.
#pragma once

#include <cstdint>
#include <string>

#include "acquisition/measure_sink.h"

#if defined(_WIN32)
#define KVO_HOST_CDECL __cdecl
#else
#define KVO_HOST_CDECL
#endif

namespace harness {

struct PluginApi {
    using Int = int32_t(KVO_HOST_CDECL*)();
    using IntInt = int32_t(KVO_HOST_CDECL*)(int32_t);

    Int ButtonModeAvailable = nullptr;
    Int ButtonModeGet = nullptr;
    IntInt ButtonModeSet = nullptr;
    Int Config = nullptr;
    IntInt Connect = nullptr;
    Int DetectGet = nullptr;
    IntInt DetectSet = nullptr;
    int32_t(KVO_HOST_CDECL* GetPluginVersion)(int32_t, int32_t) = nullptr;
    Int IsConnected = nullptr;
    int32_t(KVO_HOST_CDECL* MeasureStart)(MeasureSink*) = nullptr;
    Int MeasureStop = nullptr;
    Int MouseGet = nullptr;
    IntInt MouseSet = nullptr;
    Int Reset = nullptr;
    int32_t(KVO_HOST_CDECL* SensorGet)(int32_t*, double*, int32_t*) = nullptr;
    int32_t(KVO_HOST_CDECL* SensorGetList)(void*, int32_t, int32_t*) = nullptr;
    IntInt SensorSet = nullptr;
    int32_t(KVO_HOST_CDECL* SetDiameter)(float) = nullptr;
    bool(KVO_HOST_CDECL* SoundGet)() = nullptr;  // a one-byte boolean, as the plug-in defines it
    IntInt SoundSet = nullptr;
};

// What ButtonModeAvailable answers when the plug-in is inactive (loaded under another file
// name than KvoScannerCimcore.dll).
constexpr int32_t kInactiveButtonModes = 0x100000;

// Resolves all 20 exports through `find` (name -> address). On failure returns false and
// lists the missing names in `missing`.
bool resolvePluginApi(void* (*find)(void* library, const char* name), void* library, PluginApi& api,
                      std::string& missing);

}  // namespace harness
