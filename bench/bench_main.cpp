// Entry point of the benchmark suite: the standard Google Benchmark command line.
#include <benchmark/benchmark.h>

BENCHMARK_MAIN();
