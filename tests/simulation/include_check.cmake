# Fails when a source or header of the simulator includes anything but the standard library, the
# simulator's own headers, the word and error headers, the decoder and the target topology, or
# when one of those allowed library headers itself includes a header outside that set (the
# simulator would then see the generator's reasoning through it).
#
#   cmake -DSOURCE_DIR=<source> -P include_check.cmake

cmake_minimum_required(VERSION 3.25)

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "SOURCE_DIR is not set")
endif()

set(allowed_library_headers
  ondrix/exchange/words.hpp
  ondrix/exchange/error.hpp
  ondrix/exchange/diagnostic/decoder.hpp
  ondrix/target/topology.hpp)

file(GLOB_RECURSE simulator_files
  "${SOURCE_DIR}/include/ondrix/simulation/*.hpp"
  "${SOURCE_DIR}/src/simulation/*.cpp"
  "${SOURCE_DIR}/src/simulation/*.hpp")
list(APPEND simulator_files "${SOURCE_DIR}/include/ondrix/simulation.hpp")
file(GLOB private_headers RELATIVE "${SOURCE_DIR}/src/simulation" "${SOURCE_DIR}/src/simulation/*.hpp")

set(violations)
# Quoted includes of one file; angle-bracket includes must be standard headers (no dot, no slash).
function(scan file allow_simulator)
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
        continue()
      endif()
      if(allow_simulator AND (name MATCHES "^ondrix/simulation/[a-z_]+\\.hpp$"
                              OR name IN_LIST private_headers))
        continue()
      endif()
      list(APPEND violations "${file}: \"${name}\"")
    else()
      list(APPEND violations "${file}: unreadable include line: ${line}")
    endif()
  endforeach()
  set(violations "${violations}" PARENT_SCOPE)
endfunction()

foreach(file IN LISTS simulator_files)
  scan("${file}" TRUE)
endforeach()
foreach(header IN LISTS allowed_library_headers)
  scan("${SOURCE_DIR}/include/${header}" FALSE)
endforeach()

if(violations)
  list(JOIN violations "\n  " text)
  message(FATAL_ERROR "the simulator may include only the standard library, its own headers and "
    "${allowed_library_headers}:\n  ${text}")
endif()
list(LENGTH simulator_files count)
message(STATUS "${count} simulator files include only the allowed headers")
