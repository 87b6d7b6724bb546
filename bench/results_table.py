#!/usr/bin/env python3
"""Formats Google Benchmark JSON outputs of ondrix_bench as the Markdown tables of docs/results.md.

    results_table.py <date> <cores> <load average> <repetitions> <file.json>...

With repetitions, the median aggregate of every benchmark is shown; without, the single run.
"""
import json
import re
import sys

# Rows in the order the suite presents them: words, planning, emission; then the phases.
ORDER = ["instruction_advance", "decode_operation", "multicast", "build_scheduled_program",
         "ring_shift", "halo", "group_all_gather", "broadcast", "random_sparse"]


def si(value):
    """A compact number: 1234567 -> 1.23M."""
    for limit, suffix in ((1e9, "G"), (1e6, "M"), (1e3, "k")):
        if abs(value) >= limit:
            return f"{value / limit:.3g}{suffix}"
    return f"{value:.3g}"


def duration(value, unit):
    """A time in the unit that keeps it between 1 and 1000: 4283000 ns -> 4.28 ms."""
    nanoseconds = value * {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[unit]
    for limit, suffix in ((1e9, "s"), (1e6, "ms"), (1e3, "µs")):
        if nanoseconds >= limit:
            return f"{nanoseconds / limit:.3g} {suffix}"
    return f"{nanoseconds:.3g} ns"


def short_name(run):
    name = run.get("run_name", run["name"])
    return name.removesuffix("/iterations:1")


def order_key(name):
    parts = name.split("/")
    base = parts[1] if len(parts) > 1 else name
    rank = ORDER.index(base) if base in ORDER else len(ORDER)
    numbers = [int(n) for n in re.findall(r":(\d+)", name)]
    return (rank, base, numbers)


def load(paths):
    """One result per benchmark: its median when repeated, else its only run."""
    chosen = {}
    for path in paths:
        with open(path) as handle:
            for run in json.load(handle)["benchmarks"]:
                aggregate = run.get("aggregate_name")
                if aggregate not in (None, "median"):
                    continue
                chosen[short_name(run)] = run
    return [chosen[name] for name in sorted(chosen, key=order_key)]


def main():
    date, cores, load_average, repetitions, paths = (sys.argv[1], sys.argv[2], sys.argv[3],
                                                     sys.argv[4], sys.argv[5:])
    runs = load(paths)
    micro = [run for run in runs if short_name(run).startswith("micro/")]
    phase = [run for run in runs if short_name(run).startswith("phase/")]

    print(f"Measured {date} on a machine with {cores} cores (`nproc`; load average "
          f"{load_average} before the tables were formatted), release build, median of "
          f"{repetitions} repetitions, each phase workload in its own process, built with the "
          f"library's builder and the reference builder in the same process.\n")
    print("| workload | placed | reference ms | library ms | speedup | reference µs/transfer "
          "| µs/transfer | search ms (ref / lib) | append ms (ref / lib) | finish ms (ref / lib) "
          "| program words | ns per word | peak RSS MiB | same results |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|")
    labels = []
    for run in phase:
        name = short_name(run).removeprefix("phase/")
        same = "yes" if run.get("same_digest", 0) == 1 else "**no**"
        print(f"| {name} | {run['placed']:.0f} | {run['ref_phase_ms']:.1f} "
              f"| {run['phase_ms']:.1f} | {run['speedup']:.2f} "
              f"| {run['ref_us_per_transfer']:.1f} | {run['us_per_transfer']:.2f} "
              f"| {run['ref_search_ms']:.1f} / {run['search_ms']:.1f} "
              f"| {run['ref_append_ms']:.1f} / {run['append_ms']:.1f} "
              f"| {run['ref_finish_ms']:.1f} / {run['finish_ms']:.1f} "
              f"| {si(run['program_words'])} | {run['ns_per_word']:.0f} "
              f"| {run['peak_rss_MiB']:.1f} | {same} |")
        if run.get("label"):
            labels.append(f"- {name}: {run['label']}")
    if labels:
        print()
        print("\n".join(labels))

    print("\n| workload | failed | event_cycles | lower bound | ratio | busy tiles |")
    print("|---|---:|---:|---:|---:|---:|")
    for run in phase:
        name = short_name(run).removeprefix("phase/")
        print(f"| {name} | {run['failed']:.0f} | {run['event_cycles']:.0f} "
              f"| {run['lower_bound']:.0f} | {run['ratio']:.2f} | {run['busy_tiles']:.0f} |")

    print("\n| micro benchmark | time per iteration | ns per item | items/s | ns per word | note |")
    print("|---|---:|---:|---:|---:|---|")
    for run in micro:
        note = run.get("label", "")
        per_word = ""
        if "time_per_event" in run:
            note = (f"{run['senders']:.0f} senders, {run['receive_events']:.0f} receive events, "
                    f"{run['fused_control_words']:.0f} send words carry controls, "
                    f"{run['program_words']:.0f} program words")
            nanoseconds = run["real_time"] * {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[run["time_unit"]]
            per_word = f"{nanoseconds / run['program_words']:.1f}"
        per_item = 1e9 / run["items_per_second"]
        print(f"| {short_name(run).removeprefix('micro/')} "
              f"| {duration(run['real_time'], run['time_unit'])} | {per_item:.1f} "
              f"| {si(run['items_per_second'])} | {per_word} | {note} |")


if __name__ == "__main__":
    main()
