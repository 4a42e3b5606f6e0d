# Windows programs built the way hosts are built with Microsoft's compiler: clang-cl in MSVC
# mode (Microsoft's C++ ABI: on i686 thiscall virtual tables and C++ exceptions raised as
# structured exceptions 0xE06D7363 with unwinding that runs destructors; on x86_64 the one
# Microsoft x64 calling convention and table-based unwinding through .pdata/.xdata), linked by
# lld-link against msvcrt.dll and the system DLLs through mingw-w64's import libraries. No
# Microsoft tools and no Microsoft C++ library: such a program uses the C runtime, Win32 and
# include/KvoScannerCimcore.h only.
#
#   kvo_msvc_host(NAME SOURCES src... [GUI] [OUTPUT_DIRECTORY dir] [DEPENDS file...]
#                 [LIBRARIES name...])
#
# builds NAME.exe (OUTPUT_DIRECTORY defaults to <build>/tests/msvc) in the default build, with
# tests/host/msvc/msvc_crt0.c as its startup, for the build's architecture: i686 in the win32
# build (--target=i686-pc-windows-msvc), x86_64 in the win64 build
# (--target=x86_64-pc-windows-msvc). GUI: the Windows subsystem instead of the console.
# LIBRARIES: further system DLLs by name (gdi32: mingw-w64's libgdi32.a), beyond msvcrt,
# kernel32, user32 and advapi32.
# Windows headers are mingw-w64's (of the same architecture), which need the compiler to say
# it is GCC-like (-fgnuc-version) and _X86_ or _AMD64_; that changes neither the ABI nor the
# code generated. KVO_MSVC_ARCH tells which (i686 or x86_64).

set(KVO_LLVM_HINTS /usr/lib/llvm-14/bin /usr/lib/llvm-15/bin /usr/lib/llvm-16/bin)
find_program(KVO_CLANG_CL NAMES clang-cl clang-cl-14 HINTS ${KVO_LLVM_HINTS})
find_program(KVO_LLD_LINK NAMES lld-link lld-link-14 HINTS ${KVO_LLVM_HINTS})
find_program(KVO_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 HINTS ${KVO_LLVM_HINTS})

# The architecture follows the build's: what differs between the two.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(KVO_MSVC_ARCH x86_64)
  set(KVO_MSVC_TARGET x86_64-pc-windows-msvc)
  set(KVO_MSVC_ARCH_DEFINE /D_AMD64_)
  set(KVO_MSVC_DLLTOOL_MACHINE i386:x86-64)
  # The C++ frame handler, and the one __try/__except needs on x64 (mingw-w64's libmsvcrt.a
  # has the latter too; the import library names both so that neither depends on it).
  set(KVO_MSVC_RUNTIME_DEF ${PROJECT_SOURCE_DIR}/tests/host/msvc/msvcrt_cxx64.def)
  set(KVO_MSVC_LINK_ARCH /machine:x64)  # no /safeseh: x64 has no SafeSEH table
else()
  set(KVO_MSVC_ARCH i686)
  set(KVO_MSVC_TARGET i686-pc-windows-msvc)
  set(KVO_MSVC_ARCH_DEFINE /D_X86_)
  set(KVO_MSVC_DLLTOOL_MACHINE i386)
  set(KVO_MSVC_RUNTIME_DEF ${PROJECT_SOURCE_DIR}/tests/host/msvc/msvcrt_cxx.def)
  set(KVO_MSVC_LINK_ARCH /machine:x86 /safeseh:no)
endif()
set(KVO_MINGW_ROOT /usr/${KVO_MSVC_ARCH}-w64-mingw32)

# Cache variables named per architecture, so that one machine's two builds each find theirs.
find_path(KVO_MINGW_${KVO_MSVC_ARCH}_LIB libmsvcrt.a PATHS ${KVO_MINGW_ROOT}/lib NO_DEFAULT_PATH
          NO_CMAKE_FIND_ROOT_PATH)
