# The include check's own test: on a copy of the sources it passes; with one forbidden include
# added to a file of the simulator's include closure (a private support header, the source of an
# allowed header, the decoder's source, a header reached only through other allowed headers, the
# source of the target topology) it fails and names that file and that include.
#
#   cmake -DSOURCE_DIR=<source> -DWORK_DIR=<scratch folder> -P include_check_test.cmake

cmake_minimum_required(VERSION 3.25)

foreach(variable SOURCE_DIR WORK_DIR)
  if(NOT ${variable})
    message(FATAL_ERROR "${variable} is not set")
  endif()
endforeach()

set(check "${CMAKE_CURRENT_LIST_DIR}/include_check.cmake")

# Copies the sources to WORK_DIR/<name>, adds `include_line` to `file` there (unless empty) and
# runs the check on the copy; sets `result` and `output` in the caller.
function(check_copy name file include_line)
  set(copy "${WORK_DIR}/${name}")
  file(REMOVE_RECURSE "${copy}")
  file(COPY "${SOURCE_DIR}/include" "${SOURCE_DIR}/src" DESTINATION "${copy}")
  if(file)
    file(APPEND "${copy}/${file}" "${include_line}\n")
  endif()
  execute_process(COMMAND "${CMAKE_COMMAND}" "-DSOURCE_DIR=${copy}" -P "${check}"
    RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(result "${code}" PARENT_SCOPE)
  set(output "${out}${err}" PARENT_SCOPE)
endfunction()

set(failures)
check_copy(unchanged "" "")
if(NOT result EQUAL 0)
  list(APPEND failures "the unchanged sources fail the check:\n${output}")
endif()

# file | include added to it
set(cases
  "src/support/print_support.hpp|ondrix/exchange/row_timing.hpp"
  "src/exchange/transfer_request.cpp|ondrix/exchange/multicast.hpp"
  "src/exchange/diagnostic/decoder.cpp|ondrix/exchange/receive_controls.hpp"
  "include/ondrix/exchange/error.hpp|ondrix/exchange/tile_schedule.hpp"
  "src/target/topology.cpp|ondrix/exchange/multicast.hpp")
set(index 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 file)
  list(GET case 1 header)
  math(EXPR index "${index} + 1")
  check_copy("case${index}" "${file}" "#include \"${header}\"")
  string(REPLACE "/" "[/\\\\]" file_pattern "${file}")
  if(result EQUAL 0)
    list(APPEND failures "${file} including \"${header}\" passes the check")
  elseif(NOT output MATCHES "${file_pattern}: \"${header}\"")
    list(APPEND failures "${file} including \"${header}\" fails without naming it:\n${output}")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK_DIR}")

if(failures)
  list(JOIN failures "\n" text)
  message(FATAL_ERROR "${text}")
endif()
message(STATUS "the include check passes the sources and names each of ${index} forbidden includes")
