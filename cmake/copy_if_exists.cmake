# cmake -DSOURCE=file -DDESTINATION=file -P copy_if_exists.cmake: copies SOURCE to DESTINATION
# when it exists and differs; when it does not exist, says so (and removes a stale copy, which
# would otherwise hide that the source is gone). Never fails the build.
if(EXISTS "${SOURCE}")
  file(COPY_FILE "${SOURCE}" "${DESTINATION}" ONLY_IF_DIFFERENT)
else()
  if(EXISTS "${DESTINATION}")
    file(REMOVE "${DESTINATION}")
  endif()
  message(STATUS "no ${SOURCE} (build the win32 preset first): without it the x64 DLL "
                 "reports the arm library as not installed")
endif()
