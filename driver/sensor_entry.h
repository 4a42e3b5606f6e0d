// The host's 168-byte probe list entry that SensorGetList fills: defined in the public header.
#pragma once

#include "include/KvoScannerCimcore.h"
