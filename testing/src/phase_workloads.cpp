// Workload generators and the phase driver of the chip-scale benchmarks.
#include "ondrix_testing/phase_workloads.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <utility>

#include <check_harness/rng.hpp>
#include <ondrix/exchange/error.hpp>
#include <ondrix/exchange/phase_builder.hpp>
#include <ondrix/exchange/plan_offset.hpp>

#include "ondrix_testing/reference_phase_builder.hpp"

namespace ondrix_bench {

namespace ox = ondrix_exchange;

namespace {

// Physical tile fields: [10..6 row | 5..2 raw column | 1 lane | 0 block parity].
constexpr std::uint32_t ROW_SHIFT = 6;
// Shifted down, each mask is all ones, so it is also the largest value its field can hold.
// neighbour_of relies on that to find the edge of the grid: rows run from 0 to 31 and raw columns
// from 0 to 15.
constexpr std::uint32_t ROW_MASK = 0x1f;
constexpr std::uint32_t COLUMN_SHIFT = 2;
constexpr std::uint32_t COLUMN_MASK = 0xf;
constexpr std::uint32_t LOW_BITS_MASK = 0x3;  // lane and block parity

constexpr std::uint32_t RING_SHIFT_WORDS = 64;
constexpr std::uint32_t HALO_WORDS = 64;
constexpr std::uint32_t GROUP_SIZE = 16;
constexpr std::uint32_t GROUP_WORDS = 32;
constexpr std::uint32_t BROADCAST_WORDS = 256;
// Both sparse limits are inclusive: random_sparse draws 1 to 512 words and 1 to 4 receivers.
constexpr std::uint32_t SPARSE_MAX_WORDS = 512;
constexpr std::uint32_t SPARSE_MAX_RECEIVERS = 4;

using Clock = std::chrono::steady_clock;

// A steady clock never steps backwards, so the durations summed into a PhaseResult cannot be
// negative or jump with the system time.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string describe(const char* step, const ox::ExchangeError& error) {
  return std::string(step) + ": " + ox::to_string(error);
}

// physical -> logical; empty where the topology maps no logical tile.
std::vector<std::optional<std::uint16_t>> physical_to_logical(const ox::Topology& topology) {
  const auto map = topology.logical_to_physical();
  // The table is sized by the largest physical number in use, not by the tile count, because the
  // mapping may leave gaps. A map of {0, 1, 4} gives five entries, with 2 and 3 left empty.
  std::uint32_t size = 0;
  for (const std::uint16_t physical : map)
    size = std::max<std::uint32_t>(size, physical + 1u);
  std::vector<std::optional<std::uint16_t>> inverse(size);
  for (std::size_t logical = 0; logical < map.size(); ++logical)
    inverse[map[logical]] = static_cast<std::uint16_t>(logical);
  return inverse;
}

// The logical tile `row_step` rows and `column_step` raw columns away from `physical`, same
// lane and parity bits; nothing off the chip. Unsigned wrap-around below 0 lands beyond the
// masks: absent.
std::optional<std::uint16_t> neighbour_of(std::span<const std::optional<std::uint16_t>> inverse,
                                          std::uint32_t physical, std::int32_t row_step,
                                          std::int32_t column_step) {
  // Each field is stepped on its own, so a column step can never carry into the row bits. Physical
  // 141 is row 2, column 3, low bits 1; one row up gives 77 and one column right gives 145.
  const std::uint32_t row =
      ((physical >> ROW_SHIFT) & ROW_MASK) + static_cast<std::uint32_t>(row_step);
  const std::uint32_t column =
      ((physical >> COLUMN_SHIFT) & COLUMN_MASK) + static_cast<std::uint32_t>(column_step);
  // One unsigned comparison catches both edges: row 31 plus 1 is 32, and row 0 minus 1 is
  // 4294967295, both above the mask.
  if (row > ROW_MASK || column > COLUMN_MASK)
    return std::nullopt;
  const std::uint32_t neighbour =
      (row << ROW_SHIFT) | (column << COLUMN_SHIFT) | (physical & LOW_BITS_MASK);
  // A position inside the grid can still lie past the largest mapped physical tile, where the
  // table has no entry to read. Gaps below that are already empty entries and are returned as
  // such.
  if (neighbour >= inverse.size())
    return std::nullopt;
  return inverse[neighbour];
}

// Every tile multicasting `words` to its neighbours `steps` away (row step, column step), in
// the order of `steps`; a tile without neighbours sends nothing.
std::vector<Transfer> neighbour_multicasts(
    const ox::Topology& topology, std::uint32_t words,
    std::span<const std::pair<std::int32_t, std::int32_t>> steps) {
  const auto inverse = physical_to_logical(topology);
  const auto map = topology.logical_to_physical();
  std::vector<Transfer> transfers;
  // An upper bound, since tiles without neighbours add no transfer.
  transfers.reserve(map.size());
  for (std::size_t logical = 0; logical < map.size(); ++logical) {
    Transfer transfer{static_cast<std::uint16_t>(logical), {}, words};
    for (const auto& [row_step, column_step] : steps) {
      if (const auto neighbour = neighbour_of(inverse, map[logical], row_step, column_step))
        transfer.receivers.push_back(*neighbour);
    }
    if (!transfer.receivers.empty())
      transfers.push_back(std::move(transfer));
  }
  return transfers;
}

// Tiles are numbered in 16 bits throughout, so the count must be at most 65,535 for this narrowing
// to keep its value.
std::uint16_t tile_count_of(const ox::Topology& topology) {
  return static_cast<std::uint16_t>(topology.tile_count());
}

void add_error(PhaseDigest& digest, const ox::ExchangeError& error) {
  digest.add(ox::to_string(error));
}

// The field order is part of the digest. Two runs compare equal only if they feed the same values
// in the same sequence, so a change here changes the digest of any phase with a placed transfer.
void add_timing(PhaseDigest& digest, const ox::PhaseTransferTiming& timing) {
  digest.add(timing.payload_start);
  digest.add(timing.payload_end);
  digest.add(timing.sender_horizon);
  for (const auto* values : {&timing.receiver_payload_starts, &timing.receiver_payload_ends,
                             &timing.receiver_horizons}) {
    // The length goes in before the values so that the boundary between lists counts too. Without
    // it, {1, 2} followed by {} would feed the same numbers as {1} followed by {2}.
    digest.add(static_cast<std::uint32_t>(values->size()));
    for (const std::uint32_t value : *values)
      digest.add(value);
  }
  digest.add(timing.horizon);
}

// Result tags, so that an offset never hashes like an equal timing field.
constexpr std::uint32_t OFFSET_TAG = 1;
constexpr std::uint32_t SEARCH_ERROR_TAG = 2;
constexpr std::uint32_t TIMING_TAG = 3;
constexpr std::uint32_t APPEND_ERROR_TAG = 4;
constexpr std::uint32_t PHASE_TAG = 5;
constexpr std::uint32_t FINISH_ERROR_TAG = 6;

}  // namespace

