# SPDX-License-Identifier: Apache-2.0
# Windows x64 with the Microsoft ABI and C++ library, cross-built here with clang-cl and
# lld-link, for hosts built with the Microsoft compiler (release, /MD).
#
# What the Microsoft toolset would bring comes from elsewhere:
# - the Microsoft C++ library headers (microsoft/STL, stl/inc of tag vs-2022-17.4, the newest
#   that Clang 14 accepts): MSVC_STL_DIR names the folder that holds stl/inc;
# - the C runtime and Windows headers: Wine's (libwine-dev), behind the small stand-ins in
#   cmake/msvc/include for what they lack or declare differently;
# - import libraries: made from Wine's own PE DLLs (cmake/msvc/runtime.cmake);
# - the static start-up part of the runtime: cmake/msvc/startup.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(CMAKE_C_COMPILER clang-cl-14)
set(CMAKE_CXX_COMPILER clang-cl-14)
set(CMAKE_C_COMPILER_TARGET x86_64-pc-windows-msvc)
set(CMAKE_CXX_COMPILER_TARGET x86_64-pc-windows-msvc)
set(CMAKE_LINKER lld-link-14)
set(CMAKE_AR llvm-lib-14)
set(CMAKE_RC_COMPILER llvm-rc-14)
set(CMAKE_MT llvm-mt-14)
# Wine has release runtimes only.
set(CMAKE_MSVC_RUNTIME_LIBRARY MultiThreadedDLL)
# The compiler checks cannot link before the start-up library exists.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(MSVC_STL_DIR "$ENV{MSVC_STL_DIR}" CACHE PATH "Folder holding stl/inc of the Microsoft C++ library")
# A configure that failed for want of it keeps an empty value: take the environment's then.
if(NOT MSVC_STL_DIR AND DEFINED ENV{MSVC_STL_DIR})
  set(MSVC_STL_DIR "$ENV{MSVC_STL_DIR}" CACHE PATH "Folder holding stl/inc of the Microsoft C++ library" FORCE)
endif()
set(WINE_INCLUDE_DIR /usr/include/wine/wine CACHE PATH "Wine's headers (libwine-dev)")
set(WINE_PE_DIR /usr/lib/x86_64-linux-gnu/wine/x86_64-windows CACHE PATH "Wine's PE DLLs")
# The compiler checks' projects read this file again, without the cache: they get the folder.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MSVC_STL_DIR)
if(NOT EXISTS "${MSVC_STL_DIR}/stl/inc/yvals_core.h")
  message(FATAL_ERROR "windows-msvc: set MSVC_STL_DIR to a folder holding stl/inc of microsoft/STL vs-2022-17.4")
endif()
set(TIVOLAN_MSVC_RUNTIME_FROM_WINE ON)

set(msvc_includes "")
foreach(dir ${CMAKE_CURRENT_LIST_DIR}/msvc/include ${MSVC_STL_DIR}/stl/inc ${WINE_INCLUDE_DIR}/msvcrt
            ${WINE_INCLUDE_DIR}/windows)
  string(APPEND msvc_includes " -imsvc ${dir}")
endforeach()
# 19.34 is the compiler of Visual Studio 17.4, whose library these headers are; the library's
# vectorized algorithms live in its static part, which does not exist here; WCHAR is
# wchar_t, as on Windows.
set(msvc_flags "-fms-compatibility-version=19.34 /X${msvc_includes} -D_USE_STD_VECTOR_ALGORITHMS=0 -DWINE_UNICODE_NATIVE")
set(CMAKE_C_FLAGS_INIT "${msvc_flags}")
# Version resources include winver.h from the same Windows headers.
set(CMAKE_RC_FLAGS_INIT "-I ${WINE_INCLUDE_DIR}/windows")
set(CMAKE_CXX_FLAGS_INIT "${msvc_flags} /EHsc")
# Every module links the runtime DLLs' import libraries (vcruntime140 first: Wine's ucrtbase
# exports the vcruntime functions too) instead of Visual Studio's default list.
set(CMAKE_C_STANDARD_LIBRARIES "vcruntime140.lib ucrtbase.lib msvcp140.lib kernel32.lib" CACHE STRING "")
set(CMAKE_CXX_STANDARD_LIBRARIES "vcruntime140.lib ucrtbase.lib msvcp140.lib kernel32.lib" CACHE STRING "")
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "/nodefaultlib /manifest:no")
endforeach()
