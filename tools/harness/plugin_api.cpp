#include "tools/harness/plugin_api.h"

#include <cstring>

namespace harness {

bool resolvePluginApi(void* (*find)(void* library, const char* name), void* library, PluginApi& api,
                      std::string& missing) {
    missing.clear();
    // Each entry: the export's name and where its address goes. Function pointers are filled
    // byte for byte from the symbol address, which is how GetProcAddress/dlsym hand them out.
    struct Entry {
        const char* name;
        void* slot;
        size_t size;
    };
#define KVO_ENTRY(name) \
    { #name, &api.name, sizeof api.name }
    const Entry entries[] = {
        KVO_ENTRY(ButtonModeAvailable),
        KVO_ENTRY(ButtonModeGet),
        KVO_ENTRY(ButtonModeSet),
        KVO_ENTRY(Config),
        KVO_ENTRY(Connect),
        KVO_ENTRY(DetectGet),
        KVO_ENTRY(DetectSet),
        KVO_ENTRY(GetPluginVersion),
        KVO_ENTRY(IsConnected),
        KVO_ENTRY(MeasureStart),
        KVO_ENTRY(MeasureStop),
        KVO_ENTRY(MouseGet),
        KVO_ENTRY(MouseSet),
        KVO_ENTRY(Reset),
        KVO_ENTRY(SensorGet),
        KVO_ENTRY(SensorGetList),
        KVO_ENTRY(SensorSet),
        KVO_ENTRY(SetDiameter),
        KVO_ENTRY(SoundGet),
        KVO_ENTRY(SoundSet),
    };
#undef KVO_ENTRY
    static_assert(sizeof entries / sizeof entries[0] == 20, "the plug-in has 20 exports");
    for (const Entry& entry : entries) {
        void* address = find(library, entry.name);
        if (!address) {
            missing += missing.empty() ? "" : ", ";
            missing += entry.name;
            continue;
        }
        static_assert(sizeof(void*) == sizeof(PluginApi::Int), "code and data pointers agree");
        memcpy(entry.slot, &address, entry.size);
    }
    return missing.empty();
}

}  // namespace harness