// Tile i sends to i + 1 and the last wraps to tile 0, so with 8 tiles, tile 7 sends to tile 0.
// Every tile sends once and receives once.
std::vector<Transfer> ring_shift(const ox::Topology& topology) {
  const std::uint16_t tiles = tile_count_of(topology);
  std::vector<Transfer> transfers;
  transfers.reserve(tiles);
  for (std::uint16_t tile = 0; tile < tiles; ++tile) {
    const auto next = static_cast<std::uint16_t>((tile + 1u) % tiles);
    transfers.push_back({tile, {next}, RING_SHIFT_WORDS});
  }
  return transfers;
}

std::vector<Transfer> halo(const ox::Topology& topology) {
  constexpr std::pair<std::int32_t, std::int32_t> STEPS[] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}};
  return neighbour_multicasts(topology, HALO_WORDS, STEPS);
}

// Groups are runs of 16 consecutive logical tiles, and each member multicasts to all the others: a
// full group gives 16 transfers of 15 receivers each. The last group may be shorter.
std::vector<Transfer> group_all_gather(const ox::Topology& topology) {
  const std::uint32_t tiles = topology.tile_count();
  std::vector<Transfer> transfers;
  transfers.reserve(tiles);
  for (std::uint32_t first = 0; first < tiles; first += GROUP_SIZE) {
    const std::uint32_t last = std::min(first + GROUP_SIZE, tiles);
    for (std::uint32_t member = first; member < last; ++member) {
      Transfer transfer{static_cast<std::uint16_t>(member), {}, GROUP_WORDS};
      for (std::uint32_t other = first; other < last; ++other) {
        if (other != member)
          transfer.receivers.push_back(static_cast<std::uint16_t>(other));
      }
      // A last group of one tile has nobody to send to. With 17 tiles, tile 16 is alone and adds
      // no transfer.
      if (!transfer.receivers.empty())
        transfers.push_back(std::move(transfer));
    }
  }
  return transfers;
}

