# Helpers shared by every subsystem folder.

if(BUILD_TESTING)
  find_package(GTest REQUIRED)
endif()
include(GNUInstallDirs)

# rangekit_library(NAME SOURCES... [LIBS ...]): one static library per folder.
# Headers are included by folder ("ptx/ptx_read.h"), from the project root in
# the build tree and from include/rangekit once installed. The name without
# its "rangekit_" is the exported one (rangekit_ptx is rangekit::ptx to
# other projects, and here too as an alias).
function(rangekit_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/rangekit>)
  # The headers need C++20 (concepts, std::source_location) wherever they are used.
  target_compile_features(${name} PUBLIC cxx_std_20)
  target_compile_options(${name} PRIVATE ${RANGEKIT_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  string(REGEX REPLACE "^rangekit_" "" export_name ${name})
  set_target_properties(${name} PROPERTIES EXPORT_NAME ${export_name})
  add_library(rangekit::${export_name} ALIAS ${name})
endfunction()

# Every test has a time limit, so that one that hangs fails in minutes rather than
# after CTest's default of 1500 seconds. The limits are what a test may take on a
# busy machine of two processors, with a wide margin; the sanitizers make the
# programs and the tests several times slower, the thread sanitizer the most.
if(RANGEKIT_SANITIZE_THREAD)
  set(RANGEKIT_TIMEOUT_SCALE 6)
elseif(RANGEKIT_SANITIZE OR RANGEKIT_FUZZ)
  set(RANGEKIT_TIMEOUT_SCALE 3)
else()
  set(RANGEKIT_TIMEOUT_SCALE 1)
endif()
# The limit of each case of a GoogleTest binary.
set(RANGEKIT_CASE_TIMEOUT 120)

# rangekit_timeout(SECONDS TEST...): the tests' time limit, in seconds of a build
# without sanitizers.
function(rangekit_timeout seconds)
  math(EXPR limit "${seconds} * ${RANGEKIT_TIMEOUT_SCALE}")
  set_tests_properties(${ARGN} PROPERTIES TIMEOUT ${limit})
endfunction()

# rangekit_test(NAME SOURCES... [LIBS ...]): one GoogleTest binary, registered with CTest,
# each case a test of its own.
function(rangekit_test name)
  if(NOT BUILD_TESTING)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${RANGEKIT_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main)
  math(EXPR limit "${RANGEKIT_CASE_TIMEOUT} * ${RANGEKIT_TIMEOUT_SCALE}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${limit})
endfunction()

if(BUILD_TESTING)
  include(GoogleTest)
endif()
