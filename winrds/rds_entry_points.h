// The entry points of WinRDS.dll, in the order they are resolved, with the signatures we
// call them with (those never called: int32_t with no arguments). Each X(name, result, parameters)
// line feeds a table or a declaration.
#pragma once

#include "winrds/rds_records.h"

// Each parameter list sits in its own parentheses, so its commas stay inside one macro argument
// and an X can paste it straight after a name or a pointer to form a declaration or a function
// pointer type. The 26 lines expand in the order written, so any table built from them holds its
// entries in that order. Inserting a line in the middle therefore shifts the position of every
// entry point after it. The record types these calls pass by pointer come from rds_records.h,
// whose byte offsets are checked there.
#define KVO_RDS_ENTRY_POINTS(X)                                              \
    X(RDS_GetErrorMessage, void, (char* buffer, int32_t size))               \
    X(RDS_InitializeAndConnect, int32_t, (int32_t flags))                    \
    X(RDS_OutputSpeakerSound, int32_t, (int32_t a, int32_t b))               \
    X(RDS_SetCommunicationTimeout, int32_t, ())                              \
    X(RDS_ResetArm, int32_t, (int32_t a, int32_t b, void* window))           \
    X(RDS_Disconnect, int32_t, ())                                           \
    X(RDS_WaitAndRecordOnProbeFunction, int32_t, (ProbeSample * sample))     \
    X(RDS_WaitAndRecordOnProbeFunctionEx, int32_t, (ProbeSampleEx * sample)) \
    X(RDS_GetVersion, void, (RdsVersion * version))                          \
    X(RDS_GetVersionEx, int32_t, ())                                         \
    X(RDS_SpecialFunctionsDialog, void, (int32_t a))                         \
    X(RDS_EditProfileSettings, int32_t, (int32_t a, int32_t b))              \
    X(RDS_ValidateCurrentProbe, int32_t, ())                                 \
    X(RDS_GetBallProbeDiameter, double, ())                                  \
    X(RDS_GetProbeNumber, int32_t, ())                                       \
    X(RDS_RemoteMouseFunction, int32_t, (int32_t on))                        \
    X(RDS_IsRMouseLButtonDown, int32_t, ())                                  \
    X(RDS_GetSystemUpdate, int32_t, ())                                      \
    X(RDS_GetProbeData, int32_t, (ProbeInfo * info))                         \
    X(RDS_PowerProbeBiasCalibration, int32_t, ())                            \
    X(RDS_SetVolumeLevel, int32_t, ())                                       \
    X(RDS_SetScalingFactor, int32_t, ())                                     \
    X(RDS_SetHeadLights, int32_t, ())                                        \
    X(RDS_GetHeadLights, int32_t, ())                                        \
    X(RDS_SetProbeAutoDetect, void, (int32_t on))                            \
    X(RDS_SetProbeNumber, int32_t, ())