// Each source sends the same block to all other tiles, split into several multicasts when one plan
// cannot cover them. A source_count above the tile count is cut to the tile count. The plans made
// here only test whether a group can be planned; they are dropped, and run_phase plans each
// transfer again.
BroadcastWorkload broadcast(const ox::Topology& topology, std::uint16_t source_count) {
  const std::uint16_t tiles = tile_count_of(topology);
  BroadcastWorkload workload;
  for (std::uint16_t source = 0; source < source_count && source < tiles; ++source) {
    std::vector<std::uint16_t> everyone;
    everyone.reserve(tiles);
    for (std::uint16_t tile = 0; tile < tiles; ++tile) {
      if (tile != source)
        everyone.push_back(tile);
    }
    // The fewest equal groups (in tile order) that all plan; one group when the whole set does.
    std::vector<std::vector<std::uint16_t>> groups;
    for (std::size_t group_count = 1; group_count <= everyone.size(); ++group_count) {
      // Rounding up makes every group full except perhaps the last: 10 receivers in 4 groups gives
      // sizes 3, 3, 3 and 1.
      const std::size_t group_size = (everyone.size() + group_count - 1) / group_count;
      // An abandoned split leaves the groups that did plan before the failing one, so they must go
      // before the next split is tried.
      groups.clear();
      bool all_plan = true;
      for (std::size_t first = 0; first < everyone.size(); first += group_size) {
        const std::size_t last = std::min(first + group_size, everyone.size());
        std::vector<std::uint16_t> group(everyone.begin() + static_cast<std::ptrdiff_t>(first),
                                         everyone.begin() + static_cast<std::ptrdiff_t>(last));
        if (auto plan = topology.multicast(source, group, BROADCAST_WORDS, 0); !plan) {
          // Only the first refusal is kept, over all sources. It is recorded even when a finer
          // split then succeeds, so a non-empty planning_error does not mean that the broadcast
          // could not be built.
          if (workload.planning_error.empty())
            workload.planning_error = describe("multicast", plan.error());
          all_plan = false;
          break;
        }
        groups.push_back(std::move(group));
      }
      if (all_plan) {
        // The real number of groups is taken because rounding up can need fewer than group_count:
        // 5 receivers in 4 groups get size 2, which makes 3 groups. The result holds the largest
        // number over all sources.
        workload.receiver_groups =
            std::max(workload.receiver_groups, static_cast<std::uint32_t>(groups.size()));
        break;
      }
    }
    for (auto& group : groups)
      workload.transfers.push_back({source, std::move(group), BROADCAST_WORDS});
  }
  return workload;
}

// Every tile sends once per round, in tile order. One generator supplies all draws in sequence
// (words, receiver count, then receivers), so a seed fixes the workload, more rounds only extend
// it, and reordering the draws changes it.
std::vector<Transfer> random_sparse(const ox::Topology& topology, std::uint32_t rounds,
                                    std::uint64_t seed) {
  const std::uint16_t tiles = tile_count_of(topology);
  check_harness::Rng rng(seed);
  std::vector<Transfer> transfers;
  transfers.reserve(std::size_t{rounds} * tiles);
  for (std::uint32_t round = 0; round < rounds; ++round) {
    for (std::uint16_t source = 0; source < tiles; ++source) {
      Transfer transfer{source, {}, rng.uniform_inclusive<std::uint32_t>(1, SPARSE_MAX_WORDS)};
      const auto receivers = rng.uniform_inclusive<std::uint32_t>(1, SPARSE_MAX_RECEIVERS);
      // Draws that hit the source or a receiver already chosen are thrown away, so receivers are
      // distinct. The loop ends only if enough other tiles exist, so the topology needs at least 5
      // tiles to satisfy the largest count of 4.
      while (transfer.receivers.size() < receivers) {
        const auto tile = rng.uniform<std::uint16_t>(0, tiles);
        if (tile != source &&
            std::ranges::find(transfer.receivers, tile) == transfer.receivers.end())
          transfer.receivers.push_back(tile);
      }
      transfers.push_back(std::move(transfer));
    }
  }
  return transfers;
}

