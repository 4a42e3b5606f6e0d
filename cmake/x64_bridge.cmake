# The x64 plug-in's i686 side (the win64 build only). A 64-bit process cannot load the arm
# maker's 32-bit WinRDS.dll, so the x64 KvoScannerCimcore.dll starts kvo-arm-bridge.exe (i686,
# built by the win32 preset) from its own folder and reaches the arm library through it. This
# build therefore takes from the i686 build:
#   KVO_ARM_BRIDGE   the bridge, copied next to the x64 DLL here (target kvo_arm_bridge_copy,
#                    part of the default build) and shipped beside it in the win64 package;
#   KVO_I686_BUILD   the i686 build itself: its virtual arm variants
#                    (${KVO_I686_BUILD}/arms/<variant>/winrds.dll, KVO_I686_ARMS) are the arm
#                    libraries that x64 tests, the x64 demo and the win64 package use, and its
#                    recording arm library goes into the package too.
# Build the win32 preset first (scripts/run-tests.sh does); without the bridge the x64 DLL
# behaves as with no arm library installed.

set(KVO_I686_BUILD ${PROJECT_SOURCE_DIR}/build/win32 CACHE PATH
    "The i686 build (win32 preset) whose bridge, virtual arm and recorder the x64 build uses")
set(KVO_ARM_BRIDGE ${PROJECT_SOURCE_DIR}/build/win32/kvo-arm-bridge.exe CACHE FILEPATH
    "The i686 bridge program kvo-arm-bridge.exe that the x64 plug-in starts from its folder")
set(KVO_I686_ARMS ${KVO_I686_BUILD}/arms)
set(KVO_I686_ARM_RECORDER ${KVO_I686_BUILD}/recorder/winrds.dll)

# The i686 binutils strip the bridge and take its debug file for the package (those of
# x86_64 would do as well; these are the bridge's own).
find_program(KVO_I686_OBJCOPY NAMES i686-w64-mingw32-objcopy)
find_program(KVO_I686_STRIP NAMES i686-w64-mingw32-strip)
if(NOT KVO_I686_OBJCOPY)
  set(KVO_I686_OBJCOPY ${CMAKE_OBJCOPY})
endif()
if(NOT KVO_I686_STRIP)
  set(KVO_I686_STRIP ${CMAKE_STRIP})
endif()

# A copy, not a link: the folder must work when copied elsewhere, and under Wine. Checked at
# every build, so a bridge built later by the win32 preset arrives here with the next build.
add_custom_target(kvo_arm_bridge_copy ALL
  COMMAND ${CMAKE_COMMAND} -DSOURCE=${KVO_ARM_BRIDGE}
          -DDESTINATION=$<TARGET_FILE_DIR:KvoScannerCimcore>/kvo-arm-bridge.exe
          -P ${PROJECT_SOURCE_DIR}/cmake/copy_if_exists.cmake
  COMMENT "kvo-arm-bridge.exe (i686) next to the x64 DLL"
  VERBATIM)
add_dependencies(kvo_arm_bridge_copy KvoScannerCimcore)
