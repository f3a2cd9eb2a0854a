# Runs tools/gen_unicode_tables.py on the Unicode Character Database and
# either writes its output over src/escaped_code_points.inc or checks that
# the committed file is, byte for byte, what the generator makes.
#
#   cmake -DMODE=write|check -DPYTHON=... -DUNICODE_DATA=DIR -DSOURCE_DIR=...
#         -DWORK_DIR=... -P cmake/unicode_tables.cmake
foreach(name MODE PYTHON UNICODE_DATA SOURCE_DIR WORK_DIR)
  if(NOT DEFINED ${name})
    message(FATAL_ERROR "unicode_tables.cmake: ${name} is not set")
  endif()
endforeach()

set(generator ${SOURCE_DIR}/tools/gen_unicode_tables.py)
set(committed ${SOURCE_DIR}/src/escaped_code_points.inc)
set(generated ${WORK_DIR}/escaped_code_points.inc.generated)
file(MAKE_DIRECTORY ${WORK_DIR})
execute_process(COMMAND ${PYTHON} ${generator} ${UNICODE_DATA}
  OUTPUT_FILE ${generated}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${generator} failed: ${status}")
endif()

if(MODE STREQUAL "write")
  file(RENAME ${generated} ${committed})
  message(STATUS "Wrote ${committed}")
elseif(MODE STREQUAL "check")
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${committed} ${generated}
    RESULT_VARIABLE differs)
  if(differs)
    find_program(DIFF diff)
    if(DIFF)
      execute_process(COMMAND ${DIFF} -u ${committed} ${generated})
    endif()
    message(FATAL_ERROR "src/escaped_code_points.inc is not what "
      "tools/gen_unicode_tables.py makes from ${UNICODE_DATA}; regenerate it "
      "with the regenerate_unicode_tables target and commit it")
  endif()
  message(STATUS "src/escaped_code_points.inc is what the generator makes")
else()
  message(FATAL_ERROR "unicode_tables.cmake: MODE is write or check, not ${MODE}")
endif()
