# Installs a build of ondrix-exchange into a fresh prefix, checks what landed there, then
# configures, builds and runs the consumer project in examples/ against that prefix.
#
#   cmake -DBUILD_DIR=<build> -DCONSUMER_SOURCE_DIR=<source>/examples -DWORK_DIR=<scratch>
#         -DGENERATOR=<generator> -DCXX_COMPILER=<compiler> [-DCONFIG=<config>]
#         [-DCXX_FLAGS=<flags>] [-DEXE_LINKER_FLAGS=<flags>] [-DPACKAGE_VERSION_EXPECTED=<x.y.z>]
#         [-DLIBDIR=lib] [-DINCLUDEDIR=include] [-DBINDIR=bin] [-DEXPECT_PHASE_TOOL=1]
#         -P install_consumer_test.cmake

foreach(required BUILD_DIR CONSUMER_SOURCE_DIR WORK_DIR GENERATOR CXX_COMPILER)
  if(NOT DEFINED ${required} OR "${${required}}" STREQUAL "")
    message(FATAL_ERROR "${required} is not set")
  endif()
endforeach()
foreach(dir_var LIBDIR INCLUDEDIR BINDIR)
  if(NOT DEFINED ${dir_var} OR "${${dir_var}}" STREQUAL "")
    string(TOLOWER "${dir_var}" default)
    string(REPLACE "dir" "" default "${default}")
    set(${dir_var} "${default}")
  endif()
endforeach()
if(NOT CONFIG)
  set(CONFIG Release)
endif()

set(prefix "${WORK_DIR}/prefix")
set(consumer_build "${WORK_DIR}/consumer")
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

