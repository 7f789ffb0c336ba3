# The Python module (python/): found or left out, said either way.
#
# It is built for Debian's own interpreter, /usr/bin/python3, the one
# python3-numpy and python3-dev belong to (a python3 earlier on PATH, a
# pyenv one say, may have neither): -DPython3_EXECUTABLE=... picks another.
# Needs Python's headers (python3-dev), NumPy (python3-numpy) and pybind11
# (pybind11-dev); scripts/setup installs them. Sets RANGEKIT_PYTHON_MODULE.
set(RANGEKIT_PYTHON_MODULE FALSE)
if(NOT RANGEKIT_PYTHON)
  message(STATUS "Python module rangekit: not built (RANGEKIT_PYTHON is OFF)")
  return()
endif()
# Python loads the module into an interpreter built without the sanitizers'
# instrumentation: the address sanitizer's run-time library is preloaded by
# the tests; the thread sanitizer's and libFuzzer's cannot be.
if(RANGEKIT_SANITIZE_THREAD OR RANGEKIT_FUZZ)
  message(STATUS "Python module rangekit: not built in thread-sanitizer and fuzzing builds")
  return()
endif()
if(NOT DEFINED Python3_EXECUTABLE AND EXISTS /usr/bin/python3)
  set(Python3_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "The Python interpreter the module is built for")
endif()
find_package(Python3 COMPONENTS Interpreter Development.Module NumPy)
if(Python3_Interpreter_FOUND AND Python3_Development.Module_FOUND AND Python3_NumPy_FOUND)
  find_package(pybind11 2.6 CONFIG QUIET)
endif()
set(missing "")
if(NOT Python3_Interpreter_FOUND)
  list(APPEND missing "a Python 3 interpreter (python3)")
else()
  if(NOT Python3_Development.Module_FOUND)
    list(APPEND missing "Python's headers (python3-dev)")
  endif()
  if(NOT Python3_NumPy_FOUND)
    list(APPEND missing "NumPy for ${Python3_EXECUTABLE} (python3-numpy)")
  endif()
  if(NOT pybind11_FOUND)
    list(APPEND missing "pybind11 (pybind11-dev)")
  endif()
endif()
if(missing)
  list(JOIN missing ", " missing_text)
  message(WARNING "Python module rangekit: NOT built, for want of ${missing_text}; "
                  "scripts/setup installs them (or -DRANGEKIT_PYTHON=OFF to leave it out)")
  return()
endif()
set(RANGEKIT_PYTHON_MODULE TRUE)
message(STATUS "Python module rangekit: built for ${Python3_EXECUTABLE} ${Python3_VERSION}, "
               "NumPy ${Python3_NumPy_VERSION}, pybind11 ${pybind11_VERSION}")
# In an address-sanitizer build the interpreter, which is not instrumented,
# must load the sanitizers' run-time libraries first: whatever runs the
# module preloads RANGEKIT_PYTHON_PRELOAD (and leaves CPython's memory at
# exit, no leak of ours, unreported).
set(RANGEKIT_PYTHON_PRELOAD "")
if(RANGEKIT_SANITIZE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
    OUTPUT_VARIABLE asan_library OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libubsan.so
    OUTPUT_VARIABLE ubsan_library OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(RANGEKIT_PYTHON_PRELOAD "${asan_library}:${ubsan_library}")
endif()
# The module is a shared object: the static libraries it links are built
# as position-independent code, without giving up inlining within them.
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  add_compile_options(-fno-semantic-interposition)
endif()

# Where cmake --install puts the module: the interpreter's own folder for
# modules installed by hand, relative to the prefix. Debian's interpreter
# keeps those under /usr/local in the same places as its own under /usr
# (lib/python3.11/dist-packages, on its path for both prefixes); others
# have lib/python3.X/site-packages.
execute_process(COMMAND ${Python3_EXECUTABLE} -c [[
import sysconfig
scheme = sysconfig.get_default_scheme()
folder = sysconfig.get_path("platlib", scheme, {"base": "@", "platbase": "@"})
folder = folder.removeprefix("@/")
if scheme == "posix_local":
    folder = folder.removeprefix("local/")
print(folder)
]] OUTPUT_VARIABLE python_site_folder OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR python_site_folder STREQUAL "")
  set(python_site_folder ${CMAKE_INSTALL_LIBDIR}/python${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}/site-packages)
endif()
set(RANGEKIT_PYTHON_INSTALL_DIR ${python_site_folder} CACHE STRING
    "Where cmake --install puts the Python module, relative to the prefix")
