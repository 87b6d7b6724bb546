#!/usr/bin/env python3
"""Prints the scheduling benchmarks of one Google Benchmark JSON file as a Markdown table.

    build/release/bench/ondrix_bench --benchmark_filter='^schedule/' \
        --benchmark_out=schedule.json --benchmark_out_format=json
    bench/schedule_table.py schedule.json

With --benchmark_repetitions=N the table shows the medians of every figure (the file holds
them when Google Benchmark computes aggregates).
"""
import json
import sys

STRATEGIES = {0: "list order", 1: "greedy, cut", 2: "classes", 3: "greedy, whole",
              4: "greedy, tighter cut"}


def main(path):
    with open(path) as file:
        report = json.load(file)
    print("| workload | requests | word bound | tile bound | list order | ratio | optimized | "
          "ratio | strategy | list-order build ms | optimized ms | time ratio | one thread ms |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---|---:|---:|---:|---:|")
    runs = report["benchmarks"]
    if any(run.get("run_type") == "aggregate" for run in runs):
        runs = [run for run in runs if run.get("aggregate_name") == "median"]
    for run in runs:
        if run.get("error_occurred"):
            print(f"| {run['name']} | error: {run.get('error_message', '')} |")
            continue
        name = run.get("run_name", run["name"]).removeprefix("schedule/").removesuffix("/iterations:1")
        print(f"| {name} | {run['requests']:.0f} | {run['word_bound']:.0f} | "
              f"{run['tile_bound']:.0f} | {run['list_cycles']:.0f} | {run['list_ratio']:.3f} | "
              f"{run['optimized_cycles']:.0f} | {run['ratio']:.3f} | "
              f"{STRATEGIES.get(int(run['strategy']), run['strategy'])} | "
              f"{run['build_ms']:.1f} | {run['optimized_ms']:.1f} | {run['time_ratio']:.1f} | "
              f"{run['one_thread_ms']:.1f} |")


if __name__ == "__main__":
    main(sys.argv[1])
