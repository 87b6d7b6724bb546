# Fails unless include/ondrix/exchange.hpp includes every public header under
# include/ondrix/exchange/ and include/ondrix/target/ (implementation headers in detail/ aside)
# and names no header that does not exist.
#
#   cmake -DINCLUDE_DIR=<source>/include -P umbrella_header_test.cmake

if(NOT INCLUDE_DIR)
  message(FATAL_ERROR "INCLUDE_DIR is not set")
endif()
set(umbrella "${INCLUDE_DIR}/ondrix/exchange.hpp")
if(NOT EXISTS "${umbrella}")
  message(FATAL_ERROR "missing umbrella header ${umbrella}")
endif()

file(GLOB_RECURSE headers RELATIVE "${INCLUDE_DIR}"
  "${INCLUDE_DIR}/ondrix/exchange/*.hpp" "${INCLUDE_DIR}/ondrix/target/*.hpp")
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
  message(FATAL_ERROR "ondrix/exchange.hpp is out of date\n"
    "not included:\n  ${missing_text}\nincluded but not a public header:\n  ${unknown_text}")
endif()
list(LENGTH headers header_count)
message(STATUS "ondrix/exchange.hpp includes all ${header_count} public headers")
