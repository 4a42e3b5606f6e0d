/* kvo_arm_control.dll: the virtual arm's controls for a 64-bit host (the x64 package ships it
   in virtual-arm/, beside this header).

   The x64 plug-in loads its arm library in kvo-arm-bridge.exe, a 32-bit process of its own, so
   a 64-bit host cannot load the virtual arm (virtual-arm/winrds.dll) to drive it as a 32-bit
   host does. It loads this x64 DLL instead and calls va_control_open with the virtual arm's
   folder before its first Connect: that opens the arm's control channel and names it in the
   host's environment, which the bridge started by Connect inherits. From then on the va_
   functions reach the arm in the bridge as their namesakes in virtual_arm.h and trace_replay.h
   reach an arm loaded in-process (same names, same arguments, same meaning); settings made
   before the bridge has loaded the arm are handed to it as it loads, and the call log is kept
   on this side. The DLL pins itself: once opened it stays loaded for the rest of the process.

   Load it by path and resolve each function by name, e.g. in C++

       HMODULE control = LoadLibraryA("virtual-arm\\kvo_arm_control.dll");
       auto open = reinterpret_cast<decltype(&va_control_open)>(
           GetProcAddress(control, "va_control_open"));
       open("C:\\path\\to\\virtual-arm");  // before Connect

   All functions are cdecl (the one x64 calling convention). */
#ifndef KVO_ARM_CONTROL_H
#define KVO_ARM_CONTROL_H

#include "trace_replay.h"
#include "virtual_arm.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when the channel is open and the va_ functions drive the virtual arm whose winrds.dll lies
   in armDirectory (the folder InstallDirectory names); 0 otherwise. Call it before the first
   Connect: a bridge started earlier does not reach the channel. */
int va_control_open(const char* armDirectory);
/* 1 while a virtual arm of that folder is loaded (its bridge running), else 0. */
int va_control_connected(void);

#ifdef __cplusplus
}
#endif

#endif
