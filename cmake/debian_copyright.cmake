# Run at build time (cmake -P): writes the Debian package's copyright file in
# the machine-readable format (DEP-5) from LICENSE, so that the licence text
# is kept in one place. LICENSE is the MIT licence, which Debian calls Expat:
# a title, the "Copyright (c) HOLDERS" line, then the licence's paragraphs.
#
# usage: cmake -DLICENSE=FILE -DOUTPUT=FILE -DCONTACT='Name <address>' -P debian_copyright.cmake
foreach(variable LICENSE OUTPUT CONTACT)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "debian_copyright.cmake: ${variable} is not set")
  endif()
endforeach()
file(READ ${LICENSE} licence)
if(NOT licence MATCHES "^MIT License\n\nCopyright \\(c\\) ([^\n]+)\n\n(.+[^\n])\n*$")
  message(FATAL_ERROR "${LICENSE}: expected 'MIT License', a blank line, "
                      "'Copyright (c) HOLDERS', a blank line and the licence text")
endif()
set(holders "${CMAKE_MATCH_1}")
set(text "${CMAKE_MATCH_2}")
# In a field's continuation lines every line starts with a blank and an
# empty line is a lone ".".
string(REPLACE "\n\n" "\n.\n" text "${text}")
string(REPLACE "\n" "\n " text "${text}")
set(copyright "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: rangekit
Upstream-Contact: ${CONTACT}

Files: *
Copyright: ${holders}
License: Expat
 ${text}
")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old_copyright)
  if(old_copyright STREQUAL copyright)
    return()
  endif()
endif()
file(WRITE ${OUTPUT} "${copyright}")
