#include "ondrix/scheduling/lower_bound.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <vector>

#include "ondrix/exchange/receive_window.hpp"
#include "ondrix/exchange/row_timing.hpp"

namespace ondrix_exchange::scheduling {
namespace {

constexpr std::uint64_t NO_START = std::numeric_limits<std::uint64_t>::max();

// What one tile moves in one direction: its words, the earliest payload start and the smallest
// tail of its rows.
struct DirectionLoad {
  std::uint64_t words = 0;  // of every request
  // The payload cycles of the requests whose rows were read: their words, and for a receive the
  // length of its window's payload.
  std::uint64_t timed_words = 0;
  std::uint64_t first_start = NO_START;
  std::uint64_t smallest_tail = NO_START;

  void add_row(std::uint32_t payload_start, std::uint32_t tail) {
    first_start = std::min<std::uint64_t>(first_start, payload_start);
    smallest_tail = std::min<std::uint64_t>(smallest_tail, tail);
  }
  // first + words + tail over the requests whose rows were read; 0 without such a request.
  [[nodiscard]] std::uint64_t bound() const {
    if (first_start == NO_START)
      return 0;
    return first_start + timed_words + smallest_tail;
  }
};

struct TileLoad {
  DirectionLoad sending;
  DirectionLoad receiving;
};

// The payload start and tail of a sender row at offset 0.
std::optional<std::pair<std::uint32_t, std::uint32_t>> sender_start_and_tail(const Row& row) {
  const auto timing = sender_row_timing(row, 0);
  if (!timing)
    return std::nullopt;
  return std::pair{timing->start_cycles, timing->horizon_cycles - timing->end_cycles};
}

// The receive window of a receiver row at offset 0: its payload start, its payload length
// (the words, one more for the 52-word row shape) and its tail (horizon minus payload end). None
// depends on the stream the tile is in.
struct ReceiveShape {
  std::uint32_t payload_start = 0;
  std::uint32_t payload_cycles = 0;
  std::uint32_t tail = 0;
};

std::optional<ReceiveShape> receive_shape(const Row& row, std::uint32_t words) {
  const auto base = receive_row_timing(row, 0);
  if (!base)
    return std::nullopt;
  const auto window = scheduled_receive_window(*base, 0, words, std::nullopt);
  if (!window)
    return std::nullopt;
  return ReceiveShape{window->payload_start, window->payload_end - window->payload_start,
                      window->horizon - window->payload_end};
}

void add_sender_row(DirectionLoad& load, const Row& row) {
  if (const auto timing = sender_start_and_tail(row))
    load.add_row(timing->first, timing->second);
}

void add_receiver_row(DirectionLoad& load, const Row& row, std::uint32_t words) {
  if (const auto shape = receive_shape(row, words)) {
    load.add_row(shape->payload_start, shape->tail);
    load.timed_words += shape->payload_cycles;
  }
}

// Adds the rows of one request: whole for a paired request; for an ordinary one the whole
// plan's sender row (the smallest sender tail of any cut) and every single-receiver plan (the
// earliest sender start and each receiver's earliest payload start and tail of any cut).
void add_request_rows(const Topology& topology, const TransferRequest& request,
                      std::vector<TileLoad>& tiles) {
  TileLoad& source = tiles[request.source];
  if (request.paired) {
    const auto plan = topology.paired_multicast(request.source, request.receivers, request.words);
    if (!plan)
      return;
    add_sender_row(source.sending, plan->sender);
    source.sending.timed_words += request.words;
    for (std::size_t i = 0; i < request.receivers.size(); ++i)
      add_receiver_row(tiles[request.receivers[i]].receiving, plan->receivers[i], request.words);
    return;
  }
  const auto whole = topology.multicast(request.source, request.receivers, request.words, 0);
  if (!whole)
    return;
  add_sender_row(source.sending, whole->sender);
  source.sending.timed_words += request.words;
  for (const std::uint16_t receiver : request.receivers) {
    const std::uint16_t alone[] = {receiver};
    const auto single = topology.multicast(request.source, alone, request.words, 0);
    if (!single)
      continue;
    add_sender_row(source.sending, single->sender);
    add_receiver_row(tiles[receiver].receiving, single->receivers.front(), request.words);
  }
}

std::uint32_t saturate(std::uint64_t cycles) {
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(cycles, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

std::ostream& operator<<(std::ostream& out, TransferDirection direction) {
  switch (direction) {
    case TransferDirection::Sending:
      return out << "Sending";
    case TransferDirection::Receiving:
      return out << "Receiving";
  }
  return out << "TransferDirection(" << static_cast<unsigned>(direction) << ')';
}

std::ostream& operator<<(std::ostream& out, const PhaseBound& bound) {
  return out << "PhaseBound { word_bound: " << bound.word_bound
             << ", tile_bound: " << bound.tile_bound << ", cycles: " << bound.cycles
             << ", tile: " << bound.tile << ", direction: " << bound.direction << " }";
}

PhaseBound phase_lower_bound(const Topology& topology, std::span<const TransferRequest> requests) {
  const std::uint32_t tile_count = topology.tile_count();
  std::vector<TileLoad> tiles(tile_count);
  for (const TransferRequest& request : requests) {
    if (request.source < tile_count)
      tiles[request.source].sending.words += request.words;
    for (const std::uint16_t receiver : request.receivers) {
      if (receiver < tile_count)
        tiles[receiver].receiving.words += request.words;
    }
    const bool on_topology =
        request.source < tile_count &&
        std::ranges::all_of(request.receivers, [&](std::uint16_t r) { return r < tile_count; });
    if (on_topology)
      add_request_rows(topology, request, tiles);
  }

  std::uint64_t word_bound = 0;
  std::uint64_t tile_bound = 0;
  PhaseBound bound;
  for (std::uint32_t tile = 0; tile < tile_count; ++tile) {
    const TileLoad& load = tiles[tile];
    word_bound = std::max({word_bound, load.sending.words, load.receiving.words});
    for (const auto& [direction, side] :
         {std::pair{TransferDirection::Sending, &load.sending},
          std::pair{TransferDirection::Receiving, &load.receiving}}) {
      if (side->bound() > tile_bound) {
        tile_bound = side->bound();
        bound.tile = static_cast<std::uint16_t>(tile);
        bound.direction = direction;
      }
    }
  }
  bound.word_bound = saturate(word_bound);
  bound.tile_bound = saturate(tile_bound);
  bound.cycles = std::max(bound.word_bound, bound.tile_bound);
  return bound;
}

}  // namespace ondrix_exchange::scheduling
