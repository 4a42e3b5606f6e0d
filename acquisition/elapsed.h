#pragma once

#include <cstdint>

#include "platform/platform.h"

// Milliseconds from start to now as the arm tooling has always counted them: seconds
// difference times 1000, minus the start's and plus the current milliseconds, in 32-bit
// signed arithmetic on the low 32 bits of the seconds (wrapping, never undefined).
inline int32_t elapsedMs(platform::Timestamp start, platform::Timestamp now) {
    uint32_t seconds = static_cast<uint32_t>(now.seconds) - static_cast<uint32_t>(start.seconds);
    uint32_t value = seconds * 1000u - start.milliseconds + now.milliseconds;
    return static_cast<int32_t>(value);
}
