# Draws the normals picture into OUT and compares it with the committed one.
execute_process(COMMAND ${PYTHON} ${SCRIPT} ${RANGECONV} ${SCENE_GEN} ${OUT}
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "render_normals.py failed: ${status}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUT} ${COMMITTED}
                RESULT_VARIABLE differs)
if(differs)
  message(FATAL_ERROR "${OUT} differs from ${COMMITTED}: if the change is meant, "
                      "copy it over and commit it")
endif()
