// Fuzz target: the whole-phase scheduler on fuzzed request sets, checked against list order, its
// own account of the phase, the lower bound and the fabric simulator.
//
// Input: an options byte (bits 0..2: effort, taken modulo MAX_SCHEDULE_EFFORT + 1; bit 3:
// multicasts kept whole; bits 4..5: threads, 1 + the value modulo 3), a window of logical tiles
// (its first tile, 2 bytes, and its size, 1 byte: 2 to 65 tiles, so that the requests contend),
// then requests until the input ends (at most MAX_REQUESTS), each as:
//   - a flags byte: bit 0 paired, bit 1 one receive address for every receiver;
//   - the source (1 byte, a position in the window);
//   - a receiver count (1 byte: 1 to 4; pairs for a paired request: 1 or 2), then one byte per
//     receiver (a position in the window; the source, a repeat or, for a paired request, a pair
//     that holds the source is skipped);
//   - the words (2 bytes: 1 to 300; 64 to 263 double words for a paired request).
// A paired request reserves the source's partner. Every receiving tile's buffers follow each
// other from 0x50000 in list order (one shared address starts where the latest of its receivers'
// buffers would), so no two requests write the same word.
//
// Invariants:
//   - list order (AsGiven) placed means the optimized call placed too; an optimized failure is
//     list order's failure, request index and error alike;
//   - an optimized phase names every receiver of every request exactly once among its pieces,
//     keeps paired requests (and, when asked, every request) whole, lasts no less than its lower
//     bound (which equals phase_lower_bound) and no longer than list order, and reports the
//     ratio of the two;
//   - appending every piece's plan at its offset in sequence order on a fresh builder returns
//     each piece's timing and finishes to the same programs;
//   - one thread gives the same result as the threads asked for;
//   - on the fabric simulator the phase runs without a fault and delivers every word of every
//     request to its buffer on every receiver.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "fuzz_support.hpp"
#include "ondrix/exchange/phase_builder.hpp"
#include "ondrix/exchange/topology.hpp"
#include "ondrix/scheduling/lower_bound.hpp"
#include "ondrix/scheduling/schedule.hpp"
#include "ondrix/scheduling/transfer_request.hpp"
#include "ondrix/simulation/delivery.hpp"
#include "ondrix/simulation/fabric.hpp"
#include "ondrix/target/topology.hpp"
#include "ondrix_testing/scheduled_pieces.hpp"

