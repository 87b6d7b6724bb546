// Whole-phase scheduling benchmarks: every phase workload placed in list order and by the
// optimizing scheduler, side by side in one process.
//
// Each benchmark builds its transfer list outside the timed region and turns it into requests
// with the addresses the list-order driver gives (send address 0x20000; on every receiving tile
// contiguous buffers from 0x50000 in list order). It then times, once each: the list-order
// driver on the builder (run_phase), schedule_phase in list order, schedule_phase optimized, and
// schedule_phase optimized on the calling thread alone (threads = 1). The counters carry the
// phase lengths, the lower bound and the times, so that both the quality goal (optimized within
// 1.05 x the bound, never longer than list order) and the cost goal (optimized within 3 x the
// list-order build) show in one run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <ondrix/exchange/topology.hpp>
#include <ondrix/scheduling/schedule.hpp>
#include <ondrix/workloads/families.hpp>

#include "ondrix_testing/phase_workloads.hpp"

namespace {

namespace ox = ondrix_exchange;
namespace sched = ondrix_exchange::scheduling;
using ondrix_bench::Transfer;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

using ScheduleResult = std::expected<sched::ScheduledPhase, sched::ScheduleError>;

// The calls the benchmarks time beside the default one: list order, and the default on one thread.
const sched::ScheduleOptions AS_GIVEN = [] {
  sched::ScheduleOptions options;
  options.order = sched::PlacementOrder::AsGiven;
  return options;
}();
const sched::ScheduleOptions ONE_THREAD = [] {
  sched::ScheduleOptions options;
  options.threads = 1;
  return options;
}();

// Calls `call` and returns the wall seconds it took.
template <class Call>
double timed(Call&& call) {
  const auto start = Clock::now();
  call();
  return seconds_since(start);
}

// True when both calls scheduled; otherwise skips the benchmark with the first error.
bool both_scheduled(benchmark::State& state, const ScheduleResult& listed,
                    const ScheduleResult& optimized) {
  if (listed && optimized)
    return true;
  state.SkipWithError(
      ox::to_string(listed ? optimized.error().error : listed.error().error).c_str());
  return false;
}

void run(benchmark::State& state, const std::vector<Transfer>& transfers) {
  const auto topology = ox::Topology::d440();
  const auto requests = ondrix_bench::requests_of(topology, transfers);
  const sched::ScheduleOptions& as_given = AS_GIVEN;
  const sched::ScheduleOptions& one_thread = ONE_THREAD;

  double build_seconds = 0;
  double as_given_seconds = 0;
  double optimized_seconds = 0;
  double one_thread_seconds = 0;
  ondrix_bench::PhaseResult built;
  std::expected<sched::ScheduledPhase, sched::ScheduleError> listed =
      std::unexpected(sched::ScheduleError{0, ox::ExchangeError::host_packet()});
  auto optimized = listed;
  auto alone = listed;
  for (auto _ : state) {
    auto start = Clock::now();
    built = ondrix_bench::run_phase(topology, transfers);
    build_seconds = seconds_since(start);
    start = Clock::now();
    listed = sched::schedule_phase(topology, requests, as_given);
    as_given_seconds = seconds_since(start);
    start = Clock::now();
    optimized = sched::schedule_phase(topology, requests);
    optimized_seconds = seconds_since(start);
    start = Clock::now();
    alone = sched::schedule_phase(topology, requests, one_thread);
    one_thread_seconds = seconds_since(start);
  }
  if (!listed || !optimized || !built.finished) {
    const std::string reason =
        listed ? (optimized ? built.finish_error : ox::to_string(optimized.error().error))
               : ox::to_string(listed.error().error);
    state.SkipWithError(("a phase failed: " + reason).c_str());
    return;
  }
  const double bound = optimized->lower_bound.cycles;
  state.counters["requests"] = static_cast<double>(requests.size());
  state.counters["list_cycles"] = listed->phase.event_cycles;
  state.counters["optimized_cycles"] = optimized->phase.event_cycles;
  state.counters["word_bound"] = optimized->lower_bound.word_bound;
  state.counters["tile_bound"] = optimized->lower_bound.tile_bound;
  state.counters["bound"] = bound;
  state.counters["list_ratio"] = listed->ratio;
  state.counters["ratio"] = optimized->ratio;
  state.counters["strategy"] = strategy_number(optimized->strategy);
  state.counters["build_ms"] = build_seconds * 1e3;
  state.counters["as_given_ms"] = as_given_seconds * 1e3;
  state.counters["optimized_ms"] = optimized_seconds * 1e3;
  state.counters["one_thread_ms"] = one_thread_seconds * 1e3;
  state.counters["time_ratio"] = build_seconds > 0 ? optimized_seconds / build_seconds : 0;
  // The list-order driver and schedule_phase in list order must agree.
  if (built.event_cycles != listed->phase.event_cycles)
    state.SetLabel("list order differs from the builder driver");
  else if (!alone || !(*alone == *optimized))
    state.SetLabel("one thread gives another phase");
}

// The total and the busiest tile's program words of a phase.
std::pair<double, double> program_words(const ox::PhasePrograms& phase) {
  std::size_t total = 0;
  std::size_t busiest = 0;
  for (const auto& program : phase.programs) {
    if (program) {
      total += program->size();
      busiest = std::max(busiest, program->size());
    }
  }
  return {static_cast<double>(total), static_cast<double>(busiest)};
}

// The wait limit's trade (ScheduleOptions::receiver_wait_percent) on one generated request set:
// the optimized phase's ratio to the bound, its pieces and its program words (total and busiest
// tile) against list order's, at one limit.
void run_wait_limit(benchmark::State& state, const char* family, std::uint64_t seed,
                    std::uint32_t wait_percent) {
  const auto topology = ox::Topology::d440();
  const auto workload = ondrix_exchange::workloads::generate(topology, family, {}, seed);
  if (!workload) {
    state.SkipWithError(ondrix_exchange::workloads::to_string(workload.error()).c_str());
    return;
  }
  const sched::ScheduleOptions& as_given = AS_GIVEN;
  sched::ScheduleOptions optimized_options;
  optimized_options.receiver_wait_percent = wait_percent;
  double as_given_seconds = 0;
  double optimized_seconds = 0;
  ScheduleResult listed =
      std::unexpected(sched::ScheduleError{0, ox::ExchangeError::host_packet()});
  auto optimized = listed;
  for (auto _ : state) {
    as_given_seconds =
        timed([&] { listed = sched::schedule_phase(topology, workload->requests, as_given); });
    optimized_seconds = timed([&] {
      optimized = sched::schedule_phase(topology, workload->requests, optimized_options);
    });
  }
  if (!both_scheduled(state, listed, optimized))
    return;
  std::size_t pieces = 0;
  for (const sched::PlacedRequest& placed : optimized->placements)
    pieces += placed.pieces.size();
  const auto [listed_total, listed_busiest] = program_words(listed->phase);
  const auto [total, busiest] = program_words(optimized->phase);
  state.counters["requests"] = static_cast<double>(workload->requests.size());
  state.counters["pieces"] = static_cast<double>(pieces);
  state.counters["ratio"] = optimized->ratio;
  state.counters["strategy"] = strategy_number(optimized->strategy);
  state.counters["words_ratio"] = total / listed_total;
  state.counters["busiest_ratio"] = busiest / listed_busiest;
  state.counters["time_ratio"] = as_given_seconds > 0 ? optimized_seconds / as_given_seconds : 0;
}

// The requests of one generated `random-sparse` set with `messages` per tile and at most 64 words
// per message, or nothing (and the benchmark skipped) when it does not generate.
std::optional<ondrix_exchange::workloads::Workload> sparse_family(benchmark::State& state,
                                                                  const ox::Topology& topology,
                                                                  double messages,
                                                                  std::uint64_t seed) {
  const ondrix_exchange::workloads::ParameterSetting settings[] = {{"messages", messages},
                                                                   {"max-words", 64}};
  auto workload = ondrix_exchange::workloads::generate(topology, "random-sparse", settings, seed);
  if (!workload) {
    state.SkipWithError(ondrix_exchange::workloads::to_string(workload.error()).c_str());
    return std::nullopt;
  }
  return std::move(*workload);
}

// The scheduler's cost on a large generated request set: schedule_phase in list order
// (PlacementOrder::AsGiven: the list-order build of the same requests), then optimized (default
// options), then optimized on one thread, each once per iteration, in the order of the phase
// workloads above.
void run_family_cost(benchmark::State& state, double messages, std::uint64_t seed) {
  const auto topology = ox::Topology::d440();
  const auto workload = sparse_family(state, topology, messages, seed);
  if (!workload)
    return;
  const sched::ScheduleOptions& as_given = AS_GIVEN;
  const sched::ScheduleOptions& one_thread = ONE_THREAD;
  double optimized_seconds = 0;
  double as_given_seconds = 0;
  double one_thread_seconds = 0;
  ScheduleResult optimized =
      std::unexpected(sched::ScheduleError{0, ox::ExchangeError::host_packet()});
  auto listed = optimized;
  auto alone = optimized;
  for (auto _ : state) {
    as_given_seconds =
        timed([&] { listed = sched::schedule_phase(topology, workload->requests, as_given); });
    optimized_seconds =
        timed([&] { optimized = sched::schedule_phase(topology, workload->requests); });
    one_thread_seconds =
        timed([&] { alone = sched::schedule_phase(topology, workload->requests, one_thread); });
  }
  if (!both_scheduled(state, listed, optimized))
    return;
  state.counters["requests"] = static_cast<double>(workload->requests.size());
  state.counters["optimized_cycles"] = optimized->phase.event_cycles;
  state.counters["ratio"] = optimized->ratio;
  state.counters["as_given_ms"] = as_given_seconds * 1e3;
  state.counters["optimized_ms"] = optimized_seconds * 1e3;
  state.counters["one_thread_ms"] = one_thread_seconds * 1e3;
  state.counters["time_ratio"] = as_given_seconds > 0 ? optimized_seconds / as_given_seconds : 0;
  if (!alone || !(*alone == *optimized))
    state.SetLabel("one thread gives another phase");
}

// The peak memory of one optimized call (default options) on the same request sets: meant to
// run alone (--benchmark_filter), so that peak_rss_MiB, the process's peak resident size after
// the call, is the call's with the requests held.
void run_family_peak(benchmark::State& state, double messages, std::uint64_t seed) {
  const auto topology = ox::Topology::d440();
  const auto workload = sparse_family(state, topology, messages, seed);
  if (!workload)
    return;
  double optimized_seconds = 0;
  ScheduleResult optimized =
      std::unexpected(sched::ScheduleError{0, ox::ExchangeError::host_packet()});
  for (auto _ : state)
    optimized_seconds =
        timed([&] { optimized = sched::schedule_phase(topology, workload->requests); });
  if (!optimized) {
    state.SkipWithError(ox::to_string(optimized.error().error).c_str());
    return;
  }
  state.counters["requests"] = static_cast<double>(workload->requests.size());
  state.counters["optimized_cycles"] = optimized->phase.event_cycles;
  state.counters["optimized_ms"] = optimized_seconds * 1e3;
  state.counters["peak_rss_MiB"] = ondrix_bench::peak_resident_bytes() / (1024.0 * 1024.0);
}

// The first `count` transfers of `transfers`: the small phases, where a thread started for the
// work costs more than on the large ones.
std::vector<Transfer> first(std::vector<Transfer> transfers, std::size_t count) {
  transfers.resize(std::min(count, transfers.size()));
  return transfers;
}

}  // namespace

