# Run at build time (cmake -P): copies a manual page into the build tree with
# the project's version in its .TH line, so that the pages in man/ carry no
# version to keep up to date. The source's line reads
#   .TH NAME SECTION DATE rangekit "User Commands"
# and the copy's
#   .TH NAME SECTION DATE "rangekit VERSION" "User Commands"
#
# usage: cmake -DSOURCE=man/NAME.1 -DOUTPUT=FILE -DVERSION=X.Y.Z -P man_page.cmake
foreach(variable SOURCE OUTPUT VERSION)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "man_page.cmake: ${variable} is not set")
  endif()
endforeach()
file(READ ${SOURCE} page)
set(title_line "\n\\.TH [^ \n]+ [0-9] [0-9]+-[0-9]+-[0-9]+ rangekit ")
string(REGEX MATCHALL "${title_line}" title_lines "\n${page}")
list(LENGTH title_lines title_line_count)
if(NOT title_line_count EQUAL 1)
  message(FATAL_ERROR "${SOURCE}: needs one line '.TH NAME SECTION YYYY-MM-DD rangekit \"User Commands\"'")
endif()
string(REGEX REPLACE "(\n\\.TH [^ \n]+ [0-9] [0-9]+-[0-9]+-[0-9]+ )rangekit "
                     "\\1\"rangekit ${VERSION}\" " page "\n${page}")
string(SUBSTRING "${page}" 1 -1 page)
# The --version line a page quotes must be the project's: a version bumped in
# CMakeLists.txt and not here stops the build.
string(REGEX MATCHALL "\\(rangekit\\) [0-9]+\\.[0-9]+\\.[0-9]+" quoted "${page}")
foreach(quote IN LISTS quoted)
  if(NOT quote STREQUAL "(rangekit) ${VERSION}")
    message(FATAL_ERROR "${SOURCE}: quotes '${quote}', the project is ${VERSION}")
  endif()
endforeach()
# Written only when it changes, so that what depends on it is not remade.
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old_page)
  if(old_page STREQUAL page)
    return()
  endif()
endif()
file(WRITE ${OUTPUT} "${page}")
