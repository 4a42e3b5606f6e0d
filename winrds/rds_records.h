// Records exchanged with the arm library WinRDS.dll, laid out byte by byte as it expects
// them (i686: natural alignment with 8-byte doubles gives exactly these offsets).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

struct ButtonEvent;

// The arm library calls this during RDS_WaitAndRecordOnProbeFunctionEx; the result is 1.
using ButtonCallback = int32_t(KVO_STDCALL*)(ButtonEvent* event);

// One probe sample: 200 bytes for RDS_WaitAndRecordOnProbeFunction.
struct ProbeSample {
    int32_t field00;  // 0 before the first wait (before every wait in button mode 2)
    uint8_t reserved04[68];
    int32_t field48;  // -1
    int32_t field4C;  // -1
    ButtonCallback buttonCallback;
    void* context;  // the driver object
    uint16_t button2State;
    uint16_t button1State;
    uint8_t reserved5C[4];
    double position[3];
    uint8_t reserved78[48];
    double direction[3];
    uint8_t reservedC0[8];
};

// The 272-byte record of RDS_WaitAndRecordOnProbeFunctionEx: the same layout over its first
// 200 bytes.
struct ProbeSampleEx {
    ProbeSample sample;
    uint8_t extension[72];
};

struct ButtonEvent {
    uint8_t reserved0[4];
    uint16_t button1State;
    uint16_t button2State;
};

struct ProbeInfo {
    uint8_t reserved0[56];
    double ballDiameter;
    uint8_t reserved40[24];
};

struct RdsVersion {
    int32_t reserved0;
    int32_t major;
    int32_t minor;
    int32_t build;
    uint8_t reserved10[24];
};

#define KVO_CHECK_OFFSET(type, field, offset) \
    static_assert(offsetof(type, field) == (offset), #type "." #field " offset")

KVO_CHECK_OFFSET(ProbeSample, field00, 0x00);
KVO_CHECK_OFFSET(ProbeSample, field48, 0x48);
KVO_CHECK_OFFSET(ProbeSample, field4C, 0x4C);
KVO_CHECK_OFFSET(ProbeSample, buttonCallback, 0x50);
KVO_CHECK_OFFSET(ButtonEvent, button1State, 4);
KVO_CHECK_OFFSET(ButtonEvent, button2State, 6);
KVO_CHECK_OFFSET(ProbeInfo, ballDiameter, 0x38);
static_assert(sizeof(ProbeInfo) == 88, "ProbeInfo size");
KVO_CHECK_OFFSET(RdsVersion, major, 4);
KVO_CHECK_OFFSET(RdsVersion, minor, 8);
KVO_CHECK_OFFSET(RdsVersion, build, 12);
static_assert(sizeof(RdsVersion) == 40, "RdsVersion size");
#if UINTPTR_MAX == 0xFFFFFFFFu
// Pointer fields are 4 bytes only in the 32-bit product; later offsets move elsewhere.
KVO_CHECK_OFFSET(ProbeSample, context, 0x54);
KVO_CHECK_OFFSET(ProbeSample, button2State, 0x58);
KVO_CHECK_OFFSET(ProbeSample, button1State, 0x5A);
KVO_CHECK_OFFSET(ProbeSample, position, 0x60);
KVO_CHECK_OFFSET(ProbeSample, direction, 0xA8);
static_assert(sizeof(ProbeSample) == 200, "ProbeSample size");
static_assert(sizeof(ProbeSampleEx) == 272, "ProbeSampleEx size");
#endif