#define ONDRIX_SCHEDULE_BENCHMARK(name, workload)              \
  BENCHMARK_CAPTURE(run, name, workload(ox::Topology::d440())) \
      ->Name("schedule/" #name)                                \
      ->Iterations(1)                                          \
      ->Unit(benchmark::kMillisecond)

ONDRIX_SCHEDULE_BENCHMARK(ring_shift, ondrix_bench::ring_shift);
ONDRIX_SCHEDULE_BENCHMARK(halo, ondrix_bench::halo);
ONDRIX_SCHEDULE_BENCHMARK(group_all_gather, ondrix_bench::group_all_gather);
ONDRIX_SCHEDULE_BENCHMARK(group_all_to_all, ondrix_bench::group_all_to_all);
ONDRIX_SCHEDULE_BENCHMARK(half_transpose, ondrix_bench::half_transpose);
ONDRIX_SCHEDULE_BENCHMARK(stencil8, ondrix_bench::stencil8);
ONDRIX_SCHEDULE_BENCHMARK(ring_reduce_scatter, ondrix_bench::ring_reduce_scatter);
BENCHMARK_CAPTURE(run, broadcast_sources_8,
                  ondrix_bench::broadcast(ox::Topology::d440(), 8).transfers)
    ->Name("schedule/broadcast/sources:8")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
// One request, and a few hundred: phases smaller than one round of random_sparse.
#define ONDRIX_FIRST_REQUESTS_BENCHMARK(count)                                                 \
  BENCHMARK_CAPTURE(                                                                           \
      run, random_sparse_requests_##count,                                                     \
      first(ondrix_bench::random_sparse(ox::Topology::d440(), 1, ondrix_bench::WORKLOAD_SEED), \
            count))                                                                            \
      ->Name("schedule/random_sparse/requests:" #count)                                        \
      ->Iterations(1)                                                                          \
      ->Unit(benchmark::kMillisecond)
ONDRIX_FIRST_REQUESTS_BENCHMARK(1);
ONDRIX_FIRST_REQUESTS_BENCHMARK(300);
BENCHMARK_CAPTURE(run, random_sparse_k_1,
                  ondrix_bench::random_sparse(ox::Topology::d440(), 1, ondrix_bench::WORKLOAD_SEED))
    ->Name("schedule/random_sparse/k:1")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run, random_sparse_k_4,
                  ondrix_bench::random_sparse(ox::Topology::d440(), 4, ondrix_bench::WORKLOAD_SEED))
    ->Name("schedule/random_sparse/k:4")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run, random_sparse_k_16,
                  ondrix_bench::random_sparse(ox::Topology::d440(), 16,
                                              ondrix_bench::WORKLOAD_SEED))
    ->Name("schedule/random_sparse/k:16")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run, random_sparse_k_64,
                  ondrix_bench::random_sparse(ox::Topology::d440(), 64,
                                              ondrix_bench::WORKLOAD_SEED))
    ->Name("schedule/random_sparse/k:64")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The wait limit's curve on the default wide multicasts (seeds 1 to 3), from no wait to no
