# The folder dependency check's own test: on a copy of the sources it passes; with one forbidden
# reach planted in a copy (an include resolved beside the file, through a forbidden folder on the
# include path, or climbing out with "../"; a source or include folder named in a CMake file) it
# fails and names that file and that reach.
#
#   cmake -DSOURCE_DIR=<source> -DWORK_DIR=<scratch folder> -P folder_dependency_check_test.cmake

cmake_minimum_required(VERSION 3.25)

foreach(variable SOURCE_DIR WORK_DIR)
  if(NOT ${variable})
    message(FATAL_ERROR "${variable} is not set")
  endif()
endforeach()

set(check "${CMAKE_CURRENT_LIST_DIR}/folder_dependency_check.cmake")

# One copy of the folders the check reads or resolves includes in (the fuzz corpus left out);
# each case plants its line in one file of the copy and puts the file back after the run.
set(copy "${WORK_DIR}/sources")
file(REMOVE_RECURSE "${copy}")
file(MAKE_DIRECTORY "${copy}")
foreach(folder IN ITEMS include src harness checks tools testing tests bench python)
  if(IS_DIRECTORY "${SOURCE_DIR}/${folder}")
    file(COPY "${SOURCE_DIR}/${folder}" DESTINATION "${copy}" PATTERN "__pycache__" EXCLUDE)
  endif()
endforeach()
file(COPY "${SOURCE_DIR}/fuzz" DESTINATION "${copy}" PATTERN "corpus" EXCLUDE)

# Runs the check on the copy; sets `result` and `output` in the caller.
function(run_check)
  execute_process(COMMAND "${CMAKE_COMMAND}" "-DSOURCE_DIR=${copy}" -P "${check}"
    RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(result "${code}" PARENT_SCOPE)
  set(output "${out}${err}" PARENT_SCOPE)
endfunction()

set(failures)
run_check()
if(NOT result EQUAL 0)
  list(APPEND failures "the unchanged sources fail the check:\n${output}")
endif()

# file | line appended to it | the folder the check must name; an include is named with its
# header ("<file>: includes \"<header>\" from <folder>/"), a CMake line as a whole
set(cases
  "tests/phase_golden_test.cpp|#include \"family_sweep_points.hpp\"|bench"
  "tests/simulation/mend_test.cpp|#include \"fuzz_support.hpp\"|fuzz"
  "bench/phase_bench.cpp|#include \"scheduling/strategy_results.hpp\"|tests"
  "bench/micro_bench.cpp|#include \"../tests/test_support.hpp\"|tests"
  "fuzz/phase_fuzzer.cpp|#include \"simulation/phase_fixture.hpp\"|tests"
  "testing/src/phase_workloads.cpp|#include \"test_support.hpp\"|tests"
  "testing/include/ondrix_testing/random_phase.hpp|#include <fuzz_support.hpp>|fuzz"
  "python/bench/schedule_workload.cpp|#include \"family_sweep_points.hpp\"|bench"
  "tests/CMakeLists.txt|target_sources(t PRIVATE \${PROJECT_SOURCE_DIR}/bench/x.cpp)|bench"
  "fuzz/CMakeLists.txt|target_include_directories(t PRIVATE \${CMAKE_SOURCE_DIR}/tests)|tests"
  "testing/CMakeLists.txt|target_sources(ondrix_testing PRIVATE ../bench/family_sweep.cpp)|bench")
set(index 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 file)
  list(GET case 1 line)
  list(GET case 2 folder)
  if(line MATCHES "^#include [<\"]([^>\"]+)[>\"]$")
    set(expected "includes \"${CMAKE_MATCH_1}\" from ${folder}/")
  else()
    set(expected "compiles or includes from ${folder}/")
  endif()
  math(EXPR index "${index} + 1")
  file(READ "${copy}/${file}" original)
  file(APPEND "${copy}/${file}" "${line}\n")
  run_check()
  file(WRITE "${copy}/${file}" "${original}")
  string(FIND "${output}" "${file}: ${expected}" named)
  if(result EQUAL 0 OR named EQUAL -1)
    list(APPEND failures
      "${file} with `${line}`: exit ${result}, not naming `${expected}`:\n${output}")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK_DIR}")

if(failures)
  list(JOIN failures "\n" text)
  message(FATAL_ERROR "${text}")
endif()
message(STATUS "the folder check passes the sources and names each of ${index} forbidden reaches")
