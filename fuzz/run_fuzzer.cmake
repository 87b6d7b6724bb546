# Runs one fuzz target for a bounded time on a copy of its committed corpus.
#
#   cmake -DFUZZER=<executable> -DCORPUS=<seed dir> -DWORK_DIR=<scratch dir> -DSECONDS=<n>
#         -P run_fuzzer.cmake
#
# Fails when the target reports anything (an invariant trap, a sanitizer report, a leak, an
# input running longer than 60 seconds or running out of memory); the input that did it is left
# in WORK_DIR/artifacts. The per-input limit is generous because some correct searches re-emit a
# phase hundreds of thousands of times under the sanitizers.

foreach(variable FUZZER CORPUS WORK_DIR SECONDS)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "run_fuzzer.cmake needs -D${variable}=...")
  endif()
endforeach()

# A fixed seed makes the bounded run repeat the same inputs in the same order on every machine,
# so a green run stays green; running a target directly (see docs/fuzzing.md) draws a fresh seed.
if(NOT DEFINED SEED)
  set(SEED 1)
endif()

set(corpus_copy "${WORK_DIR}/corpus")
set(artifacts "${WORK_DIR}/artifacts")
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${corpus_copy}" "${artifacts}")
file(GLOB seeds "${CORPUS}/*")
if(seeds)
  file(COPY ${seeds} DESTINATION "${corpus_copy}")
endif()
list(LENGTH seeds seed_count)
message(STATUS "fuzzing ${FUZZER} for ${SECONDS} s from ${seed_count} seeds")

execute_process(
  COMMAND "${FUZZER}" -max_total_time=${SECONDS} -seed=${SEED} -timeout=60 -rss_limit_mb=2048
          -print_final_stats=1 "-artifact_prefix=${artifacts}/" "${corpus_copy}"
  RESULT_VARIABLE result)

if(NOT result EQUAL 0)
  file(GLOB found "${artifacts}/*")
  message(FATAL_ERROR "fuzzing failed (exit ${result}); reproduce with: ${FUZZER} ${found}")
endif()
