// The three acquisition loops (thread procedures, argument: the driver object), the distance
// test they share, and the button callback handed to the arm library in modes 1 and 2.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "winrds/rds_records.h"

// 1 when the squared distance between a and b is below threshold squared (strictly).
int32_t IsNear(const double a[3], const double b[3], double threshold);

// True on the acquisition thread while its loop runs (inside a sink call, say).
bool OnAcquisitionThread();

int32_t KVO_STDCALL ButtonEventCallback(ButtonEvent* event);

uint32_t KVO_STDCALL SinglePointLoop(void* driver);    // button mode 0
uint32_t KVO_STDCALL HeldStrokeLoop(void* driver);     // button mode 1
uint32_t KVO_STDCALL ToggledStrokeLoop(void* driver);  // button mode 2
