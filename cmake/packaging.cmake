# The release package, a ZIP for integrators: the plug-in (stripped, with its debug file), the
# public header, the sample host and the window host (source and built), the host harness,
# the virtual arm (our simulated arm library, in a folder of its own so that it never shadows
# a real one) with its control header, the recording arm library (likewise in a folder of its
# own), the example traces with the sink calls each must give, the integration guide and
# SHA256SUMS. After a build:
#   cpack --config build/win32/CPackConfig.cmake
# writes KvoScannerCimcore-<version>-win32.zip into the build directory. The win64 build's
# (cpack --config build/win64/CPackConfig.cmake, after the win32 build) writes
# KvoScannerCimcore-<version>-win64.zip: the x64 plug-in, harness and both hosts, and from the
# i686 build (cmake/x64_bridge.cmake) the bridge kvo-arm-bridge.exe beside the DLL (stripped
# too, with its debug file), the virtual arm and the recording arm library, which the bridge
# loads as it loads the arm maker's 32-bit WinRDS.dll.

if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(KVO_PACKAGE_SYSTEM win32)
else()
  set(KVO_PACKAGE_SYSTEM win64)
endif()

# File rules rather than install(TARGETS): no import libraries in the package.
install(FILES $<TARGET_FILE:KvoScannerCimcore> DESTINATION .)
install(PROGRAMS $<TARGET_FILE:kvo_harness> DESTINATION .)
install(FILES ${PROJECT_SOURCE_DIR}/include/KvoScannerCimcore.h DESTINATION include)
install(FILES ${PROJECT_SOURCE_DIR}/examples/host/host.cpp DESTINATION examples/host)
install(PROGRAMS $<TARGET_FILE:kvo_sample_host> DESTINATION examples/host)
# The window host: a window, its message loop, a live drawing of the points.
install(FILES ${PROJECT_SOURCE_DIR}/examples/gui-host/gui_host.cpp DESTINATION examples/gui-host)
install(PROGRAMS $<TARGET_FILE:kvo_gui_host> DESTINATION examples/gui-host)
if(KVO_PACKAGE_SYSTEM STREQUAL "win32")
  install(FILES $<TARGET_FILE:virtual_arm_full> DESTINATION virtual-arm)
  # The recording arm library, in a folder of its own for the same reason.
  install(FILES $<TARGET_FILE:arm_recorder> DESTINATION arm-recorder)
else()
  # The arm libraries are 32-bit whichever the host: the bridge loads them. A package without
  # the bridge would be no use: a missing one stops cpack (build the win32 preset first).
  install(PROGRAMS ${KVO_ARM_BRIDGE} DESTINATION . RENAME kvo-arm-bridge.exe)
  install(FILES ${KVO_I686_ARMS}/full/winrds.dll DESTINATION virtual-arm)
  install(FILES ${KVO_I686_ARM_RECORDER} DESTINATION arm-recorder)
  # The virtual arm's controls for a 64-bit host, whose virtual arm is in the bridge.
  install(FILES $<TARGET_FILE:kvo_arm_control>
                ${PROJECT_SOURCE_DIR}/tools/virtual-arm/kvo_arm_control.h DESTINATION virtual-arm)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/tools/virtual-arm/virtual_arm.h
              ${PROJECT_SOURCE_DIR}/tools/virtual-arm/trace_replay.h DESTINATION virtual-arm)
file(GLOB KVO_EXAMPLE_TRACES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/examples/*.csv)
install(FILES ${KVO_EXAMPLE_TRACES} ${PROJECT_SOURCE_DIR}/examples/make_traces.py
        DESTINATION examples)
# What each example trace must give: its sink calls, and how they were made.
file(GLOB KVO_GOLDEN_SESSIONS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/examples/golden/*.jsonl)
install(FILES ${KVO_GOLDEN_SESSIONS} ${PROJECT_SOURCE_DIR}/examples/golden/README.md
        DESTINATION examples/golden)
# The comparison a host author runs against them, as the tests do.
install(PROGRAMS ${PROJECT_SOURCE_DIR}/tests/harness/compare_golden.py DESTINATION examples/golden)
install(FILES ${PROJECT_SOURCE_DIR}/docs/integration.md DESTINATION docs)
if(KVO_PACKAGE_SYSTEM STREQUAL "win64")
  # The same dialog in both builds: the i686 test run's picture, unless this build has its own.
  install(FILES ${KVO_I686_BUILD}/settings-dialog.png DESTINATION docs OPTIONAL)
endif()
install(FILES ${PROJECT_BINARY_DIR}/settings-dialog.png DESTINATION docs OPTIONAL)
# The window host's picture of the circle trace: the one kept with the guide, replaced by this
# build's own when its Wine test run made one (tests/gui-host/test_gui_host.sh).
install(FILES ${PROJECT_SOURCE_DIR}/docs/gui-host.png DESTINATION docs)
install(FILES ${PROJECT_BINARY_DIR}/gui-host.png DESTINATION docs OPTIONAL)

# The DLL ships without its debug sections (they are most of its size); they go to a file of
# their own beside it, which debuggers find through the DLL's .gnu_debuglink. The win64
# package's bridge likewise, with the i686 binutils. Then, when a certificate is given
# (scripts/sign-packages.sh), every program and DLL is signed, and last a checksum of every
# file. These run last, on the staged copy.
set(KVO_PACKAGE_STRIPPED "KvoScannerCimcore.dll|${CMAKE_OBJCOPY}|${CMAKE_STRIP}")
if(KVO_PACKAGE_SYSTEM STREQUAL "win64")
  list(APPEND KVO_PACKAGE_STRIPPED "kvo-arm-bridge.exe|${KVO_I686_OBJCOPY}|${KVO_I686_STRIP}")
endif()
install(CODE "
  set(root \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  foreach(entry IN ITEMS ${KVO_PACKAGE_STRIPPED})
    string(REPLACE \"|\" \";\" entry \"\${entry}\")
    list(GET entry 0 binary)
    list(GET entry 1 objcopy)
    list(GET entry 2 strip)
    execute_process(COMMAND \"\${objcopy}\" --only-keep-debug \${binary} \${binary}.debug
                    WORKING_DIRECTORY \"\${root}\" COMMAND_ERROR_IS_FATAL ANY)
    execute_process(COMMAND \"\${strip}\" --strip-all \${binary}
                    WORKING_DIRECTORY \"\${root}\" COMMAND_ERROR_IS_FATAL ANY)
    execute_process(COMMAND \"\${objcopy}\" --add-gnu-debuglink=\${binary}.debug \${binary}
                    WORKING_DIRECTORY \"\${root}\" COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
")
install(SCRIPT ${PROJECT_SOURCE_DIR}/cmake/sign_staged.cmake)
install(CODE "
  set(root \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  file(GLOB_RECURSE files RELATIVE \"\${root}\" \"\${root}/*\")
  list(REMOVE_ITEM files SHA256SUMS)
  list(SORT files)
  set(sums \"\")
  foreach(f IN LISTS files)
    file(SHA256 \"\${root}/\${f}\" hash)
    string(APPEND sums \"\${hash}  \${f}\\n\")
  endforeach()
  file(WRITE \"\${root}/SHA256SUMS\" \"\${sums}\")
")

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME KvoScannerCimcore)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Scanner plug-in for Cimcore measuring arms, with host harness and virtual arm")
set(CPACK_PACKAGE_FILE_NAME KvoScannerCimcore-${PROJECT_VERSION}-${KVO_PACKAGE_SYSTEM})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR})
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
include(CPack)
