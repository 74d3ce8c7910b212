# SPDX-License-Identifier: Apache-2.0
# The runtime pieces for the windows-msvc toolchain: import libraries made from Wine's PE
# DLLs, and the start-up library, linked into every module after this file.

# The runtime DLLs every module links (the toolchain names them) and the system DLLs the
# libraries, the tests and the sample hosts use.
set(msvc_dlls vcruntime140 ucrtbase msvcp140 kernel32 ws2_32 ole32 setupapi iphlpapi)
set(msvc_lib_dir ${PROJECT_BINARY_DIR}/msvc-lib)
file(MAKE_DIRECTORY ${msvc_lib_dir})
foreach(dll ${msvc_dlls})
  if(NOT EXISTS ${msvc_lib_dir}/${dll}.lib)
    execute_process(COMMAND ${CMAKE_CURRENT_LIST_DIR}/make-import-lib.sh ${WINE_PE_DIR}/${dll}.dll
                            ${msvc_lib_dir}/${dll}.lib RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "no import library for ${dll}.dll")
    endif()
  endif()
endforeach()
link_directories(${msvc_lib_dir})

set(startup ${CMAKE_CURRENT_LIST_DIR}/startup)
add_library(msvc_startup STATIC
  ${startup}/chkstk.cpp ${startup}/cpp_library.cpp ${startup}/default_dllmain.cpp ${startup}/dll_entry.cpp ${startup}/exe_entry.cpp
  ${startup}/filesystem.cpp ${startup}/initializers.cpp ${startup}/new_delete.cpp ${startup}/security_cookie.cpp
  ${startup}/thread_statics.cpp ${startup}/type_info.cpp)
# The cookie's own code runs while the cookie changes.
target_compile_options(msvc_startup PRIVATE /GS-)
# Build-tree only: installed packages never name it, since it is inside every module already.
link_libraries($<BUILD_INTERFACE:msvc_startup>)
