# Run at build time (cmake -P): the Debian package's changelog.gz from
# NEWS.md (debian_changelog.awk does the conversion), compressed as Debian
# keeps it: gzip -9n, best compression, no name or time stamp, so the same
# NEWS.md gives the same bytes.
#
# usage: cmake -DNEWS=NEWS.md -DOUTPUT=DIR/changelog.gz -DVERSION=X.Y.Z
#              -DMAINTAINER='Name <address>' -P debian_changelog.cmake
foreach(variable NEWS OUTPUT VERSION MAINTAINER)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "debian_changelog.cmake: ${variable} is not set")
  endif()
endforeach()
string(REGEX REPLACE "\\.gz$" "" plain ${OUTPUT})
execute_process(
  COMMAND awk -v version=${VERSION} -v maintainer=${MAINTAINER}
          -f ${CMAKE_CURRENT_LIST_DIR}/debian_changelog.awk ${NEWS}
  OUTPUT_FILE ${plain} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE ${plain})
  message(FATAL_ERROR "could not make the Debian changelog from ${NEWS}")
endif()
execute_process(COMMAND gzip -9nf ${plain} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "could not compress ${plain}")
endif()
