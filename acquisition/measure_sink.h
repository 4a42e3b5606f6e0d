// The host's sink for a measurement and the point record handed to it. Both are part of the
// public header, so that hosts and the plug-in share one definition of each layout.
#pragma once

#include "include/KvoScannerCimcore.h"
