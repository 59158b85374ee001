# Run by launchstamp_add_launcher at build time: stamps SCRIPT into OUTPUT with
# TOOL and OPTIONS (its words joined by "|"); or, for a launcher with an
# identity, with the Python package in PYTHONPATH, run by PYTHON, and the words
# in the file IDENTITY (bracket arguments: the template, --gui, the icon and
# the version information). What the tool says is shown; a failure fails the
# build.
string(REPLACE "|" ";" options "${OPTIONS}")
get_filename_component(directory "${OUTPUT}" DIRECTORY)
file(MAKE_DIRECTORY "${directory}")
if(IDENTITY)
  file(READ "${IDENTITY}" words)
  # The package given, and no other of that name: found first in the folder the
  # program starts in, which is that of the package; no bytecode written there.
  set(ENV{PYTHONPATH} "${PYTHONPATH}")
  cmake_language(EVAL CODE "execute_process(COMMAND \"\${PYTHON}\" -B -m launchstamp ${words} -- \"\${OUTPUT}\"
    WORKING_DIRECTORY \"\${PYTHONPATH}\" INPUT_FILE \"\${SCRIPT}\" RESULT_VARIABLE status ERROR_VARIABLE said)")
else()
  execute_process(COMMAND "${TOOL}" ${options} "${OUTPUT}"
    INPUT_FILE "${SCRIPT}" RESULT_VARIABLE status ERROR_VARIABLE said)
endif()
if(said)
  message(NOTICE "${said}")
endif()
if(NOT status EQUAL 0)
  message(FATAL_ERROR "launchstamp: ${OUTPUT} was not made from ${SCRIPT} (status ${status})")
endif()
