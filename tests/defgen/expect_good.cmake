# Runs defgen on the good fixture directory: it must pass, write the C++ data, and list
# the Windows definitions and the selection exactly as the expected files say.
execute_process(COMMAND ${DEFGEN} --out ${OUT} --windows-names ${DIR}
  RESULT_VARIABLE rc OUTPUT_VARIABLE names ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "defgen rejected the good fixture (exit ${rc}):\n${err}")
endif()
if(NOT EXISTS ${OUT})
  message(FATAL_ERROR "defgen wrote no ${OUT}")
endif()
file(READ ${DIR}/expected-windows-names.txt want)
if(NOT names STREQUAL want)
  message(FATAL_ERROR "Windows names:\n${names}\nexpected:\n${want}")
endif()
execute_process(COMMAND ${DEFGEN} --selection --root Root ${DIR}
  RESULT_VARIABLE rc OUTPUT_VARIABLE selected ERROR_VARIABLE err)
file(READ ${DIR}/expected-selection.txt want)
if(NOT rc EQUAL 0 OR NOT selected STREQUAL want)
  message(FATAL_ERROR "selection (exit ${rc}):\n${selected}${err}\nexpected:\n${want}")
endif()
