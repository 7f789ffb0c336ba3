# Installation and packaging.
#
# cmake --install puts the programs (rangethin, rangeconv, rangeinfo) in bin (scripts/convert_tree as
# rangekit-tree), their manual pages in share/man/man1, the Python module in
# the interpreter's site folder under the prefix (when it is built), the static libraries
# in lib, their headers under include/rangekit (so that "ptx/ptx_read.h"
# reads as in this tree) and a CMake package in lib/cmake/rangekit:
# find_package(rangekit) then gives rangekit::params, rangekit::status,
# rangekit::ptx, rangekit::output, rangekit::plyfile, rangekit::thin and
# rangekit::convert. Tests, benchmarks and fuzz targets are not installed.
#
# Components: "programs" (the programs, the script and their pages),
# "python" (the Python module, when it is built),
# "development" (libraries, headers, package files) and "debian" (the Debian
# package's copyright file and changelog, which cmake --install leaves out)
# and "python_debian" (the module where the package keeps it, also left out).
# cpack -G DEB packages "programs", "debian" and "python_debian". The programs are those of
# RANGEKIT_PROGRAMS in the top CMakeLists.txt.

include(CMakePackageConfigHelpers)

set(RANGEKIT_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/rangekit)
set(rangekit_installed_libraries
    rangekit_params rangekit_status rangekit_ptx rangekit_output rangekit_plyfile rangekit_thin rangekit_convert)
# Headers that are pieces of one source file, not headers of a library.
set(rangekit_private_headers ptx/byte_mask.h plyfile/element_plan.h plyfile/value_encoding.h)

install(TARGETS ${RANGEKIT_PROGRAMS}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)
# rangekit-tree says its version itself; it must be the project's.
file(STRINGS ${PROJECT_SOURCE_DIR}/scripts/convert_tree tree_version REGEX "^version=")
if(NOT tree_version MATCHES "^version=${PROJECT_VERSION} ")
  message(FATAL_ERROR "scripts/convert_tree: '${tree_version}', the project is ${PROJECT_VERSION}")
endif()
install(PROGRAMS scripts/convert_tree RENAME rangekit-tree
  DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)
