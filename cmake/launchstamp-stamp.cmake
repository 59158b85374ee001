# Run by launchstamp_add_launcher at build time: stamps SCRIPT into OUTPUT with
# TOOL and OPTIONS (its words joined by "|"). What the tool says is shown; a
# failure fails the build.
string(REPLACE "|" ";" options "${OPTIONS}")
get_filename_component(directory "${OUTPUT}" DIRECTORY)
file(MAKE_DIRECTORY "${directory}")
execute_process(COMMAND "${TOOL}" ${options} "${OUTPUT}"
  INPUT_FILE "${SCRIPT}" RESULT_VARIABLE status ERROR_VARIABLE said)
if(said)
  message(NOTICE "${said}")
endif()
if(NOT status EQUAL 0)
  message(FATAL_ERROR "launchstamp: ${OUTPUT} was not made from ${SCRIPT} (status ${status})")
endif()