find_path(KVO_MINGW_${KVO_MSVC_ARCH}_INCLUDE windows.h PATHS ${KVO_MINGW_ROOT}/include
          NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
set(KVO_MSVC_MINGW_LIB ${KVO_MINGW_${KVO_MSVC_ARCH}_LIB})
set(KVO_MSVC_MINGW_INCLUDE ${KVO_MINGW_${KVO_MSVC_ARCH}_INCLUDE})

if(KVO_CLANG_CL AND KVO_LLD_LINK AND KVO_LLVM_DLLTOOL AND KVO_MSVC_MINGW_LIB
   AND KVO_MSVC_MINGW_INCLUDE)
  set(KVO_MSVC_HOSTS ON)
else()
  set(KVO_MSVC_HOSTS OFF)
  message(WARNING "clang-cl, lld-link, llvm-dlltool or mingw-w64's ${KVO_MSVC_ARCH} libraries "
                  "missing: the hosts built in MSVC mode are left out (scripts/setup.sh --wine)")
endif()

set(KVO_MSVC_WORK ${PROJECT_BINARY_DIR}/msvc-hosts)
set(KVO_MSVC_CFLAGS --target=${KVO_MSVC_TARGET} /nologo /O2 /Zl /GS- /Gs999999
    /Zc:threadSafeInit- -fgnuc-version=4.2.1 ${KVO_MSVC_ARCH_DEFINE} /D__USE_MINGW_ANSI_STDIO=0
    /DWIN32_LEAN_AND_MEAN -imsvc${KVO_MSVC_MINGW_INCLUDE} /I${PROJECT_SOURCE_DIR}
    /I${PROJECT_SOURCE_DIR}/include)

# Compiles one source to an object file; depfile from clang so header edits rebuild it.
function(kvo_msvc_compile source object)
  get_filename_component(source ${source} ABSOLUTE)
  set(flags ${KVO_MSVC_CFLAGS})
  if(source MATCHES "\\.cpp$")
    list(APPEND flags /EHsc /std:c++17)
  endif()
  file(RELATIVE_PATH shown ${PROJECT_SOURCE_DIR} ${source})
  add_custom_command(
    OUTPUT ${object}
    COMMAND ${KVO_CLANG_CL} ${flags} /clang:-MD /clang:-MF${object}.d /c /Fo${object} -- ${source}
    DEPENDS ${source}
    DEPFILE ${object}.d
    COMMENT "clang-cl (MSVC mode) ${shown}"
    VERBATIM)
endfunction()

if(KVO_MSVC_HOSTS)
  # What the static Microsoft runtime would bring, and the import of the C++ frame handler.
  kvo_msvc_compile(${PROJECT_SOURCE_DIR}/tests/host/msvc/msvc_crt0.c ${KVO_MSVC_WORK}/msvc_crt0.obj)
  add_custom_command(
    OUTPUT ${KVO_MSVC_WORK}/msvcrt_cxx.lib
    COMMAND ${KVO_LLVM_DLLTOOL} -m ${KVO_MSVC_DLLTOOL_MACHINE} -d ${KVO_MSVC_RUNTIME_DEF}
            -l ${KVO_MSVC_WORK}/msvcrt_cxx.lib
    DEPENDS ${KVO_MSVC_RUNTIME_DEF}
    COMMENT "llvm-dlltool msvcrt_cxx.lib"
    VERBATIM)
  add_custom_target(kvo_msvc_runtime DEPENDS ${KVO_MSVC_WORK}/msvc_crt0.obj
                                             ${KVO_MSVC_WORK}/msvcrt_cxx.lib)
endif()

function(kvo_msvc_host name)
  if(NOT KVO_MSVC_HOSTS)
    return()
  endif()
  cmake_parse_arguments(ARG "GUI" "OUTPUT_DIRECTORY" "SOURCES;DEPENDS;LIBRARIES" ${ARGN})
  if(NOT ARG_OUTPUT_DIRECTORY)
    set(ARG_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests/msvc)
  endif()
  set(objects)
  foreach(source ${ARG_SOURCES})
    get_filename_component(stem ${source} NAME_WE)
    set(object ${KVO_MSVC_WORK}/${name}/${stem}.obj)
    kvo_msvc_compile(${source} ${object})
    list(APPEND objects ${object})
  endforeach()
  if(ARG_GUI)
    set(subsystem /subsystem:windows /entry:kvoGuiStartup)
  else()
    set(subsystem /subsystem:console /entry:kvoConsoleStartup)
  endif()
  set(lib ${KVO_MSVC_MINGW_LIB})
  set(extra)
  foreach(library ${ARG_LIBRARIES})
    list(APPEND extra ${lib}/lib${library}.a)
  endforeach()
  set(output ${ARG_OUTPUT_DIRECTORY}/${name}.exe)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${ARG_OUTPUT_DIRECTORY}
    COMMAND ${KVO_LLD_LINK} /nologo ${KVO_MSVC_LINK_ARCH} /nodefaultlib ${subsystem} /out:${output}
            ${objects} ${KVO_MSVC_WORK}/msvc_crt0.obj ${KVO_MSVC_WORK}/msvcrt_cxx.lib
            ${lib}/libmsvcrt.a ${lib}/libkernel32.a ${lib}/libuser32.a ${lib}/libadvapi32.a
            ${extra}
    DEPENDS ${objects} ${KVO_MSVC_WORK}/msvc_crt0.obj ${KVO_MSVC_WORK}/msvcrt_cxx.lib
            ${ARG_DEPENDS}
    COMMENT "lld-link ${name}.exe (${KVO_MSVC_ARCH})"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${output})
  add_dependencies(${name} kvo_msvc_runtime)
endfunction()