# The Python module: into the interpreter's folder under the prefix
# (cmake/python.cmake), and for the Debian package into Debian's folder of
# the system interpreter's modules.
# A module is loaded, not run: no execute bits (Debian's rule for shared
# objects).
if(RANGEKIT_PYTHON_MODULE)
  set(module_permissions OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  install(TARGETS rangekit_python
    LIBRARY DESTINATION ${RANGEKIT_PYTHON_INSTALL_DIR} COMPONENT python
            PERMISSIONS ${module_permissions})
  install(TARGETS rangekit_python
    LIBRARY DESTINATION lib/python3/dist-packages COMPONENT python_debian EXCLUDE_FROM_ALL
            PERMISSIONS ${module_permissions})
endif()

# The manual pages are installed from copies in the build tree that carry
# the project's version in their .TH line (cmake/man_page.cmake).
set(rangekit_man_pages "")
foreach(name IN LISTS RANGEKIT_PROGRAMS ITEMS rangekit-tree)
  set(page ${PROJECT_BINARY_DIR}/man/${name}.1)
  add_custom_command(OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -DSOURCE=${PROJECT_SOURCE_DIR}/man/${name}.1 -DOUTPUT=${page}
            -DVERSION=${PROJECT_VERSION} -P ${PROJECT_SOURCE_DIR}/cmake/man_page.cmake
    DEPENDS ${PROJECT_SOURCE_DIR}/man/${name}.1 ${PROJECT_SOURCE_DIR}/cmake/man_page.cmake
    COMMENT "Manual page ${name}.1, version ${PROJECT_VERSION}" VERBATIM)
  list(APPEND rangekit_man_pages ${page})
endforeach()
add_custom_target(rangekit_man_pages ALL DEPENDS ${rangekit_man_pages})
install(FILES ${rangekit_man_pages}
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
# dpkg-shlibdeps (Debian package dpkg-dev) finds the dependencies of the
# programs (rangeinfo: libpng, which brings zlib); rangekit-tree needs bash, coreutils, findutils, grep and sed,
# which are Essential packages and so are not named, and for --hosts GNU
# parallel, rsync and ssh, which are suggested.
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

# What Debian asks of every package besides the programs, in a component of
# its own that cmake --install leaves out: the copyright file (made from
# LICENSE), the changelog (made from NEWS.md) and lintian's overrides.
set(rangekit_debian_dir ${PROJECT_BINARY_DIR}/debian)
set(rangekit_debian_files ${rangekit_debian_dir}/copyright ${rangekit_debian_dir}/changelog.gz)
add_custom_command(OUTPUT ${rangekit_debian_dir}/copyright
  COMMAND ${CMAKE_COMMAND} -E make_directory ${rangekit_debian_dir}
  COMMAND ${CMAKE_COMMAND} -DLICENSE=${PROJECT_SOURCE_DIR}/LICENSE
          -DOUTPUT=${rangekit_debian_dir}/copyright -DCONTACT=${RANGEKIT_PACKAGE_MAINTAINER}
          -P ${PROJECT_SOURCE_DIR}/cmake/debian_copyright.cmake
  DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/cmake/debian_copyright.cmake
  COMMENT "Debian copyright file from LICENSE" VERBATIM)
add_custom_command(OUTPUT ${rangekit_debian_dir}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${rangekit_debian_dir}
  COMMAND ${CMAKE_COMMAND} -DNEWS=${PROJECT_SOURCE_DIR}/NEWS.md
          -DOUTPUT=${rangekit_debian_dir}/changelog.gz -DVERSION=${PROJECT_VERSION}
          -DMAINTAINER=${RANGEKIT_PACKAGE_MAINTAINER}
          -P ${PROJECT_SOURCE_DIR}/cmake/debian_changelog.cmake
  DEPENDS ${PROJECT_SOURCE_DIR}/NEWS.md ${PROJECT_SOURCE_DIR}/cmake/debian_changelog.cmake
          ${PROJECT_SOURCE_DIR}/cmake/debian_changelog.awk
  COMMENT "Debian changelog from NEWS.md, version ${PROJECT_VERSION}" VERBATIM)
add_custom_target(rangekit_debian_files ALL DEPENDS ${rangekit_debian_files})
install(FILES ${rangekit_debian_files}
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/rangekit COMPONENT debian EXCLUDE_FROM_ALL)

set(CPACK_PACKAGE_NAME rangekit)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${RANGEKIT_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "thin, convert to PLY and summarize PTX laser scan files")
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL programs debian)
if(RANGEKIT_PYTHON_MODULE)
  list(APPEND CPACK_COMPONENTS_ALL python_debian)
  # The interpreter the module is built for, and NumPy from its version on
  # with the same binary interface (dh_numpy3's way).
  math(EXPR python_next_minor "${Python3_VERSION_MINOR} + 1")
  set(python_depends "python3 (>= ${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}~), python3 (<< ${Python3_VERSION_MAJOR}.${python_next_minor})")
  set(numpy_version "${Python3_NumPy_VERSION}")
  set(numpy_abi "")
  if(RANGEKIT_DPKG)
    execute_process(COMMAND dpkg-query -W "-f=\${Version}\\n\${Provides}" python3-numpy
      OUTPUT_VARIABLE numpy_package RESULT_VARIABLE status ERROR_QUIET)
    if(status EQUAL 0)
      string(REGEX MATCH "^[^\n-]+" numpy_version "${numpy_package}")
      string(REGEX MATCH "python3-numpy-abi[0-9]+" numpy_abi "${numpy_package}")
    endif()
  endif()
  string(APPEND python_depends ", python3-numpy (>= ${numpy_version})")
  if(numpy_abi)
    string(APPEND python_depends ", ${numpy_abi}")
  endif()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${python_depends}")
endif()
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
# Directories the package makes are 0755 whatever the umask of the build.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_PACKAGE_NAME rangekit)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${rangekit_deb_architecture})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${RANGEKIT_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "parallel, rsync, openssh-client")
# The first line of the description is the summary above, this the rest.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "rangethin thins the range maps of terrestrial laser scans stored as PTX
files, keeping every n-th row and column of every scan. rangeconv converts
every scan of a PTX file into a PLY point file, ASCII or binary, optionally
in registered coordinates, with every digit of map-grid coordinates, without
the no-return points or without colours, on all the machine's processors.
rangeinfo tells what a PTX file holds, as text or JSON, with a PNG picture
of each scan. rangekit-tree runs a program on every PTX file of a folder
tree, several at a time or spread over other machines, into a mirrored
tree.")
# Manual pages go into the package compressed, as Debian keeps them.
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/compress_man_pages.cmake)
include(CPack)
