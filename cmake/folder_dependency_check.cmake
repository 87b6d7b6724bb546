# Fails when a file of the support folders includes or compiles a file of a folder it must not
# depend on. The folders depend on each other in one direction only:
#
#   tests/, bench/, fuzz/, python/  ->  testing/  ->  the libraries (include/, src/, harness/, ...)
#
# so tests/, bench/ and fuzz/ never reach into each other, python/ reaches into none of them,
# and testing/ reaches into none of tests/, bench/, fuzz/ or python/.
#
# Two kinds of reach are checked:
# - an include (quoted, or angle-bracketed with a path) of a C++ file under the folder: it is
#   resolved as the compiler would, first beside the including file, then in the allowed include
#   roots; a name found only under a forbidden folder is a violation (the build could only find it
#   with that folder on the include path), and so is one found beside the file that climbs out
#   into a forbidden folder ("../tests/...");
# - a path into a forbidden folder named in the folder's CMake files (`${PROJECT_SOURCE_DIR}/bench`,
#   `${CMAKE_SOURCE_DIR}/tests`, `../fuzz`).
#
#   cmake -DSOURCE_DIR=<source> -P folder_dependency_check.cmake

cmake_minimum_required(VERSION 3.25)

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "SOURCE_DIR is not set")
endif()

set(checked_folders tests bench fuzz python testing)
set(forbidden_tests bench fuzz)
set(forbidden_bench tests fuzz)
set(forbidden_fuzz tests bench)
set(forbidden_python tests bench fuzz)
set(forbidden_testing tests bench fuzz python)

# Where an include that is not found beside its file may come from: the libraries' public and
# private headers, the check harness, the tool's library and the support library.
set(allowed_roots
  "${SOURCE_DIR}/include"
  "${SOURCE_DIR}/testing/include"
  "${SOURCE_DIR}/harness/include"
  "${SOURCE_DIR}/checks")
file(GLOB private_roots LIST_DIRECTORIES true "${SOURCE_DIR}/src/*" "${SOURCE_DIR}/tools/*/src"
  "${SOURCE_DIR}/tools/*" "${SOURCE_DIR}/python/src")
foreach(root IN LISTS private_roots)
  if(IS_DIRECTORY "${root}")
    list(APPEND allowed_roots "${root}")
  endif()
endforeach()

# A path into the source tree as CMake files write it.
set(root_variable "\\$\\{(PROJECT_SOURCE_DIR|CMAKE_SOURCE_DIR|ondrix_exchange_SOURCE_DIR)\\}")

# The top folder of `path` below SOURCE_DIR ("" when outside it), in `out`.
function(top_folder path out)
  file(RELATIVE_PATH relative "${SOURCE_DIR}" "${path}")
  if(relative MATCHES "^\\.\\.")
    set(${out} "" PARENT_SCOPE)
  else()
    string(REGEX REPLACE "/.*$" "" top "${relative}")
    set(${out} "${top}" PARENT_SCOPE)
  endif()
endfunction()

# The first `root`/`name` that exists, in `out` ("" when none does).
function(find_in_roots name out)
  foreach(root IN LISTS ARGN)
    if(EXISTS "${root}/${name}")
      set(${out} "${root}/${name}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()

set(violations)
set(scanned 0)
foreach(folder IN LISTS checked_folders)
  set(forbidden "${forbidden_${folder}}")
  # Every directory of each forbidden folder: a forbidden folder's headers are found by name
  # when one of its directories is on the include path.
  set(forbidden_roots)
  foreach(other IN LISTS forbidden)
    if(IS_DIRECTORY "${SOURCE_DIR}/${other}")
      list(APPEND forbidden_roots "${SOURCE_DIR}/${other}")
      file(GLOB_RECURSE other_dirs LIST_DIRECTORIES true "${SOURCE_DIR}/${other}/*")
      foreach(directory IN LISTS other_dirs)
        if(IS_DIRECTORY "${directory}")
          list(APPEND forbidden_roots "${directory}")
        endif()
      endforeach()
    endif()
  endforeach()

  file(GLOB_RECURSE sources "${SOURCE_DIR}/${folder}/*.cpp" "${SOURCE_DIR}/${folder}/*.hpp"
    "${SOURCE_DIR}/${folder}/*.h")
  foreach(file IN LISTS sources)
    math(EXPR scanned "${scanned} + 1")
    get_filename_component(directory "${file}" DIRECTORY)
    file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include")
    foreach(line IN LISTS lines)
      set(name "")
      set(quoted OFF)
      if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\"")
        set(name "${CMAKE_MATCH_1}")
        set(quoted ON)
      elseif(line MATCHES "^[ \t]*#[ \t]*include[ \t]*<([^>]*[./][^>]*)>")
        set(name "${CMAKE_MATCH_1}")
      endif()
      if(name STREQUAL "")
        continue()
      endif()
      if(quoted AND EXISTS "${directory}/${name}")
        get_filename_component(found "${directory}/${name}" ABSOLUTE)
      else()
        find_in_roots("${name}" found ${allowed_roots})
        if(found STREQUAL "")
          find_in_roots("${name}" found ${forbidden_roots})
        endif()
      endif()
      if(found STREQUAL "")
        continue()
      endif()
      top_folder("${found}" reached)
      if(reached IN_LIST forbidden)
        file(RELATIVE_PATH shown "${SOURCE_DIR}" "${file}")
        file(RELATIVE_PATH target "${SOURCE_DIR}" "${found}")
        list(APPEND violations "${shown}: includes \"${name}\" from ${reached}/ (${target})")
      endif()
    endforeach()
  endforeach()

  file(GLOB_RECURSE cmake_files "${SOURCE_DIR}/${folder}/CMakeLists.txt"
    "${SOURCE_DIR}/${folder}/*.cmake")
  foreach(file IN LISTS cmake_files)
    math(EXPR scanned "${scanned} + 1")
    file(STRINGS "${file}" lines)
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "#.*$" "" code "${line}")
      foreach(other IN LISTS forbidden)
        if(code MATCHES "${root_variable}/${other}([/\" )]|$)"
           OR code MATCHES "\\.\\./${other}([/\" )]|$)")
          file(RELATIVE_PATH shown "${SOURCE_DIR}" "${file}")
          string(STRIP "${code}" code)
          list(APPEND violations "${shown}: compiles or includes from ${other}/: ${code}")
        endif()
      endforeach()
    endforeach()
  endforeach()
endforeach()

if(violations)
  list(JOIN violations "\n  " text)
  message(FATAL_ERROR "support folders reach into folders they must not depend on "
    "(tests, bench, fuzz and python only into testing/ and the libraries; testing/ into the "
    "libraries only):\n  ${text}")
endif()
message(STATUS "${scanned} files of tests/, bench/, fuzz/, python/ and testing/ depend only on "
  "testing/ and the libraries")
