# Runs python/tests with unittest. Inputs: QORRPC, PACKAGE_DIR, WORK_DIR; $ENV{QOR_PYTHON}.
if(DEFINED ENV{QOR_PYTHON} AND NOT "$ENV{QOR_PYTHON}" STREQUAL "")
  set(python "$ENV{QOR_PYTHON}")
  set(path_env "")
  if(NOT EXISTS "${python}")
    message(FATAL_ERROR "QOR_PYTHON=${python} does not exist")
  endif()
else()
  find_program(python NAMES python3)
  set(path_env "PYTHONPATH=${PACKAGE_DIR}/src")
endif()
if(NOT python)
  message("python tests skipped: no python3")
  return()
endif()
execute_process(COMMAND "${python}" -c "import sys; print(sys.version_info >= (3, 11))"
  OUTPUT_VARIABLE recent OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT recent STREQUAL "True")
  message("python tests skipped: ${python} is older than 3.11")
  return()
endif()

# Nothing is written into the source tree: no bytecode, and the tests run from the build tree.
set(run ${CMAKE_COMMAND} -E env PYTHONDONTWRITEBYTECODE=1 QORRPC=${QORRPC} ${path_env} "${python}")
execute_process(COMMAND ${run} -c "import qormarshal; print('qormarshal from', qormarshal.__file__)"
  WORKING_DIRECTORY "${WORK_DIR}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${python} cannot import qormarshal")
endif()
execute_process(COMMAND ${run} -m unittest discover -v -s "${PACKAGE_DIR}/tests" -t "${PACKAGE_DIR}/tests"
  WORKING_DIRECTORY "${WORK_DIR}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "python tests failed (${rc})")
endif()
