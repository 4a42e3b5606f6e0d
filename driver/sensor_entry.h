// The host's 168-byte probe list entry that SensorGetList fills.
#pragma once

#include <cstddef>
#include <cstdint>

struct SensorEntry {
    int32_t number;
    uint8_t reserved04[4];
    double value;  // 0.0
    int32_t flag;  // 1
    char label[48];
    uint8_t reserved44[100];
};

static_assert(offsetof(SensorEntry, value) == 8, "SensorEntry value");
static_assert(offsetof(SensorEntry, flag) == 16, "SensorEntry flag");
static_assert(offsetof(SensorEntry, label) == 20, "SensorEntry label");
static_assert(sizeof(SensorEntry) == 168, "SensorEntry size");
