# Format check: every C++ source and header of the project, as git tracks them, must already be
# laid out as .clang-format says. Run as a test:
#
#   cmake -DSOURCE_DIR=<checkout> -DCLANG_FORMAT=<clang-format> -P cmake/format_check.cmake
#
# Prints the files that differ (reformat them with `clang-format -i FILE`) and fails.

if(NOT CLANG_FORMAT OR NOT EXISTS "${CLANG_FORMAT}")
  message(FATAL_ERROR "format check: clang-format not found (tools/install-dependencies.sh "
                      "installs it)")
endif()

# The files git tracks; outside a git checkout, the C++ files of the source folders.
execute_process(
  COMMAND git -C "${SOURCE_DIR}" ls-files -- "*.cpp" "*.hpp"
  OUTPUT_VARIABLE tracked
  RESULT_VARIABLE listed
  OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET)
if(listed EQUAL 0)
  string(REPLACE "\n" ";" files "${tracked}")
else()
  file(GLOB_RECURSE files RELATIVE "${SOURCE_DIR}"
    "${SOURCE_DIR}/app/*.cpp" "${SOURCE_DIR}/bench/*.[ch]pp" "${SOURCE_DIR}/checks/*.[ch]pp"
    "${SOURCE_DIR}/examples/*.cpp" "${SOURCE_DIR}/fuzz/*.[ch]pp" "${SOURCE_DIR}/harness/*.[ch]pp"
    "${SOURCE_DIR}/include/*.hpp" "${SOURCE_DIR}/python/*.[ch]pp" "${SOURCE_DIR}/src/*.[ch]pp"
    "${SOURCE_DIR}/testing/*.[ch]pp" "${SOURCE_DIR}/tests/*.[ch]pp" "${SOURCE_DIR}/tools/*.[ch]pp")
endif()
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