namespace {

using namespace ondrix_exchange;
using namespace ondrix_exchange::scheduling;
namespace sim = ondrix_exchange::simulation;
using ondrix_fuzz::FuzzInput;

constexpr std::size_t MAX_REQUESTS = 24;
constexpr std::uint32_t SEND_BYTE_ADDRESS = 0x20000;
constexpr std::uint32_t FIRST_RECEIVE_BYTE_ADDRESS = 0x50000;

std::vector<TransferRequest> read_requests(const Topology& topology, FuzzInput& input) {
  const std::uint16_t tiles = static_cast<std::uint16_t>(topology.tile_count());
  const std::uint16_t span = static_cast<std::uint16_t>(2 + input.below(64));
  const std::uint16_t first = static_cast<std::uint16_t>(input.u16() % (tiles - span + 1));
  std::map<std::uint16_t, std::uint32_t> next_address;
  const auto next = [&](std::uint16_t tile) {
    return next_address.try_emplace(tile, FIRST_RECEIVE_BYTE_ADDRESS).first->second;
  };

  std::vector<TransferRequest> requests;
  while (!input.empty() && requests.size() < MAX_REQUESTS) {
    const std::uint8_t flags = input.u8();
    TransferRequest request;
    request.paired = (flags & 1) != 0;
    request.source = static_cast<std::uint16_t>(first + input.below(span));
    request.send_byte_address = SEND_BYTE_ADDRESS;
    const auto partner = topology.paired_logical(request.source);
    if (request.paired && partner)
      request.reserved = {*partner};
    const std::uint32_t count = 1 + input.below(request.paired ? 2 : 4);
    for (std::uint32_t i = 0; i < count; ++i) {
      const auto tile = static_cast<std::uint16_t>(first + input.below(span));
      const bool known = std::ranges::find(request.receivers, tile) != request.receivers.end();
      if (tile == request.source || known)
        continue;
      if (!request.paired) {
        request.receivers.push_back(tile);
        continue;
      }
      const auto other = topology.paired_logical(tile);
      if (other && *other != request.source &&
          std::ranges::find(request.receivers, *other) == request.receivers.end())
        request.receivers.insert(request.receivers.end(), {tile, *other});
    }
    const std::uint16_t words = input.u16();
    request.words = request.paired ? 64u + words % 200u : 1u + words % 300u;
    if (request.receivers.empty())
      continue;

    const std::uint32_t bytes = request.words * (request.paired ? 8u : 4u);
    if ((flags & 2) != 0) {
      std::uint32_t shared = 0;
      for (const std::uint16_t tile : request.receivers)
        shared = std::max(shared, next(tile));
      request.receive_byte_addresses = {shared};
      for (const std::uint16_t tile : request.receivers)
        next_address[tile] = shared + bytes;
    } else {
      for (const std::uint16_t tile : request.receivers) {
        request.receive_byte_addresses.push_back(next(tile));
        next_address[tile] += bytes;
      }
    }
    requests.push_back(std::move(request));
  }
  return requests;
}

void check_pieces(const std::vector<TransferRequest>& requests, const ScheduledPhase& scheduled,
                  bool split) {
  FUZZ_CHECK(scheduled.placements.size() == requests.size());
  std::size_t pieces = 0;
  for (std::size_t index = 0; index < requests.size(); ++index) {
    const TransferRequest& request = requests[index];
    const PlacedRequest& placed = scheduled.placements[index];
    FUZZ_CHECK(!placed.pieces.empty()) << "request " << index;
    const bool carried_paired = carried_request(request, placed.carriage).paired;
    FUZZ_CHECK(placed.pieces.size() == 1 || (split && !carried_paired))
        << "request " << index << " cut into " << placed.pieces.size();
    std::vector<std::uint16_t> named;
    for (const PlacedPiece& piece : placed.pieces) {
      FUZZ_CHECK(!piece.receivers.empty()) << "request " << index;
      named.insert(named.end(), piece.receivers.begin(), piece.receivers.end());
    }
    std::vector<std::uint16_t> expected = request.receivers;
    std::ranges::sort(named);
    std::ranges::sort(expected);
    FUZZ_CHECK(named == expected) << "request " << index << ": " << request;
    pieces += placed.pieces.size();
  }
  std::vector<bool> seen(pieces, false);
  for (const PlacedRequest& placed : scheduled.placements) {
    for (const PlacedPiece& piece : placed.pieces) {
      FUZZ_CHECK(piece.sequence < pieces && !seen[piece.sequence]) << piece;
      seen[piece.sequence] = true;
    }
  }
}

// Appends every piece at its offset in sequence order on a fresh builder.
void check_rebuild(const Topology& topology, const std::vector<TransferRequest>& requests,
                   const ScheduledPhase& scheduled) {
  PhaseProgramBuilder builder =
      PhaseProgramBuilder::create(static_cast<std::uint16_t>(topology.tile_count()));
  for (const test_support::SequencedPiece& step : test_support::pieces_in_sequence(scheduled)) {
    const TransferRequest request =
        carried_request(requests[step.request], scheduled.placements[step.request].carriage);
    const auto indices = test_support::receiver_indices(request, *step.piece);
    FUZZ_CHECK(indices.has_value()) << *step.piece;
    const auto plan = plan_request_piece(topology, request, *indices);
    FUZZ_CHECK(plan.has_value()) << "request " << step.request << ' ' << plan.error();
    const auto timing =
        builder.append_transfer_at(request.source, request.reserved, step.piece->receivers, *plan,
                                   step.piece->offset, request.words);
    FUZZ_CHECK(timing.has_value() && *timing == step.piece->timing)
        << "request " << step.request << ' ' << *step.piece << ' ' << ondrix_fuzz::outcome(timing);
  }
  const auto phase = std::move(builder).finish();
  FUZZ_CHECK(phase.has_value() && *phase == scheduled.phase) << ondrix_fuzz::outcome(phase);
}

void check_delivery(const std::vector<TransferRequest>& requests, const ScheduledPhase& scheduled) {
  static const auto fabric = ondrix_target::topology::Topology::d440();
  const auto simulation =
      sim::simulate_phase(fabric, scheduled.phase.programs, scheduled.phase.tile_event_cycles);
  FUZZ_CHECK(simulation.has_value()) << ondrix_fuzz::outcome(simulation);
  FUZZ_CHECK(simulation->faults.empty()) << simulation->faults.front();
  std::uint64_t words = 0;
  for (const TransferRequest& request : requests)
    words += std::uint64_t{request.words} * request.receivers.size();
  const sim::DeliveryReport report =
      sim::verify_delivery(*simulation, test_support::intended_transfers(requests));
  FUZZ_CHECK(report.delivered() && report.words_delivered() == words) << report;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto topology = Topology::d440();
  FuzzInput input(data, size);
  const std::uint8_t settings = input.u8();
  ScheduleOptions options;
  options.effort = (settings & 0x7u) % (MAX_SCHEDULE_EFFORT + 1);
  options.split_multicasts = (settings & 0x8u) == 0;
  options.threads = 1 + ((settings >> 4) & 0x3u) % 3;
  const std::vector<TransferRequest> requests = read_requests(topology, input);

  ScheduleOptions as_given_options;
  as_given_options.order = PlacementOrder::AsGiven;
  const auto as_given = schedule_phase(topology, requests, as_given_options);
  const auto optimized = schedule_phase(topology, requests, options);
  if (!optimized) {
    FUZZ_CHECK(!as_given) << "optimized failed with " << optimized.error()
                          << " where list order placed every request";
    FUZZ_CHECK(as_given.error() == optimized.error())
        << "optimized " << optimized.error() << ", list order " << as_given.error();
    return 0;
  }

  check_pieces(requests, *optimized, options.split_multicasts);
  const PhaseBound bound = phase_lower_bound(topology, requests);
  FUZZ_CHECK(optimized->lower_bound == bound);
  FUZZ_CHECK(optimized->phase.event_cycles >= bound.cycles)
      << optimized->phase.event_cycles << " below the bound " << bound.cycles;
  FUZZ_CHECK(bound.cycles > 0 || optimized->phase.event_cycles == 0);
  const double ratio = bound.cycles == 0 ? 1.0
                                         : static_cast<double>(optimized->phase.event_cycles) /
                                               static_cast<double>(bound.cycles);
  FUZZ_CHECK(optimized->ratio == ratio) << optimized->ratio << " against " << ratio;
  if (as_given) {
    FUZZ_CHECK(optimized->phase.event_cycles <= as_given->phase.event_cycles)
        << optimized->phase.event_cycles << " longer than list order's "
        << as_given->phase.event_cycles;
  }
  check_rebuild(topology, requests, *optimized);
  if (options.threads != 1) {
    ScheduleOptions one_thread = options;
    one_thread.threads = 1;
    const auto alone = schedule_phase(topology, requests, one_thread);
    FUZZ_CHECK(alone.has_value() && *alone == *optimized) << "one thread gives another result";
  }
  check_delivery(requests, *optimized);
  return 0;
}