// limit but the horizon.
#define ONDRIX_WAIT_LIMIT_BENCHMARK(seed, percent, label)                                   \
  BENCHMARK_CAPTURE(run_wait_limit, wide_##seed##_##label, "wide-multicast", seed, percent) \
      ->Name("schedule_wait/wide-multicast/seed:" #seed "/wait:" #label)                    \
      ->Iterations(1)                                                                       \
      ->Unit(benchmark::kMillisecond)
#define ONDRIX_WAIT_LIMIT_CURVE(seed)          \
  ONDRIX_WAIT_LIMIT_BENCHMARK(seed, 0, 0);     \
  ONDRIX_WAIT_LIMIT_BENCHMARK(seed, 50, 50);   \
  ONDRIX_WAIT_LIMIT_BENCHMARK(seed, 100, 100); \
  ONDRIX_WAIT_LIMIT_BENCHMARK(seed, 200, 200); \
  ONDRIX_WAIT_LIMIT_BENCHMARK(seed, 400, 400); \
  ONDRIX_WAIT_LIMIT_BENCHMARK(seed, sched::NO_RECEIVER_WAIT_LIMIT, none)
ONDRIX_WAIT_LIMIT_CURVE(1);
ONDRIX_WAIT_LIMIT_CURVE(2);
ONDRIX_WAIT_LIMIT_CURVE(3);

// The cost goal's two sizes: 64 and 256 messages per tile (94,208 and 376,832 requests).
#define ONDRIX_FAMILY_COST_BENCHMARK(messages)                              \
  BENCHMARK_CAPTURE(run_family_cost, messages_##messages, messages, 1)      \
      ->Name("schedule_cost/random-sparse/messages:" #messages)             \
      ->Iterations(1)                                                       \
      ->Unit(benchmark::kMillisecond);                                      \
  BENCHMARK_CAPTURE(run_family_peak, peak_messages_##messages, messages, 1) \
      ->Name("schedule_peak/random-sparse/messages:" #messages)             \
      ->Iterations(1)                                                       \
      ->Unit(benchmark::kMillisecond)
ONDRIX_FAMILY_COST_BENCHMARK(64);
ONDRIX_FAMILY_COST_BENCHMARK(256);
