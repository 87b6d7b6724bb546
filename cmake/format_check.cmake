# Format check: every C++ source and header of the project, as git tracks them, must already be
# laid out as .clang-format says. Run as a test:
#
#   cmake -DSOURCE_DIR=<checkout> -DCLANG_FORMAT=<clang-format> -P cmake/format_check.cmake
#
# Prints the files that differ (reformat them with `clang-format -i FILE`) and fails.

execute_process(
  COMMAND git -C "${SOURCE_DIR}" ls-files -- "*.cpp" "*.hpp" "*.h" "*.cc"
  OUTPUT_VARIABLE tracked
  RESULT_VARIABLE listed
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT listed EQUAL 0)
  message(FATAL_ERROR "format check: git ls-files failed in ${SOURCE_DIR}")
endif()
string(REPLACE "\n" ";" files "${tracked}")
list(LENGTH files count)
if(count EQUAL 0)
  message(FATAL_ERROR "format check: no C++ file found under ${SOURCE_DIR}")
endif()

set(unformatted)
foreach(file IN LISTS files)
  execute_process(
    COMMAND "${CLANG_FORMAT}" --dry-run --Werror "--style=file" "${file}"
    WORKING_DIRECTORY "${SOURCE_DIR}"
    RESULT_VARIABLE formatted
    OUTPUT_QUIET ERROR_QUIET)
  if(NOT formatted EQUAL 0)
    list(APPEND unformatted "${file}")
  endif()
endforeach()

if(unformatted)
  list(LENGTH unformatted bad)
  string(REPLACE ";" "\n  " shown "${unformatted}")
  message(FATAL_ERROR "format check: ${bad} of ${count} files differ from .clang-format:\n  ${shown}")
endif()
message(STATUS "format check: ${count} files follow .clang-format")
