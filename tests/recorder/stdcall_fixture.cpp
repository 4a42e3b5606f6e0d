// A stand-in for a real arm library with one entry point of the kind the plug-in never calls,
// here taking three stdcall arguments (the callee removes them) and answering from all three:
// a jump through the recorder must leave arguments, stack and result exactly as the call
// straight to it does. It lacks every other name.
#include <cstdint>

#if defined(_WIN32)
extern "C" __declspec(dllexport) int32_t
    __stdcall RDS_SetVolumeLevel(int32_t a, int32_t b, int32_t c) {
#else
extern "C" __attribute__((visibility("default"))) int32_t RDS_SetVolumeLevel(int32_t a, int32_t b,
                                                                             int32_t c) {
#endif
    return a * 100 + b * 10 + c;
}
