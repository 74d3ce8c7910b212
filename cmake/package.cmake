# SPDX-License-Identifier: Apache-2.0
# What users of the libraries get: versioned libraries, their headers, a CMake package
# (find_package(Quenlink) -> Quenlink::quenlink) and a pkg-config file for each, and CPack
# packages (a zip of the DLLs on Windows; a tarball on Linux, whose Debian packages come
# from packaging/debian/).
include(CMakePackageConfigHelpers)
if(WIN32)
  enable_language(RC)
endif()

# A .pc file names its prefix outright (a system package's, installed where it was configured
# for), or finds it from its own folder (an install prefix chosen later, an unpacked zip).
option(TIVOLAN_QUENLINK_PC_PLAIN_PREFIX "pkg-config files with prefix=CMAKE_INSTALL_PREFIX" OFF)

if(MINGW)
  find_program(LLVM_DLLTOOL NAMES llvm-dlltool-14 llvm-dlltool)
endif()

# package_library(<target> <package name> <description> <what a static link would add>)
function(package_library target name description libs_private)
  set(PACKAGE_NAME ${name})
  set(PACKAGE_DESCRIPTION ${description})
  add_library(${name}::${target} ALIAS ${target})
  set_target_properties(${target} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
  target_include_directories(${target} INTERFACE $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
                             $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  if(WIN32)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${CMAKE_CURRENT_BINARY_DIR}/${name}.rc @ONLY)
    target_sources(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${name}.rc)
    get_target_property(debug_file ${target} TIVOLAN_DEBUG_FILE)
    if(debug_file)
      install(FILES ${debug_file} DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT debug)
    endif()
    get_target_property(def ${target} DEF_FILE)
    install(FILES ${def} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
    if(MINGW AND LLVM_DLLTOOL)
      # An import library for the Microsoft linker (and lld-link), made from the same .def file.
      set(import_lib ${CMAKE_CURRENT_BINARY_DIR}/${name}.lib)
      add_custom_command(OUTPUT ${import_lib}
                         COMMAND ${LLVM_DLLTOOL} -m i386:x86-64 -d ${def} -D ${name}.dll -l ${import_lib}
                         DEPENDS ${def} VERBATIM)
      add_custom_target(${target}_import_library ALL DEPENDS ${import_lib})
      install(FILES ${import_lib} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
    endif()
  endif()

  install(TARGETS ${target} EXPORT ${name}Targets
          RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
  install(FILES ${PROJECT_SOURCE_DIR}/include/${target}.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
          COMPONENT development)

  set(cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/${name})
  install(EXPORT ${name}Targets NAMESPACE ${name}:: DESTINATION ${cmake_dir} COMPONENT development)
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/package-config.cmake.in
                                ${CMAKE_CURRENT_BINARY_DIR}/${name}Config.cmake INSTALL_DESTINATION ${cmake_dir})
  write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/${name}ConfigVersion.cmake
                                   COMPATIBILITY SameMajorVersion)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${name}Config.cmake ${CMAKE_CURRENT_BINARY_DIR}/${name}ConfigVersion.cmake
          DESTINATION ${cmake_dir} COMPONENT development)

  if(TIVOLAN_QUENLINK_PC_PLAIN_PREFIX)
    set(PC_PREFIX ${CMAKE_INSTALL_PREFIX})
  else()
    file(RELATIVE_PATH prefix_from_pcdir /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
    string(REGEX REPLACE "/$" "" prefix_from_pcdir ${prefix_from_pcdir})
    set(PC_PREFIX "\${pcfiledir}/${prefix_from_pcdir}")
  endif()
  set(PC_LIBS_PRIVATE ${libs_private})
  get_target_property(PC_LINK_NAME ${target} OUTPUT_NAME)
  if(NOT PC_LINK_NAME)
    set(PC_LINK_NAME ${target})
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/cmake/library.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${target}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${target}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
          COMPONENT development)
endfunction()

# Libs.private: what a link against a static form of the library would need beyond it (a
# shared link needs nothing more, so --libs gives the library alone).
if(WIN32)
  set(quenlink_private "-lws2_32")
  set(tivolan_private "-lsetupapi -lole32")
else()
  set(quenlink_private "-lstdc++ -lpthread")
  set(tivolan_private "-lfdisk -lblkid -lstdc++")
endif()
package_library(quenlink Quenlink "Quenlink network library: length-prefixed TCP frames between hosts"
                "${quenlink_private}")
package_library(tivolan Tivolan "Tivolan disk library: disk list, partition tables, volumes" "${tivolan_private}")

# CPack writes its configuration into the top build folder: a project that takes this one as
# a subdirectory keeps its own.
if(NOT PROJECT_IS_TOP_LEVEL)
  return()
endif()
set(CPACK_PACKAGE_NAME tivolan-quenlink)
set(CPACK_PACKAGE_VENDOR "Tivolan and Quenlink developers")
set(CPACK_PACKAGE_CONTACT "Tivolan and Quenlink developers <maintainers@tivolan-quenlink.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_STRIP_FILES ON)
# The Debian packages are made by packaging/debian/make-debs.sh, as Debian's own libraries are.
if(WIN32)
  # Two zips: the libraries, what building against them needs, the sample hosts, a README and
  # the license; and the DLLs' debug information, unpacked over the first where wanted.
  if(MSVC)
    set(ZIP_ABI "the Microsoft ABI, for hosts built with the Microsoft compiler")
  else()
    set(ZIP_ABI "MinGW-w64, for hosts built with MinGW-w64")
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/README.txt.in ${PROJECT_BINARY_DIR}/README.txt @ONLY)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_BINARY_DIR}/README.txt DESTINATION . COMPONENT docs)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_COMPONENTS_ALL runtime development tools docs debug)
  set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-win64)
  set(CPACK_ARCHIVE_MAIN_FILE_NAME ${CPACK_PACKAGE_FILE_NAME})
  set(CPACK_ARCHIVE_DEBUG_FILE_NAME ${CPACK_PACKAGE_FILE_NAME}-debug)
  include(CPack)
  cpack_add_component_group(main)
  cpack_add_component_group(debug)
  foreach(component runtime development tools docs)
    cpack_add_component(${component} GROUP main)
  endforeach()
  cpack_add_component(debug GROUP debug)
else()
  set(CPACK_GENERATOR TGZ)
  set(CPACK_COMPONENTS_ALL runtime development)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
  include(CPack)
endif()