// Unlike group_all_gather, each pair gets its own transfer with one receiver, so a full group of
// 16 gives 16 * 15 = 240 transfers. They are ordered by sender, so a member's 15 sends come one
// after another.
std::vector<Transfer> group_all_to_all(const ox::Topology& topology) {
  constexpr std::uint32_t BLOCK_WORDS = 32;
  const std::uint32_t tiles = topology.tile_count();
  std::vector<Transfer> transfers;
  for (std::uint32_t first = 0; first < tiles; first += GROUP_SIZE) {
    const std::uint32_t last = std::min(first + GROUP_SIZE, tiles);
    for (std::uint32_t member = first; member < last; ++member) {
      for (std::uint32_t other = first; other < last; ++other) {
        if (other != member) {
          transfers.push_back({static_cast<std::uint16_t>(member),
                               {static_cast<std::uint16_t>(other)},
                               BLOCK_WORDS});
        }
      }
    }
  }
  return transfers;
}

std::vector<Transfer> half_transpose(const ox::Topology& topology) {
  constexpr std::uint32_t TRANSPOSE_WORDS = 256;
  constexpr std::uint32_t ROWS = 32;
  const std::uint32_t half = topology.tile_count() / 2;
  // With fewer than 64 tiles this is 0, and so is the number of elements. The loop below then
  // never runs, so it never divides by zero and the workload is empty.
  const std::uint32_t columns = half / ROWS;
  const std::uint32_t elements = ROWS * columns;  // tiles beyond a whole matrix stay idle
  std::vector<Transfer> transfers;
  transfers.reserve(2 * std::size_t{elements});
  // The first pass sends from the lower half to the upper, the second the other way, with the same
  // permutation. Each tile taking part therefore sends one block and receives one.
  for (const auto& [from, to] : {std::pair{0u, half}, std::pair{half, 0u}}) {
    for (std::uint32_t element = 0; element < elements; ++element) {
      // The sending half is read as a row-major matrix of 32 rows and the receiving half as its
      // transpose. With 128 tiles there are 2 columns: element 5 is row 2, column 1, so tile 5
      // sends to 64 + 1 * 32 + 2 = 98.
      const std::uint32_t row = element / columns;
      const std::uint32_t column = element % columns;
      transfers.push_back({static_cast<std::uint16_t>(from + element),
                           {static_cast<std::uint16_t>(to + column * ROWS + row)},
                           TRANSPOSE_WORDS});
    }
  }
  return transfers;
}

std::vector<Transfer> stencil8(const ox::Topology& topology) {
  constexpr std::uint32_t STENCIL_WORDS = 64;
  constexpr std::pair<std::int32_t, std::int32_t> STEPS[] = {{-1, -1}, {-1, 0}, {-1, 1}, {0, -1},
                                                             {0, 1},   {1, -1}, {1, 0},  {1, 1}};
  return neighbour_multicasts(topology, STENCIL_WORDS, STEPS);
}

// Lays out receive buffers as run_phase does when nothing fails. Here a tile's address advances
// for every transfer, while run_phase advances it only for placed ones, so the addresses can
// differ after a refusal.
std::vector<ox::TransferRequest> requests_of(const ox::Topology& topology,
                                             std::span<const Transfer> transfers) {
  std::vector<std::uint32_t> next_address(topology.tile_count(), FIRST_RECEIVE_BYTE_ADDRESS);
  std::vector<ox::TransferRequest> requests;
  requests.reserve(transfers.size());
  for (const Transfer& transfer : transfers) {
    ox::TransferRequest& request = requests.emplace_back(ox::TransferRequest{
        .source = transfer.source,
        .receivers = transfer.receivers,
        .words = transfer.words,
        .send_byte_address = SEND_BYTE_ADDRESS,
    });
    for (const std::uint16_t receiver : transfer.receivers) {
      // Addresses are pushed in the order of the receivers, so entry i belongs to receiver i. A
      // word takes 4 bytes: after a receive of 32 words, the tile's next buffer starts 128 bytes
      // further on.
      request.receive_byte_addresses.push_back(next_address[receiver]);
      next_address[receiver] += transfer.words * 4u;
    }
  }
  return requests;
}

std::vector<Transfer> ring_reduce_scatter(const ox::Topology& topology) {
  constexpr std::uint32_t CHUNK_WORDS = 128;
  const std::uint16_t tiles = tile_count_of(topology);
  std::vector<Transfer> transfers;
  transfers.reserve(2 * std::size_t{tiles});
  for (std::uint16_t tile = 0; tile < tiles; ++tile) {
    const auto next = static_cast<std::uint16_t>((tile + 1u) % tiles);
    // Adding the tile count before subtracting keeps the value from going below zero: for tile 0
    // of 10, (0 + 10 - 1) % 10 is 9. With two tiles, next and previous are the same tile, which
    // then gets two separate transfers.
    const auto previous = static_cast<std::uint16_t>((tile + tiles - 1u) % tiles);
    transfers.push_back({tile, {next}, CHUNK_WORDS});
    transfers.push_back({tile, {previous}, CHUNK_WORDS});
  }
  return transfers;
}

