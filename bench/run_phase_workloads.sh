#!/bin/sh
# Runs every phase workload in a process of its own (so that each peak resident size belongs to
# its workload alone) and the micro benchmarks in one more, then prints the results as Markdown
# tables headed by the date, the core count and the load average. Every benchmark is repeated
# REPETITIONS times (default 3) and the tables show the medians. Each phase workload is built
# with the library's builder and with the reference builder in the same process; the tables
# show both. random_sparse/k:256 takes about half a minute per repetition with the reference.
#
#   bench/run_phase_workloads.sh build/release/bench/ondrix_bench [output-dir]
set -eu

repetitions=${REPETITIONS:-3}
bench=${1:?usage: run_phase_workloads.sh <ondrix_bench> [output-dir]}
out=${2:-$(mktemp -d)}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out"

run() {
  "$bench" --benchmark_filter="$1" --benchmark_repetitions="$repetitions" \
    --benchmark_report_aggregates_only=true --benchmark_format=json \
    --benchmark_out_format=json --benchmark_out="$out/$2.json" >/dev/null
}

run '^micro/' micro
for workload in ring_shift halo group_all_gather broadcast/sources:8 \
    random_sparse/k:1/ random_sparse/k:4/ random_sparse/k:16/ random_sparse/k:64/ \
    random_sparse/k:256/; do
  name=$(printf '%s' "$workload" | tr '/:' '__')
  run "^phase/$workload" "phase_$name"
done

load=$(cut -d' ' -f1-3 /proc/loadavg 2>/dev/null || echo unknown)
python3 "$here/results_table.py" "$(date -u '+%Y-%m-%d')" "$(nproc)" "$load" "$repetitions" \
  "$out"/micro.json "$out"/phase_*.json
