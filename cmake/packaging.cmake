# The release package, a ZIP for integrators: the plug-in, the host harness, the virtual arm
# (our simulated arm library, in a folder of its own so that it never shadows a real one),
# the example traces and the integration guide. After a build:
#   cpack --config build/win32/CPackConfig.cmake
# writes KvoScannerCimcore-<version>-win32.zip into the build directory.

# File rules rather than install(TARGETS): no import libraries in the package.
install(FILES $<TARGET_FILE:KvoScannerCimcore> DESTINATION .)
install(PROGRAMS $<TARGET_FILE:kvo_harness> DESTINATION .)
install(FILES $<TARGET_FILE:virtual_arm_full> DESTINATION virtual-arm)
file(GLOB KVO_EXAMPLE_TRACES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/examples/*.csv)
install(FILES ${KVO_EXAMPLE_TRACES} DESTINATION examples)
install(FILES ${PROJECT_SOURCE_DIR}/docs/integration.md DESTINATION docs)

if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(KVO_PACKAGE_SYSTEM win32)
else()
  set(KVO_PACKAGE_SYSTEM win64)
endif()
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME KvoScannerCimcore)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Scanner plug-in for Cimcore measuring arms, with host harness and virtual arm")
set(CPACK_PACKAGE_FILE_NAME KvoScannerCimcore-${PROJECT_VERSION}-${KVO_PACKAGE_SYSTEM})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR})
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
include(CPack)