namespace {

// Appends through the form that writes over a kept timing where the builder has it (the
// library's, which then allocates no timing per transfer), through the returning form otherwise
// (the reference builder's).
template <class PhaseBuilder>
std::expected<void, ox::ExchangeError> append_into(PhaseBuilder& builder, std::uint16_t source,
                                                   std::span<const std::uint16_t> reserved,
                                                   std::span<const std::uint16_t> receivers,
                                                   const ox::MulticastPlan& plan,
                                                   std::uint32_t offset, std::uint32_t words,
                                                   ox::PhaseTransferTiming& timing) {
  if constexpr (requires {
                  builder.append_transfer_at(source, reserved, receivers, plan, offset, words,
                                             timing);
                }) {
    return builder.append_transfer_at(source, reserved, receivers, plan, offset, words, timing);
  } else {
    // This form returns a fresh timing, which is moved into the caller's on success. On an error
    // the caller's timing keeps the values of an earlier transfer, so it may be read only after
    // success.
    auto placed = builder.append_transfer_at(source, reserved, receivers, plan, offset, words);
    if (!placed)
      return std::unexpected(placed.error());
    timing = *std::move(placed);
    return {};
  }
}

// Takes each transfer through plan, patch, search and append in the given order, so earlier
// placements shape later ones. A refused transfer is skipped and the phase goes on without it. The
// digest records what the builder answered, so running the same workload through both builders and
// comparing digests shows whether they agree.
template <class PhaseBuilder>
PhaseResult run_phase_with(const ox::Topology& topology, std::span<const Transfer> transfers) {
  const std::uint16_t tiles = tile_count_of(topology);
  PhaseResult result;
  result.transfers_requested = transfers.size();
  PhaseDigest digest;

  auto builder = PhaseBuilder::create(tiles);
  std::vector<std::uint32_t> next_receive_address(tiles, FIRST_RECEIVE_BYTE_ADDRESS);
  std::vector<std::uint64_t> sent_words(tiles, 0);
  std::vector<std::uint64_t> received_words(tiles, 0);
  constexpr std::span<const std::uint16_t> NO_RESERVED_TILES{};
  // Kept outside the loop so that a builder that writes over it can reuse the capacity of its
  // vectors from one transfer to the next.
  ox::PhaseTransferTiming timing;

  // Every refusal is counted, but only the first is described, with the step at which it happened.
  const auto refuse = [&](const char* step, const ox::ExchangeError& error) {
    ++result.transfers_failed;
    if (result.first_error.empty())
      result.first_error = describe(step, error);
  };

  for (const Transfer& transfer : transfers) {
    // Plan and patch.
    const auto plan_start = Clock::now();
    auto plan = topology.multicast(transfer.source, transfer.receivers, transfer.words, 0);
    if (!plan) {
      // Time spent on a plan that fails still counts as planning time. Failures in planning or
      // patching are counted but add nothing to the digest, which covers only the builder's
      // answers.
      result.plan_seconds += seconds_since(plan_start);
      refuse("multicast", plan.error());
      continue;
    }
    std::optional<ox::ExchangeError> patch_error;
    if (auto patched = ox::patch_sender_address(plan->sender, SEND_BYTE_ADDRESS); !patched)
      patch_error = patched.error();
    // Plan receiver i belongs to transfer receiver i, so the two lists must stay in the same
    // order. The loop stops at the first error, and the plan, then only partly patched, is never
    // offered to the builder.
    for (std::size_t i = 0; !patch_error && i < transfer.receivers.size(); ++i) {
      const std::uint32_t address = next_receive_address[transfer.receivers[i]];
      if (auto patched = ox::patch_receiver_address(plan->receivers[i], address); !patched)
        patch_error = patched.error();
    }
    result.plan_seconds += seconds_since(plan_start);
    if (patch_error) {
      refuse("address patch", *patch_error);
      continue;
    }

    // Search.
    const std::uint64_t allocations_before_search = heap_allocations();
    const auto search_start = Clock::now();
    const auto offset = builder.earliest_transfer_offset(
        transfer.source, NO_RESERVED_TILES, transfer.receivers, *plan, transfer.words, 0);
    // Time and allocations are read before the digest is touched, so hashing the answer is not
    // charged to the search. The append below is measured in the same way.
    result.search_seconds += seconds_since(search_start);
    result.search_allocations += heap_allocations() - allocations_before_search;
    if (offset) {
      digest.add(OFFSET_TAG);
      digest.add(*offset);
    } else {
      digest.add(SEARCH_ERROR_TAG);
      add_error(digest, offset.error());
    }
    if (!offset) {
      refuse("earliest transfer offset", offset.error());
      continue;
    }

    // Append.
    const std::uint64_t allocations_before_append = heap_allocations();
    const auto append_start = Clock::now();
    const auto appended = append_into(builder, transfer.source, NO_RESERVED_TILES,
                                      transfer.receivers, *plan, *offset, transfer.words, timing);
    result.append_seconds += seconds_since(append_start);
    result.append_allocations += heap_allocations() - allocations_before_append;
    if (appended) {
      digest.add(TIMING_TAG);
      add_timing(digest, timing);
    } else {
      digest.add(APPEND_ERROR_TAG);
      add_error(digest, appended.error());
    }
    if (!appended) {
      refuse("append transfer", appended.error());
      continue;
    }

    // Reached only after a successful append. A refused transfer therefore leaves no gap in the
    // receive buffers and does not raise the lower bound.
    ++result.transfers_placed;
    sent_words[transfer.source] += transfer.words;
    for (const std::uint16_t receiver : transfer.receivers) {
      received_words[receiver] += transfer.words;
      next_receive_address[receiver] += transfer.words * 4u;
    }
  }

  for (std::uint16_t tile = 0; tile < tiles; ++tile) {
    // A tile moves at most one word per cycle in each direction, so the phase cannot be shorter
    // than the busiest direction of any tile. A multicast counts once for its sender: a tile that
    // sends 64 words to four neighbours and receives 64 from each has sent 64 and received 256,
    // giving 256.
    result.lower_bound_cycles =
        std::max({result.lower_bound_cycles, sent_words[tile], received_words[tile]});
  }

  const auto finish_start = Clock::now();
  // Finishing consumes the builder, so nothing may be appended or searched after this line.
  auto phase = std::move(builder).finish();
  result.finish_seconds = seconds_since(finish_start);
  if (!phase) {
    // When finishing fails, the counts and times gathered so far are still returned along with a
    // valid digest; only the figures taken from the finished programs are left out.
    digest.add(FINISH_ERROR_TAG);
    add_error(digest, phase.error());
    result.digest = digest.value();
    result.finish_error = ox::to_string(phase.error());
    return result;
  }
  digest.add(PHASE_TAG);
  for (std::size_t tile = 0; tile < phase->programs.size(); ++tile) {
    const auto& program = phase->programs[tile];
    // The size is raised by one so that 0 can stand for a tile without a program, which keeps it
    // distinct from an empty program, hashed as 1.
    digest.add(program ? static_cast<std::uint32_t>(program->size() + 1) : 0u);
    if (program) {
      for (const std::uint32_t word : *program)
        digest.add(word);
    }
    digest.add(phase->tile_event_cycles[tile]);
  }
  digest.add(phase->event_cycles);
  result.digest = digest.value();
  result.finished = true;
  result.event_cycles = phase->event_cycles;
  for (const auto& program : phase->programs) {
    if (program) {
      ++result.busy_tiles;
      result.program_words += program->size();
    }
  }
  return result;
}

}  // namespace

PhaseResult run_phase(const ox::Topology& topology, std::span<const Transfer> transfers,
                      Builder builder) {
  switch (builder) {
    case Builder::Library:
      return run_phase_with<ox::PhaseProgramBuilder>(topology, transfers);
    case Builder::Reference:
      return run_phase_with<ox::reference::ReferencePhaseProgramBuilder>(topology, transfers);
  }
  // Reached only for a value that is none of the enumerators; the result is then a default one
  // with nothing run.
  return {};
}

namespace {
// Each thread has its own count, so allocations made by other threads do not show up in a
// difference taken around a search or an append.
thread_local std::uint64_t thread_heap_allocations = 0;
}  // namespace

// The total only grows, so callers read it before and after a step and subtract.
std::uint64_t heap_allocations() {
  return thread_heap_allocations;
}

void count_heap_allocation() {
  ++thread_heap_allocations;
}

// This is the highest value the whole process has reached so far and never falls, so a small
// workload run after a large one still reports the large one's peak.
double peak_resident_bytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) * 1024.0;  // ru_maxrss counts KiB on Linux
}

}  // namespace ondrix_bench
