# Fails unless include/ondrix/exchange.hpp includes every public header under
# include/ondrix/exchange/ and include/ondrix/target/ (implementation headers in detail/ aside)
# and names no header that does not exist. UMBRELLA and HEADER_DIRS (relative to INCLUDE_DIR)
# check another umbrella header the same way.
#
#   cmake -DINCLUDE_DIR=<source>/include [-DUMBRELLA=ondrix/simulation.hpp
#         -DHEADER_DIRS=ondrix/simulation] -P umbrella_header_test.cmake

if(NOT INCLUDE_DIR)
  message(FATAL_ERROR "INCLUDE_DIR is not set")
endif()
if(NOT UMBRELLA)
  set(UMBRELLA ondrix/exchange.hpp)
endif()
if(NOT HEADER_DIRS)
  set(HEADER_DIRS ondrix/exchange ondrix/target)
endif()
set(umbrella "${INCLUDE_DIR}/${UMBRELLA}")
if(NOT EXISTS "${umbrella}")
  message(FATAL_ERROR "missing umbrella header ${umbrella}")
endif()

set(header_globs)
foreach(dir IN LISTS HEADER_DIRS)
  list(APPEND header_globs "${INCLUDE_DIR}/${dir}/*.hpp")
endforeach()
file(GLOB_RECURSE headers RELATIVE "${INCLUDE_DIR}" ${header_globs})
list(FILTER headers EXCLUDE REGEX "/detail/")

file(STRINGS "${umbrella}" include_lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
set(included)
foreach(line IN LISTS include_lines)
  string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*$" "\\1" name "${line}")
  list(APPEND included "${name}")
endforeach()

set(missing ${headers})
if(included)
  list(REMOVE_ITEM missing ${included})
endif()
set(unknown ${included})
if(headers)
  list(REMOVE_ITEM unknown ${headers})
endif()

if(missing OR unknown)
  list(JOIN missing "\n  " missing_text)
  list(JOIN unknown "\n  " unknown_text)
  message(FATAL_ERROR "${UMBRELLA} is out of date\n"
    "not included:\n  ${missing_text}\nincluded but not a public header:\n  ${unknown_text}")
endif()
list(LENGTH headers header_count)
message(STATUS "${UMBRELLA} includes all ${header_count} public headers")
