# Runs an example and checks that a page shows its whole output: the page must hold the output as
# one indented block (four spaces before every line) that directly follows a line reading
# "<!-- output of EXAMPLE_NAME -->", where EXAMPLE_NAME is the example's file name. With SOURCE,
# the page must also hold that source file whole, as the code block that shows it.
#
#   cmake -DEXAMPLE=<executable> -DPAGE=<page.md> [-DSOURCE=<example.cpp>]
#         -P example_output_test.cmake
execute_process(COMMAND "${EXAMPLE}" RESULT_VARIABLE status OUTPUT_VARIABLE output
  ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${EXAMPLE} exited with ${status}:\n${output}${errors}")
endif()

get_filename_component(name "${EXAMPLE}" NAME_WE)
file(READ "${PAGE}" page)
if(DEFINED SOURCE)
  file(READ "${SOURCE}" source)
  string(FIND "${page}" "```cpp\n${source}```\n" shown_at)
  if(shown_at EQUAL -1)
    message(FATAL_ERROR "${PAGE} does not show ${SOURCE} as it is")
  endif()
endif()
set(marker "<!-- output of ${name} -->\n")
string(FIND "${page}" "${marker}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${PAGE} has no line \"<!-- output of ${name} -->\"")
endif()
string(LENGTH "${marker}" marker_length)
math(EXPR at "${at} + ${marker_length}")
string(SUBSTRING "${page}" ${at} -1 rest)

# The indented lines right after the marker (a blank line may come first), unindented.
string(REGEX REPLACE "^\n" "" rest "${rest}")
string(REGEX MATCH "^(    [^\n]*\n)+" block "${rest}")
string(REGEX REPLACE "(^|\n)    " "\\1" shown "${block}")
if(NOT shown STREQUAL output)
  message(FATAL_ERROR "${PAGE} shows\n${shown}\nbut ${name} prints\n${output}")
endif()