function(run_step what)
  execute_process(COMMAND ${ARGN}
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${what} failed (${result}):\n${out}\n${err}")
  endif()
  set(step_output "${out}" PARENT_SCOPE)
endfunction()

function(expect_file path)
  if(NOT EXISTS "${prefix}/${path}")
    message(FATAL_ERROR "not installed: ${path}")
  endif()
endfunction()

function(expect_no_path path)
  if(EXISTS "${prefix}/${path}")
    message(FATAL_ERROR "installed but must not be: ${path}")
  endif()
endfunction()

# 1. Install.
run_step("cmake --install" "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}"
  --config "${CONFIG}")

# 2. The installed tree: libraries, executable, headers of include/ondrix only, package files.
set(package_dir "${LIBDIR}/cmake/ondrix_exchange")
expect_file("${LIBDIR}/libondrix_exchange.a")
expect_file("${LIBDIR}/libondrix_target.a")
expect_file("${LIBDIR}/libondrix_simulation.a")
expect_file("${BINDIR}/ondrix-exchange")
if(EXPECT_PHASE_TOOL)
  expect_file("${BINDIR}/ondrix-phase")
  run_step("the installed ondrix-phase" "${prefix}/${BINDIR}/ondrix-phase" build --help)
  if(NOT step_output MATCHES "ondrix-phase build examples/phases/")
    message(FATAL_ERROR "the installed ondrix-phase printed no build help:\n${step_output}")
  endif()
  # Its help names the phase-file page installed beside it, and that page is there.
  run_step("the installed ondrix-phase --help" "${prefix}/${BINDIR}/ondrix-phase" --help)
  if(NOT step_output MATCHES "The phase file format: ([^\n]*/phase-format\\.md)")
    message(FATAL_ERROR "the installed ondrix-phase names no format page:\n${step_output}")
  endif()
  set(format_page "${CMAKE_MATCH_1}")
  file(REAL_PATH "${prefix}" real_prefix)
  string(FIND "${format_page}" "${real_prefix}/" in_prefix)
  if(NOT in_prefix EQUAL 0 OR NOT EXISTS "${format_page}")
    message(FATAL_ERROR "the installed ondrix-phase names ${format_page}, not a page "
      "installed under ${real_prefix}")
  endif()
  run_step("the installed ondrix-phase --version" "${prefix}/${BINDIR}/ondrix-phase" --version)
  if(NOT step_output STREQUAL "ondrix-phase ${PACKAGE_VERSION_EXPECTED}\n")
    message(FATAL_ERROR "the installed ondrix-phase --version printed: ${step_output}")
  endif()
endif()
expect_file("${INCLUDEDIR}/ondrix/exchange.hpp")
expect_file("${INCLUDEDIR}/ondrix/exchange/phase_builder.hpp")
expect_file("${INCLUDEDIR}/ondrix/target/topology.hpp")
expect_file("${INCLUDEDIR}/ondrix/simulation/fabric.hpp")
expect_file("${package_dir}/ondrix_exchangeConfig.cmake")
expect_file("${package_dir}/ondrix_exchangeConfigVersion.cmake")
expect_file("${package_dir}/ondrix_exchangeTargets.cmake")
expect_file("${LIBDIR}/pkgconfig/ondrix-exchange.pc")
expect_no_path("${INCLUDEDIR}/check_harness")
expect_no_path("${INCLUDEDIR}/registry.hpp")
# The tile schedule's index is private to the library's sources.
expect_no_path("${INCLUDEDIR}/ondrix/exchange/detail/tile_index.hpp")
file(GLOB_RECURSE installed_headers RELATIVE "${prefix}/${INCLUDEDIR}" "${prefix}/${INCLUDEDIR}/*")
foreach(header IN LISTS installed_headers)
  if(NOT header MATCHES "^ondrix/.*\\.hpp$")
    message(FATAL_ERROR "unexpected file under ${INCLUDEDIR}: ${header}")
  endif()
endforeach()

# 3. The export set names the namespaced targets, Threads, and nothing of the build-only targets.
file(GLOB target_files "${prefix}/${package_dir}/ondrix_exchangeTargets*.cmake")
set(exported "")
foreach(target_file IN LISTS target_files)
  file(READ "${target_file}" text)
  string(APPEND exported "${text}")
endforeach()
foreach(name "ondrix::exchange" "ondrix::target" "Threads::Threads")
  string(FIND "${exported}" "${name}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the exported targets do not name ${name}")
  endif()
endforeach()
foreach(name ondrix_warnings check_harness ondrix_checks "${BUILD_DIR}")
  string(FIND "${exported}" "${name}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "the exported targets leak ${name}")
  endif()
endforeach()
file(READ "${prefix}/${package_dir}/ondrix_exchangeConfig.cmake" config_text)
if(NOT config_text MATCHES "find_dependency\\(Threads\\)")
  message(FATAL_ERROR "ondrix_exchangeConfig.cmake does not find Threads again")
endif()

# 4. The version file accepts the same major version only: any earlier minor of it, not the next
#    major and (from major version 1 on) not the previous one.
if(PACKAGE_VERSION_EXPECTED)
  string(REGEX MATCH "^[0-9]+" major "${PACKAGE_VERSION_EXPECTED}")
  math(EXPR next_major "${major} + 1")
  # Each request is "<version>=<expected compatibility>".
  set(requests "${major}.0=TRUE" "${PACKAGE_VERSION_EXPECTED}=TRUE" "${next_major}.0=FALSE")
  if(major GREATER 0)
    math(EXPR previous_major "${major} - 1")
    list(APPEND requests "${previous_major}.0=FALSE")
  endif()
  foreach(request IN LISTS requests)
    string(REPLACE "=" ";" request "${request}")
    list(GET request 0 PACKAGE_FIND_VERSION)
    list(GET request 1 expected)
    string(REGEX MATCH "^[0-9]+" PACKAGE_FIND_VERSION_MAJOR "${PACKAGE_FIND_VERSION}")
    set(PACKAGE_VERSION_COMPATIBLE "")
    include("${prefix}/${package_dir}/ondrix_exchangeConfigVersion.cmake")
    if(NOT PACKAGE_VERSION STREQUAL PACKAGE_VERSION_EXPECTED)
      message(FATAL_ERROR "package version ${PACKAGE_VERSION}, expected ${PACKAGE_VERSION_EXPECTED}")
    endif()
    if((expected AND NOT PACKAGE_VERSION_COMPATIBLE)
       OR (NOT expected AND PACKAGE_VERSION_COMPATIBLE))
      message(FATAL_ERROR "version ${PACKAGE_VERSION} compatible with request "
        "${PACKAGE_FIND_VERSION}: '${PACKAGE_VERSION_COMPATIBLE}', expected ${expected}")
    endif()
  endforeach()
endif()

# 5. The pkg-config file names the libraries; when pkg-config is at hand, it resolves them to
#    this prefix.
set(pc_file "${prefix}/${LIBDIR}/pkgconfig/ondrix-exchange.pc")
file(READ "${pc_file}" pc_text)
foreach(flag "-londrix_exchange" "-londrix_target")
  string(FIND "${pc_text}" "${flag}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "ondrix-exchange.pc does not name ${flag}:\n${pc_text}")
  endif()
endforeach()
find_program(PKG_CONFIG_EXECUTABLE NAMES pkg-config pkgconf)
if(PKG_CONFIG_EXECUTABLE)
  set(ENV{PKG_CONFIG_PATH} "${prefix}/${LIBDIR}/pkgconfig")
  run_step("pkg-config --libs --cflags" "${PKG_CONFIG_EXECUTABLE}" --libs --cflags ondrix-exchange)
  file(REAL_PATH "${prefix}" real_prefix)
  foreach(expected_flag "-L.*/${LIBDIR}" "-I.*/${INCLUDEDIR}" "-londrix_exchange")
    if(NOT step_output MATCHES "${expected_flag}")
      message(FATAL_ERROR "pkg-config output lacks ${expected_flag}: ${step_output}")
    endif()
  endforeach()
  string(REGEX MATCH "-L([^ \n]+)" ignored "${step_output}")
  file(REAL_PATH "${CMAKE_MATCH_1}" real_libdir)
  if(NOT real_libdir STREQUAL "${real_prefix}/${LIBDIR}")
    message(FATAL_ERROR "pkg-config points at ${real_libdir}, not ${real_prefix}/${LIBDIR}")
  endif()
else()
  message(STATUS "pkg-config not found: only the file's contents were checked")
endif()

# 6. Configure, build and run the consumer with the same toolchain. The package registries stay
#    out of the search so that only the fresh prefix can satisfy find_package.
run_step("configure the consumer" "${CMAKE_COMMAND}"
  -S "${CONSUMER_SOURCE_DIR}" -B "${consumer_build}" -G "${GENERATOR}"
  "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}"
  "-DCMAKE_BUILD_TYPE=${CONFIG}"
  "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
  "-DCMAKE_EXE_LINKER_FLAGS=${EXE_LINKER_FLAGS}"
  "-DCMAKE_PREFIX_PATH=${prefix}"
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
  -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF)
file(STRINGS "${consumer_build}/CMakeCache.txt" found_dir REGEX "^ondrix_exchange_DIR:")
string(REGEX REPLACE "^[^=]*=" "" found_dir "${found_dir}")
file(REAL_PATH "${found_dir}" found_dir)
file(REAL_PATH "${prefix}/${package_dir}" wanted_dir)
if(NOT found_dir STREQUAL wanted_dir)
  message(FATAL_ERROR "the consumer found ondrix_exchange in ${found_dir}, not ${wanted_dir}")
endif()

run_step("build the consumer" "${CMAKE_COMMAND}" --build "${consumer_build}" --config "${CONFIG}")

find_program(consumer_exe place_multicast
  PATHS "${consumer_build}" "${consumer_build}/${CONFIG}" NO_DEFAULT_PATH NO_CACHE)
if(NOT consumer_exe)
  message(FATAL_ERROR "the consumer build produced no place_multicast")
endif()
run_step("run the consumer" "${consumer_exe}")
# "tile <n> program (<k> words):" followed by k lines of one hex word each.
if(NOT step_output MATCHES "tile [0-9]+ program \\(([0-9]+) words\\):")
  message(FATAL_ERROR "the consumer printed no program:\n${step_output}")
endif()
set(announced_words "${CMAKE_MATCH_1}")
string(REGEX MATCHALL "\n  0x[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]"
  program_words "${step_output}")
list(LENGTH program_words word_count)
if(word_count EQUAL 0 OR NOT word_count EQUAL announced_words)
  message(FATAL_ERROR "the consumer announced ${announced_words} program words and printed "
    "${word_count}:\n${step_output}")
endif()
# The simulation example exits with a failure status unless the phase delivers and the buffer one
# word off does not; it prints both verdicts.
find_program(simulation_exe simulate_multicast
  PATHS "${consumer_build}" "${consumer_build}/${CONFIG}" NO_DEFAULT_PATH NO_CACHE)
if(NOT simulation_exe)
  message(FATAL_ERROR "the consumer build produced no simulate_multicast")
endif()
run_step("run the consumer's simulation" "${simulation_exe}")
if(NOT step_output MATCHES "as built: ([0-9]+) of ([0-9]+) words delivered"
   OR NOT CMAKE_MATCH_1 EQUAL CMAKE_MATCH_2 OR CMAKE_MATCH_1 EQUAL 0)
  message(FATAL_ERROR "the consumer's simulation did not deliver:\n${step_output}")
endif()
message(STATUS "installed into ${prefix}; the consumer printed ${word_count} program words and "
  "delivered ${CMAKE_MATCH_1} words on the simulator")
