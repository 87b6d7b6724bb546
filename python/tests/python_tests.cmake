# The package's tests, run by pytest through ctest on the module of this build:
#   python_package        the API against the ondrix-phase tool, errors, threads, the docs
#   python_pip_install    pip install of the source tree into a fresh virtual environment
# With the sanitizers the interpreter is not built with them, so their runtimes are preloaded
# into it; leaks are not checked there, since the interpreter keeps its memory to the end.
set(ONDRIX_PYTHON_TEST_ENVIRONMENT
  "PYTHONPATH=${CMAKE_CURRENT_BINARY_DIR}"
  "ONDRIX_PHASE=$<TARGET_FILE:ondrix-phase>"
  "ONDRIX_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
  "PYTHONDONTWRITEBYTECODE=1")
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=[^ ]*address")
  set(ONDRIX_SANITIZER_RUNTIMES "")
  foreach(runtime libasan.so libubsan.so)
    execute_process(COMMAND "${CMAKE_CXX_COMPILER}" -print-file-name=${runtime}
      OUTPUT_VARIABLE runtime_path OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(IS_ABSOLUTE "${runtime_path}" AND EXISTS "${runtime_path}")
      get_filename_component(runtime_path "${runtime_path}" REALPATH)
      list(APPEND ONDRIX_SANITIZER_RUNTIMES "${runtime_path}")
    endif()
  endforeach()
  string(REPLACE ";" ":" ONDRIX_SANITIZER_PRELOAD "${ONDRIX_SANITIZER_RUNTIMES}")
  list(APPEND ONDRIX_PYTHON_TEST_ENVIRONMENT
    "LD_PRELOAD=${ONDRIX_SANITIZER_PRELOAD}"
    "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
    "ONDRIX_SANITIZED=1")
endif()

add_test(NAME python_package
  COMMAND "${Python3_EXECUTABLE}" -m pytest -q -p no:cacheprovider
    --ignore=${CMAKE_CURRENT_SOURCE_DIR}/tests/install ${CMAKE_CURRENT_SOURCE_DIR}/tests)
set_tests_properties(python_package PROPERTIES ENVIRONMENT "${ONDRIX_PYTHON_TEST_ENVIRONMENT}"
  TIMEOUT 900)

add_test(NAME python_pip_install
  COMMAND "${Python3_EXECUTABLE}" -m pytest -q -p no:cacheprovider
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/install)
set_tests_properties(python_pip_install PROPERTIES
  ENVIRONMENT "${ONDRIX_PYTHON_TEST_ENVIRONMENT};ONDRIX_CMAKE_BUILD_DIR=${PROJECT_BINARY_DIR};ONDRIX_CMAKE=${CMAKE_COMMAND};ONDRIX_PYTHON_INSTALL_DIR=${ONDRIX_PYTHON_INSTALL_DIR}"
  TIMEOUT 900)
