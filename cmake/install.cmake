# Installation and packaging: the static libraries, the public headers, the self-check executable,
# a CMake package (find_package(ondrix_exchange) with targets ondrix::exchange and ondrix::target)
# and a pkg-config file. Also builds the public-header check and the example, and registers the
# test that installs into a temporary prefix and builds the example against it.
#
# Included once from the top-level CMakeLists.txt, after every library target exists.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ONDRIX_PACKAGE_NAME ondrix_exchange)
set(ONDRIX_PACKAGE_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/${ONDRIX_PACKAGE_NAME}")

# Consumers see the libraries as ondrix::exchange, ondrix::target, ondrix::simulation and
# ondrix::scheduling, in this build (aliases) and
# after installation (export names in the ondrix:: namespace). The headers need C++23
# (std::expected), so the requirement travels with the targets.
set_target_properties(ondrix_target PROPERTIES EXPORT_NAME target)
set_target_properties(ondrix_exchange PROPERTIES EXPORT_NAME exchange)
set_target_properties(ondrix_simulation PROPERTIES EXPORT_NAME simulation)
target_compile_features(ondrix_target PUBLIC cxx_std_23)
target_compile_features(ondrix_exchange PUBLIC cxx_std_23)
target_compile_features(ondrix_simulation PUBLIC cxx_std_23)
add_library(ondrix::target ALIAS ondrix_target)
add_library(ondrix::exchange ALIAS ondrix_exchange)
add_library(ondrix::simulation ALIAS ondrix_simulation)
set_target_properties(ondrix_scheduling PROPERTIES EXPORT_NAME scheduling)
target_compile_features(ondrix_scheduling PUBLIC cxx_std_23)
add_library(ondrix::scheduling ALIAS ondrix_scheduling)

install(TARGETS ondrix_target ondrix_exchange ondrix_simulation ondrix_scheduling
  EXPORT ondrix_exchangeTargets
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}"
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}")
install(TARGETS ondrix-exchange RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
# The tool, its pages and the phase-file schema. The tool reports the package version, and its
# help names the installed page on the phase-file format, found from the executable's own
# folder (so that `cmake --install --prefix` can pick any prefix), or else the page in the
# sources it was built from.
if(TARGET ondrix-phase)
  install(TARGETS ondrix-phase RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
  install(FILES
    "${PROJECT_SOURCE_DIR}/docs/ondrix-phase.md"
    "${PROJECT_SOURCE_DIR}/docs/phase-format.md"
    "${PROJECT_SOURCE_DIR}/docs/phase-format.schema.json"
    DESTINATION "${CMAKE_INSTALL_DOCDIR}")
  if(IS_ABSOLUTE "${CMAKE_INSTALL_DOCDIR}")
    set(ONDRIX_PHASE_INSTALLED_DOCS "${CMAKE_INSTALL_DOCDIR}")
  else()
    file(RELATIVE_PATH ONDRIX_PHASE_INSTALLED_DOCS "/prefix/${CMAKE_INSTALL_BINDIR}"
      "/prefix/${CMAKE_INSTALL_DOCDIR}")
  endif()
  target_compile_definitions(ondrix-phase PRIVATE
    ONDRIX_VERSION="${PROJECT_VERSION}"
    ONDRIX_PHASE_INSTALLED_DOCS="${ONDRIX_PHASE_INSTALLED_DOCS}"
    ONDRIX_PHASE_SOURCE_DOCS="${PROJECT_SOURCE_DIR}/docs")
endif()

# Only the library's own headers: the check harness and the built-in checks keep theirs in
# harness/ and checks/, which are not installed.
install(DIRECTORY "${PROJECT_SOURCE_DIR}/include/ondrix"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}"
  FILES_MATCHING PATTERN "*.hpp")

install(EXPORT ondrix_exchangeTargets
  NAMESPACE ondrix::
  FILE ondrix_exchangeTargets.cmake
  DESTINATION "${ONDRIX_PACKAGE_CMAKE_DIR}")

configure_package_config_file(
  "${CMAKE_CURRENT_LIST_DIR}/ondrix_exchangeConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/package/ondrix_exchangeConfig.cmake"
  INSTALL_DESTINATION "${ONDRIX_PACKAGE_CMAKE_DIR}")
write_basic_package_version_file(
  "${PROJECT_BINARY_DIR}/package/ondrix_exchangeConfigVersion.cmake"
  VERSION "${PROJECT_VERSION}"
  COMPATIBILITY SameMajorVersion)
install(FILES
  "${PROJECT_BINARY_DIR}/package/ondrix_exchangeConfig.cmake"
  "${PROJECT_BINARY_DIR}/package/ondrix_exchangeConfigVersion.cmake"
  DESTINATION "${ONDRIX_PACKAGE_CMAKE_DIR}")

# The pkg-config file locates the prefix from its own directory, so an installed tree can be
# moved (and `cmake --install --prefix` can pick any prefix after configuration).
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(ONDRIX_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(ONDRIX_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(ONDRIX_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  file(RELATIVE_PATH ONDRIX_PC_UP "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
  string(REGEX REPLACE "/$" "" ONDRIX_PC_UP "${ONDRIX_PC_UP}")
  set(ONDRIX_PC_PREFIX "\${pcfiledir}/${ONDRIX_PC_UP}")
  set(ONDRIX_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(ONDRIX_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file("${CMAKE_CURRENT_LIST_DIR}/ondrix-exchange.pc.in"
  "${PROJECT_BINARY_DIR}/package/ondrix-exchange.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/package/ondrix-exchange.pc"
  DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")

# Every public header compiles on its own.
include("${CMAKE_CURRENT_LIST_DIR}/header_check.cmake")

# The example of docs/library.md, built in the default build so that an API change that breaks it
# breaks the build; the same source is the consumer project in examples/.
add_executable(ondrix_example "${PROJECT_SOURCE_DIR}/examples/place_multicast.cpp")
target_link_libraries(ondrix_example PRIVATE ondrix::exchange $<BUILD_INTERFACE:ondrix_warnings>)
# The example of docs/simulation.md, built the same way.
add_executable(ondrix_simulation_example "${PROJECT_SOURCE_DIR}/examples/simulate_multicast.cpp")
target_link_libraries(ondrix_simulation_example
  PRIVATE ondrix::simulation ondrix::scheduling $<BUILD_INTERFACE:ondrix_warnings>)

if(BUILD_TESTING OR ONDRIX_BUILD_TESTS)
  # The example exits with a failure status unless every step succeeded.
  add_test(NAME example_places_multicast COMMAND ondrix_example)
  # Runs the simulation example and fails unless docs/simulation.md shows its source and exactly
  # its output.
  add_test(NAME example_simulates_multicast
    COMMAND "${CMAKE_COMMAND}"
      "-DEXAMPLE=$<TARGET_FILE:ondrix_simulation_example>"
      "-DPAGE=${PROJECT_SOURCE_DIR}/docs/simulation.md"
      "-DSOURCE=${PROJECT_SOURCE_DIR}/examples/simulate_multicast.cpp"
      -P "${CMAKE_CURRENT_LIST_DIR}/example_output_test.cmake")

  # Every relative link of the README and the pages in docs/ names an existing file and heading;
  # the checker's own tests need pytest in the interpreter the Python package is built for.
  if(DEFINED Python3_EXECUTABLE)
    set(ONDRIX_PYTHON3 "${Python3_EXECUTABLE}")
  else()
    find_program(ONDRIX_PYTHON3 NAMES python3 REQUIRED)
  endif()
  add_test(NAME doc_links_resolve
    COMMAND "${ONDRIX_PYTHON3}" "${CMAKE_CURRENT_LIST_DIR}/doc_link_check.py" README.md docs
    WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}")
  execute_process(COMMAND "${ONDRIX_PYTHON3}" -c "import pytest"
    RESULT_VARIABLE ondrix_no_pytest OUTPUT_QUIET ERROR_QUIET)
  if(ondrix_no_pytest EQUAL 0)
    add_test(NAME doc_link_check_finds_broken_links
      COMMAND "${ONDRIX_PYTHON3}" -m pytest -q -p no:cacheprovider
        "${CMAKE_CURRENT_LIST_DIR}/doc_link_check_test.py")
    set_tests_properties(doc_link_check_finds_broken_links PROPERTIES
      ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1")
  endif()

  add_test(NAME umbrella_header_lists_every_public_header
    COMMAND "${CMAKE_COMMAND}"
      "-DINCLUDE_DIR=${PROJECT_SOURCE_DIR}/include"
      -P "${CMAKE_CURRENT_LIST_DIR}/umbrella_header_test.cmake")
  add_test(NAME umbrella_header_lists_every_simulation_header
    COMMAND "${CMAKE_COMMAND}"
      "-DINCLUDE_DIR=${PROJECT_SOURCE_DIR}/include"
      "-DUMBRELLA=ondrix/simulation.hpp"
      "-DHEADER_DIRS=ondrix/simulation"
      -P "${CMAKE_CURRENT_LIST_DIR}/umbrella_header_test.cmake")

  # Installs this build into a fresh prefix and builds and runs examples/ against it with the
  # same compiler, generator and flags (the sanitizer builds need their flags on the consumer's
  # link line too).
  add_test(NAME install_and_build_consumer
    COMMAND "${CMAKE_COMMAND}"
      "-DBUILD_DIR=${PROJECT_BINARY_DIR}"
      "-DCONFIG=$<CONFIG>"
      "-DCONSUMER_SOURCE_DIR=${PROJECT_SOURCE_DIR}/examples"
      "-DWORK_DIR=${PROJECT_BINARY_DIR}/install_consumer_test"
      "-DGENERATOR=${CMAKE_GENERATOR}"
      "-DCXX_COMPILER=${CMAKE_CXX_COMPILER}"
      "-DCXX_FLAGS=${CMAKE_CXX_FLAGS}"
      "-DEXE_LINKER_FLAGS=${CMAKE_EXE_LINKER_FLAGS}"
      "-DPACKAGE_VERSION_EXPECTED=${PROJECT_VERSION}"
      "-DLIBDIR=${CMAKE_INSTALL_LIBDIR}"
      "-DINCLUDEDIR=${CMAKE_INSTALL_INCLUDEDIR}"
      "-DBINDIR=${CMAKE_INSTALL_BINDIR}"
      "-DEXPECT_PHASE_TOOL=$<TARGET_EXISTS:ondrix-phase>"
      -P "${CMAKE_CURRENT_LIST_DIR}/install_consumer_test.cmake")
  set_tests_properties(install_and_build_consumer PROPERTIES TIMEOUT 900)
endif()
