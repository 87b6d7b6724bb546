# Fails when anything the simulator compiles includes a header outside its allowed set: the
# standard library, the simulator's own headers, the word, error and transfer request headers,
# the decoder, the target topology and the libraries' private printing helpers (src/support); the
# simulator would otherwise see the generator's reasoning through it.
#
# The check walks the whole include closure: it starts from the simulator's sources and headers
# and the sources of the allowed library headers (the decoder's among them), follows every quoted
# include to its file and checks that file's includes in turn, however deep.
#
#   cmake -DSOURCE_DIR=<source> -P include_check.cmake

cmake_minimum_required(VERSION 3.25)

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "SOURCE_DIR is not set")
endif()

set(allowed_library_headers
  ondrix/exchange/words.hpp
  ondrix/exchange/error.hpp
  ondrix/exchange/transfer_request.hpp
  ondrix/exchange/diagnostic/decoder.hpp
  ondrix/target/topology.hpp)
# Private headers of src/support/ that any file of the closure may include by name.
set(allowed_support_headers print_support.hpp)

file(GLOB_RECURSE simulator_files
  "${SOURCE_DIR}/include/ondrix/simulation/*.hpp"
  "${SOURCE_DIR}/src/simulation/*.cpp"
  "${SOURCE_DIR}/src/simulation/*.hpp")
list(APPEND simulator_files "${SOURCE_DIR}/include/ondrix/simulation.hpp")

# The sources behind the allowed headers: include/ondrix/<part>/<name>.hpp is implemented by
# src/<part>/<name>.cpp where that exists.
set(library_files)
foreach(header IN LISTS allowed_library_headers)
  string(REGEX REPLACE "^ondrix/(.*)\\.hpp$" "src/\\1.cpp" source "${header}")
  if(EXISTS "${SOURCE_DIR}/${source}")
    list(APPEND library_files "${SOURCE_DIR}/${source}")
  endif()
endforeach()

set(violations)
set(visited)
set(pending)

# Queues `file` for scanning once; `kind` is "simulator" or "library" (only the simulator's own
# files may include the simulator's headers).
macro(reach file kind)
  if(NOT "${file}" IN_LIST visited)
    list(APPEND visited "${file}")
    list(APPEND pending "${kind}|${file}")
  endif()
endmacro()

foreach(file IN LISTS simulator_files)
  reach("${file}" simulator)
endforeach()
foreach(file IN LISTS library_files)
  reach("${file}" library)
endforeach()

# Angle-bracket includes must be standard headers (no dot, no slash); quoted ones must name an
# allowed header, and are followed to their file.
while(pending)
  list(POP_FRONT pending entry)
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 kind)
  list(GET entry 1 file)
  get_filename_component(directory "${file}" DIRECTORY)
  file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include")
  foreach(line IN LISTS lines)
    if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*<([^>]+)>")
      set(name "${CMAKE_MATCH_1}")
      if(name MATCHES "[./]")
        list(APPEND violations "${file}: <${name}>")
      endif()
    elseif(line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\"")
      set(name "${CMAKE_MATCH_1}")
      if(name IN_LIST allowed_library_headers)
        reach("${SOURCE_DIR}/include/${name}" library)
      elseif(name IN_LIST allowed_support_headers)
        reach("${SOURCE_DIR}/src/support/${name}" library)
      elseif(kind STREQUAL "simulator" AND name MATCHES "^ondrix/simulation/[a-z_]+\\.hpp$"
             AND EXISTS "${SOURCE_DIR}/include/${name}")
        reach("${SOURCE_DIR}/include/${name}" simulator)
      elseif(kind STREQUAL "simulator" AND name MATCHES "^[a-z_]+\\.hpp$"
             AND EXISTS "${directory}/${name}" AND directory MATCHES "/src/simulation$")
        reach("${directory}/${name}" simulator)
      else()
        list(APPEND violations "${file}: \"${name}\"")
      endif()
    else()
      list(APPEND violations "${file}: unreadable include line: ${line}")
    endif()
  endforeach()
endwhile()

if(violations)
  list(JOIN violations "\n  " text)
  message(FATAL_ERROR "the simulator may include only the standard library, its own headers, "
    "${allowed_library_headers} and ${allowed_support_headers}:\n  ${text}")
endif()
list(LENGTH visited count)
message(STATUS "${count} files of the simulator's include closure include only the allowed headers")
