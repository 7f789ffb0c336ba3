# Draws a picture of the README or of docs/ into OUT with SCRIPT and compares it with the committed one.
# ARGS: what SCRIPT takes before OUT, separated by "|" (a list would be split on the way).
# usage: cmake -DPYTHON=P -DSCRIPT=S -DARGS="A|B|..." -DOUT=O -DCOMMITTED=C -P picture_test.cmake
string(REPLACE "|" ";" arguments "${ARGS}")
execute_process(COMMAND ${PYTHON} ${SCRIPT} ${arguments} ${OUT} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  get_filename_component(script_name ${SCRIPT} NAME)
  message(FATAL_ERROR "${script_name} failed: ${status}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUT} ${COMMITTED}
                RESULT_VARIABLE differs)
if(differs)
  message(FATAL_ERROR "${OUT} differs from ${COMMITTED}: if the change is meant, "
                      "copy it over and commit it")
endif()
