# Installation and packaging.
#
# cmake --install puts the programs (rangethin, rangeconv, rangeinfo) in bin (scripts/convert_tree as
# rangekit-tree), their manual pages in share/man/man1, the static libraries
# in lib, their headers under include/rangekit (so that "ptx/ptx_read.h"
# reads as in this tree) and a CMake package in lib/cmake/rangekit:
# find_package(rangekit) then gives rangekit::params, rangekit::status,
# rangekit::ptx, rangekit::output, rangekit::plyfile, rangekit::thin and
# rangekit::convert. Tests, benchmarks and fuzz targets are not installed.
#
# Two components: "programs" (the programs, the script and their pages) and
# "development" (libraries, headers, package files). cpack -G DEB packages
# the programs only.

include(CMakePackageConfigHelpers)

set(RANGEKIT_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/rangekit)
set(rangekit_installed_libraries
    rangekit_params rangekit_status rangekit_ptx rangekit_output rangekit_plyfile rangekit_thin rangekit_convert)
# Headers that are pieces of one source file, not headers of a library.
set(rangekit_private_headers ptx/byte_mask.h)

install(TARGETS rangethin rangeconv rangeinfo
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)
install(PROGRAMS scripts/convert_tree RENAME rangekit-tree
  DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)
install(FILES man/rangethin.1 man/rangeconv.1 man/rangeinfo.1 man/rangekit-tree.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT programs)

# Code built with the sanitizers needs their run-time libraries wherever it
# is linked; in the build tree the global link options see to that.
get_directory_property(global_link_options DIRECTORY ${PROJECT_SOURCE_DIR} LINK_OPTIONS)
install(TARGETS ${rangekit_installed_libraries} EXPORT rangekitTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
foreach(library IN LISTS rangekit_installed_libraries)
  get_target_property(folder_path ${library} SOURCE_DIR)
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${folder_path})
  set(excluded "")
  foreach(header IN LISTS rangekit_private_headers)
    get_filename_component(header_folder ${header} DIRECTORY)
    if(header_folder STREQUAL folder)
      get_filename_component(header_name ${header} NAME)
      list(APPEND excluded PATTERN ${header_name} EXCLUDE)
    endif()
  endforeach()
  install(DIRECTORY ${folder_path}/
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/rangekit/${folder} COMPONENT development
    FILES_MATCHING PATTERN "*.h" ${excluded})
  foreach(option IN LISTS global_link_options)
    target_link_options(${library} INTERFACE $<INSTALL_INTERFACE:${option}>)
  endforeach()
endforeach()

install(EXPORT rangekitTargets NAMESPACE rangekit::
  DESTINATION ${RANGEKIT_CMAKE_INSTALL_DIR} COMPONENT development)
configure_package_config_file(cmake/rangekitConfig.cmake.in
  ${PROJECT_BINARY_DIR}/rangekitConfig.cmake
  INSTALL_DESTINATION ${RANGEKIT_CMAKE_INSTALL_DIR})
# Before 1.0 a minor version may change the interfaces.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/rangekitConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/rangekitConfig.cmake
              ${PROJECT_BINARY_DIR}/rangekitConfigVersion.cmake
  DESTINATION ${RANGEKIT_CMAKE_INSTALL_DIR} COMPONENT development)

# The Debian package of the programs: cpack -G DEB in the build directory.
# The dependencies are written out here rather than found by dpkg-shlibdeps:
# the programs link nothing but the C and C++ run-time libraries, and
# rangeinfo libpng (which brings zlib).
# rangekit-tree needs bash, coreutils, findutils, grep and sed, which are
# Essential packages and so are not named.
set(RANGEKIT_PACKAGE_MAINTAINER
    "rangekit maintainers <maintainers@users.noreply.c-seed-8a1f9983.example>"
    CACHE STRING "Maintainer field of the Debian package")
find_program(RANGEKIT_DPKG dpkg)
mark_as_advanced(RANGEKIT_DPKG)
set(rangekit_deb_architecture ${CMAKE_SYSTEM_PROCESSOR})
if(RANGEKIT_DPKG)
  execute_process(COMMAND ${RANGEKIT_DPKG} --print-architecture
    OUTPUT_VARIABLE rangekit_deb_architecture OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()

set(CPACK_PACKAGE_NAME rangekit)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${RANGEKIT_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "thinning, PLY conversion and summaries of PTX laser scan files")
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL programs)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_DEBIAN_PACKAGE_NAME rangekit)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${rangekit_deb_architecture})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${RANGEKIT_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1, libpng16-16")
# The summary above is the first line of the description, this the rest.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "rangethin thins the range maps of terrestrial laser scans stored as PTX
files, keeping every n-th row and column of every scan. rangeconv converts
every scan of a PTX file into an ASCII PLY point file, optionally moved by
the scan's registration transformation. rangeinfo tells what a PTX file
holds, as text or JSON, with a PNG picture of each scan. rangekit-tree runs
either converting program on
every PTX file of a folder tree, several at a time, into a mirrored tree.")
# Manual pages go into the package compressed, as Debian keeps them.
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/compress_man_pages.cmake)
include(CPack)
