#!/usr/bin/env python3
"""The cost of scheduling from Python: ondrix.schedule against the same C++ call.

Writes the benchmark suite's random_sparse/k:64 workload as a phase file (schedule_workload
--write-random-sparse), then alternates, pair by pair, one C++ call (schedule_workload, which
times schedule_phase alone in a process of its own) and one Python call (ondrix.schedule,
timed around the call: the conversion of the transfers to requests, the scheduler and the
wrapping of its result). Prints both medians and the ratio of the medians, and the median of
the per-pair ratios.

    python3 python/bench/schedule_overhead.py build/release [--pairs 7] [--rounds 64]
"""
from __future__ import annotations

import argparse
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", type=pathlib.Path, help="the build tree, e.g. build/release")
    parser.add_argument("--pairs", type=int, default=7)
    parser.add_argument("--rounds", type=int, default=64, help="random_sparse's k")
    options = parser.parse_args()
    sys.path.insert(0, str(options.build / "python"))
    import ondrix

    workload = options.build / "python" / "bench" / "schedule_workload"
    with tempfile.TemporaryDirectory() as folder:
        phase_file = pathlib.Path(folder) / f"random-sparse-k{options.rounds}.json"
        subprocess.run([str(workload), "--write-random-sparse", str(options.rounds),
                        str(phase_file)], check=True)
        phase = ondrix.Phase.from_file(str(phase_file))
        # A phase turns its transfers into the scheduler's requests on its first call; the
        # pairs below time the calls after it.
        start = time.perf_counter()
        first_schedule = ondrix.schedule(phase)
        first = (time.perf_counter() - start) * 1e3
        del first_schedule
        cpp, python = [], []
        for _ in range(options.pairs):
            line = subprocess.run([str(workload), str(phase_file)], check=True,
                                  capture_output=True, text=True).stdout.split()
            cpp.append(float(line[0]))
            start = time.perf_counter()
            scheduled = ondrix.schedule(phase)
            python.append((time.perf_counter() - start) * 1e3)
            cycles = scheduled.event_cycles
            # Freed outside the timed call, as the C++ side frees its result.
            del scheduled
            if cycles != int(line[2]):
                sys.exit(f"the two calls give different phases: {cycles} and {line[2]} cycles")
    print(f"random_sparse/k:{options.rounds}: {len(phase)} transfers, "
          f"{cycles} cycles")
    print(f"C++ schedule_phase: median {statistics.median(cpp):.1f} ms "
          f"(min {min(cpp):.1f}, max {max(cpp):.1f})")
    print(f"Python ondrix.schedule: median {statistics.median(python):.1f} ms "
          f"(min {min(python):.1f}, max {max(python):.1f})")
    print(f"Python first call on the phase (makes its requests): {first:.1f} ms")
    print(f"ratio of the medians {statistics.median(python) / statistics.median(cpp):.3f}, "
          f"median of the pair ratios "
          f"{statistics.median(p / c for p, c in zip(python, cpp)):.3f}")


if __name__ == "__main__":
    main()
