// Fitting a request set to the tiles' memory, checking that it plans, and its addresses.
#include <algorithm>
#include <cstdint>

#include "generators.hpp"

namespace ondrix_exchange::workloads::detail {

namespace {

using scheduling::TransferRequest;

constexpr std::uint64_t RECEIVE_MEMORY_BYTES = TILE_MEMORY_BYTES - FIRST_RECEIVE_BYTE_ADDRESS;
// A paired receive buffer starts on a multiple of 8: up to 4 bytes of padding before it.
constexpr std::uint64_t PAIRED_PADDING_BYTES = 4;

std::uint64_t unit_bytes(const TransferRequest& request) {
  return request.paired ? 8 : 4;
}

struct Busiest {
  std::uint16_t tile = 0;
  std::uint64_t bytes = 0;
};

// The tile that receives the most bytes, padding counted at its worst.
Busiest busiest_receiver(const Requests& requests, std::uint32_t tiles) {
  std::vector<std::uint64_t> load(tiles, 0);
  for (const TransferRequest& request : requests) {
    const std::uint64_t bytes =
        request.words * unit_bytes(request) + (request.paired ? PAIRED_PADDING_BYTES : 0);
    for (const std::uint16_t tile : request.receivers)
      load[tile] += bytes;
  }
  Busiest busiest;
  for (std::uint32_t tile = 0; tile < tiles; ++tile) {
    if (load[tile] > busiest.bytes)
      busiest = {static_cast<std::uint16_t>(tile), load[tile]};
  }
  return busiest;
}

WorkloadError memory_exceeded(const Busiest& busiest) {
  WorkloadError error;
  error.kind = WorkloadErrorKind::MemoryExceeded;
  error.tile = busiest.tile;
  error.needed_bytes = busiest.bytes;
  error.available_bytes = RECEIVE_MEMORY_BYTES;
  return error;
}

// Every request's words times available / needed, rounded down, never below its least count.
void scale_words(Requests& requests, std::uint64_t available, std::uint64_t needed) {
  for (TransferRequest& request : requests) {
    const std::uint64_t least = request.paired ? LEAST_PAIRED_WORDS : LEAST_WORDS;
    request.words = static_cast<std::uint32_t>(std::max(least, request.words * available / needed));
  }
}

// The planner's refusal of the request, if any.
std::optional<ExchangeError> planning_error(const Topology& topology,
                                            const TransferRequest& request) {
  if (request.paired) {
    if (auto plan = topology.paired_multicast(request.source, request.receivers, request.words);
        !plan)
      return plan.error();
    return std::nullopt;
  }
  if (auto plan = topology.multicast(request.source, request.receivers, request.words, 0); !plan)
    return plan.error();
  return std::nullopt;
}

// The paired planner refuses some word counts for some receivers (their controls would
// coincide): take the nearest count below that plans, else the nearest above.
std::expected<void, ExchangeError> plan_paired(const Topology& topology, TransferRequest& request) {
  const auto first = planning_error(topology, request);
  if (!first)
    return {};
  if (first->kind() != ErrorKind::Schedule)
    return std::unexpected(*first);
  const std::uint32_t drawn = request.words;
  for (std::uint32_t words = drawn; words-- > LEAST_PAIRED_WORDS;) {
    request.words = words;
    if (!planning_error(topology, request))
      return {};
  }
  for (std::uint32_t words = drawn + 1; words <= MOST_WORDS; ++words) {
    request.words = words;
    if (!planning_error(topology, request))
      return {};
  }
  request.words = drawn;
  return std::unexpected(*first);
}

}  // namespace

std::expected<double, WorkloadError> fit_and_lay_out(const Topology& topology, Requests& requests,
                                                     Fit fit) {
  const std::uint32_t tiles = topology.tile_count();
  double scale = 1;
  // Rounding down and the least counts make one step enough in practice; a few more cover
  // counts held up at their least.
  constexpr int SCALE_STEPS = 4;
  for (int step = 0; step < SCALE_STEPS; ++step) {
    const Busiest busiest = busiest_receiver(requests, tiles);
    if (busiest.bytes <= RECEIVE_MEMORY_BYTES)
      break;
    if (fit == Fit::Refuse)
      return std::unexpected(memory_exceeded(busiest));
    scale_words(requests, RECEIVE_MEMORY_BYTES, busiest.bytes);
    scale *= static_cast<double>(RECEIVE_MEMORY_BYTES) / static_cast<double>(busiest.bytes);
  }

  for (std::size_t index = 0; index < requests.size(); ++index) {
    TransferRequest& request = requests[index];
    std::optional<ExchangeError> refused;
    if (request.paired) {
      if (auto planned = plan_paired(topology, request); !planned)
        refused = planned.error();
    } else {
      refused = planning_error(topology, request);
    }
    if (refused) {
      WorkloadError error;
      error.kind = WorkloadErrorKind::Unplannable;
      error.request = index;
      error.planning = refused;
      return std::unexpected(error);
    }
  }

  if (const Busiest busiest = busiest_receiver(requests, tiles);
      busiest.bytes > RECEIVE_MEMORY_BYTES)
    return std::unexpected(memory_exceeded(busiest));

  std::vector<std::uint32_t> next(tiles, FIRST_RECEIVE_BYTE_ADDRESS);
  for (TransferRequest& request : requests) {
    request.send_byte_address = SEND_BYTE_ADDRESS;
    request.receive_byte_addresses.clear();
    const std::uint32_t bytes = request.words * static_cast<std::uint32_t>(unit_bytes(request));
    for (const std::uint16_t tile : request.receivers) {
      if (request.paired)
        next[tile] = (next[tile] + 7u) & ~7u;
      request.receive_byte_addresses.push_back(next[tile]);
      next[tile] += bytes;
    }
  }
  return scale;
}

}  // namespace ondrix_exchange::workloads::detail
