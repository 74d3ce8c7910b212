# SPDX-License-Identifier: Apache-2.0
# What users of the libraries get: versioned libraries, their headers, a CMake package
# (find_package(Quenlink) -> Quenlink::quenlink) and a pkg-config file for each, and CPack
# packages (a Debian package on Linux, a zip of the DLLs on Windows).
include(CMakePackageConfigHelpers)
if(WIN32)
  enable_language(RC)
endif()

# package_library(<target> <package name> <description>)
function(package_library target name description)
  set(PACKAGE_NAME ${name})
  set(PACKAGE_DESCRIPTION ${description})
  add_library(${name}::${target} ALIAS ${target})
  set_target_properties(${target} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
  target_include_directories(${target} INTERFACE $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
                             $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  if(WIN32)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${CMAKE_CURRENT_BINARY_DIR}/${name}.rc @ONLY)
    target_sources(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${name}.rc)
    get_target_property(def ${target} DEF_FILE)
    install(FILES ${def} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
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

  # The .pc file finds its prefix from its own folder, so an unpacked zip works where it lies.
  file(RELATIVE_PATH PC_PREFIX_FROM_PCDIR /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
  string(REGEX REPLACE "/$" "" PC_PREFIX_FROM_PCDIR ${PC_PREFIX_FROM_PCDIR})
  get_target_property(PC_LINK_NAME ${target} OUTPUT_NAME)
  if(NOT PC_LINK_NAME)
    set(PC_LINK_NAME ${target})
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/cmake/library.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${target}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${target}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
          COMPONENT development)
endfunction()

package_library(quenlink Quenlink "Quenlink network library: length-prefixed TCP frames between hosts")
package_library(tivolan Tivolan "Tivolan disk library: disk list, partition tables, volumes")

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
# The packages carry the libraries and what building against them needs; the sample hosts
# and the debug information are installed by cmake --install only.
set(CPACK_COMPONENTS_ALL runtime development)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_STRIP_FILES ON)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-win64)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION libs)
  # A cross-build's toolchain file names the Debian architecture of what it builds.
  if(TIVOLAN_QUENLINK_DEBIAN_ARCH)
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${TIVOLAN_QUENLINK_DEBIAN_ARCH})
  endif()
  # dpkg-shlibdeps declares what the libraries load: libfdisk1, libblkid1, the C++ runtime.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
endif()
include(CPack)
