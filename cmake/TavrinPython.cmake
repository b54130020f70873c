# The Python environment of the tests, benches and scripts, installed by scripts/setup-python outside
# the repository and named by the hash of its lock file:
#   TAVRIN_PYTHON_ENV   the environment's folder (bin/python is its interpreter)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/scripts/python/requirements.lock ${CMAKE_SOURCE_DIR}/scripts/setup-python)
execute_process(
  COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/setup-python --venv-dir
  OUTPUT_VARIABLE TAVRIN_PYTHON_ENV OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE _tavrin_python_result)
if(NOT _tavrin_python_result EQUAL 0 OR TAVRIN_PYTHON_ENV STREQUAL "")
  message(FATAL_ERROR "scripts/setup-python --venv-dir failed: run scripts/setup")
endif()
if(NOT EXISTS "${TAVRIN_PYTHON_ENV}/.done")
  message(WARNING "the Python environment ${TAVRIN_PYTHON_ENV} is not installed: run scripts/setup "
                  "(the tests that use it fail)")
endif()
