# Public-header check: one translation unit per header under include/ondrix/, each including only
# that header (twice, so a missing include guard fails too), compiled as the object library
# ondrix_header_check in the default build.
#
# The units see nothing but include/ and the standard library: a header that needs the check
# harness, the built-in checks or a private source header does not compile here. New headers are
# picked up on the next build (CONFIGURE_DEPENDS).

file(GLOB_RECURSE ONDRIX_PUBLIC_HEADERS CONFIGURE_DEPENDS
  "${PROJECT_SOURCE_DIR}/include/ondrix/*.hpp")
list(SORT ONDRIX_PUBLIC_HEADERS)

set(ONDRIX_HEADER_CHECK_DIR "${PROJECT_BINARY_DIR}/header_check")
set(ONDRIX_HEADER_CHECK_SOURCES)
foreach(header IN LISTS ONDRIX_PUBLIC_HEADERS)
  file(RELATIVE_PATH relative "${PROJECT_SOURCE_DIR}/include" "${header}")
  set(unit "${ONDRIX_HEADER_CHECK_DIR}/${relative}.cpp")
  # file(CONFIGURE) rewrites only on change, so a reconfigure does not rebuild every unit.
  file(CONFIGURE OUTPUT "${unit}"
    CONTENT "#include \"${relative}\"\n#include \"${relative}\"\n" @ONLY)
  list(APPEND ONDRIX_HEADER_CHECK_SOURCES "${unit}")
endforeach()

add_library(ondrix_header_check OBJECT ${ONDRIX_HEADER_CHECK_SOURCES})
# Deliberately not linked to any library target: only include/ is on the include path.
target_include_directories(ondrix_header_check PRIVATE "${PROJECT_SOURCE_DIR}/include")
target_compile_features(ondrix_header_check PRIVATE cxx_std_23)
target_link_libraries(ondrix_header_check PRIVATE $<BUILD_INTERFACE:ondrix_warnings>)
