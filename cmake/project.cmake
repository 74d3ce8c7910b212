# SPDX-License-Identifier: Apache-2.0
# Shared helpers for the libraries, their tests and the export checks.
include(GNUInstallDirs)

# The DLL's code and its debug information apart: the DLL is shipped stripped, gdb finds
# the rest through the debug link. MSVC keeps its own (.pdb).
function(split_debug_information target)
  if(NOT MINGW OR NOT CMAKE_OBJCOPY OR CMAKE_BUILD_TYPE STREQUAL "Debug")
    return()
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> $<TARGET_FILE:${target}>.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=$<TARGET_FILE:${target}>.debug $<TARGET_FILE:${target}>
    VERBATIM)
  set_target_properties(${target} PROPERTIES TIVOLAN_DEBUG_FILE $<TARGET_FILE:${target}>.debug)
endfunction()

# add_host_library(<target> OUTPUT <Windows name> EXPORTS <list file> SOURCES ... LINK ...)
# A host-loaded shared library whose only visible symbols are the names in the list file
# (one per line): a .def file on Windows, a version script on Linux.
function(add_host_library target)
  cmake_parse_arguments(ARG "" "OUTPUT;EXPORTS" "SOURCES;LINK" ${ARGN})
  file(STRINGS ${ARG_EXPORTS} names REGEX "^[A-Za-z_]")
  # The .def file and the version script are written here: a changed list configures anew.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ARG_EXPORTS})
  add_library(${target} SHARED ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LINK})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${ARG_EXPORTS})
  if(WIN32)
    list(JOIN names "\n  " body)
    set(def ${CMAKE_CURRENT_BINARY_DIR}/${ARG_OUTPUT}.def)
    file(WRITE ${def} "LIBRARY ${ARG_OUTPUT}.dll\nEXPORTS\n  ${body}\n")
    target_sources(${target} PRIVATE ${def})
    if(MINGW)
      # Without this, ld exports every symbol while the list is still empty.
      target_link_options(${target} PRIVATE -Wl,--exclude-all-symbols)
    endif()
    set_target_properties(${target} PROPERTIES OUTPUT_NAME ${ARG_OUTPUT} PREFIX "" DEF_FILE ${def})
    split_debug_information(${target})
  else()
    set(body "")
    if(names)
      list(JOIN names "; " body)
      set(body "global: ${body};\n  ")
    endif()
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}.map)
    file(WRITE ${script} "{\n  ${body}local: *;\n};\n")
    target_link_options(${target} PRIVATE -Wl,--version-script=${script} -Wl,--no-undefined)
  endif()
  if(TIVOLAN_QUENLINK_BUILD_TESTS)
    add_test(NAME ${target}_exports
             COMMAND ${PROJECT_SOURCE_DIR}/cmake/check-exports.sh $<TARGET_FILE:${target}> ${ARG_EXPORTS})
  endif()
endfunction()

# add_project_test(<name> <command...>): a test that, on Windows, runs under Wine after the prefix exists.
function(add_project_test name)
  add_test(NAME ${name} COMMAND ${ARGN})
  if(WIN32)
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wine_prefix)
  endif()
endfunction()

# add_gtest(<target> SOURCES ... LINK ... [PROPERTIES <test properties>]): one GoogleTest
# executable whose cases CTest lists one by one. They are asked for when CTest starts (under
# Wine the first asking makes the prefix, hence the long bound). The cases of one executable
# run one at a time, as they were written to: they share its log file beside it.
include(GoogleTest)
function(add_gtest target)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK;PROPERTIES" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LINK} tests_common GTest::gtest_main)
  set(properties ${ARG_PROPERTIES})
  if(NOT "RESOURCE_LOCK" IN_LIST properties)
    list(APPEND properties RESOURCE_LOCK ${target})
  endif()
  if(WIN32)
    list(APPEND properties FIXTURES_REQUIRED wine_prefix)
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 300 PROPERTIES ${properties})
endfunction()
