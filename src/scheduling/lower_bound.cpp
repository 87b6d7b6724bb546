#include "ondrix/scheduling/lower_bound.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <ostream>
#include <utility>
#include <vector>

#include "ondrix/exchange/receive_window.hpp"
#include "ondrix/exchange/row_timing.hpp"
#include "plan_shape.hpp"

namespace ondrix_exchange::scheduling {
namespace {

constexpr std::uint32_t NONE = std::numeric_limits<std::uint32_t>::max();

// One request on one tile in one kind of interval (lower_bound.hpp): the earliest cycle the
// interval can start, the cycles it lasts and the least distance from its end to its row's
// horizon.
struct Item {
  std::uint32_t release = NONE;
  std::uint32_t cycles = 0;
  std::uint32_t tail = NONE;

  void add_row(std::uint32_t payload_start, std::uint32_t row_tail) {
    release = std::min(release, payload_start);
    tail = std::min(tail, row_tail);
  }
};

// What one tile moves in one direction: the words of every request (for W), and an item for
// each request whose rows were read (for T).
struct DirectionLoad {
  std::uint64_t words = 0;
  std::vector<Item> items;
};

struct TileLoad {
  DirectionLoad sending;    // the tile's outgoing lane: its sends and the transfers reserving it
  DirectionLoad receiving;  // payload intervals
  std::vector<Item> receiving_sources;  // the source intervals of the same receives
};

// The largest, over the subsets J = {items released at or after a cycle} and J = {items whose
// tail is at least a length}, of min release + sum of cycles + min tail over J; 0 without items.
// Sorts `items`.
std::uint64_t subset_bound(std::vector<Item>& items) {
  std::uint64_t best = 0;
  const auto sweep = [&](auto key) {
    std::ranges::sort(items, [&](const Item& a, const Item& b) { return key(a) > key(b); });
    std::uint64_t cycles = 0;
    std::uint64_t least_release = NONE;
    std::uint64_t least_tail = NONE;
    for (std::size_t i = 0; i < items.size(); ++i) {
      cycles += items[i].cycles;
      least_release = std::min<std::uint64_t>(least_release, items[i].release);
      least_tail = std::min<std::uint64_t>(least_tail, items[i].tail);
      // J is complete at the last item of a run of equal keys.
      if (i + 1 == items.size() || key(items[i + 1]) != key(items[i]))
        best = std::max(best, least_release + cycles + least_tail);
    }
  };
  sweep([](const Item& item) { return item.release; });
  sweep([](const Item& item) { return item.tail; });
  return best;
}

// The release and tail a sender row at offset 0 gives its sending item.
void add_sender_row(Item& item, const SenderRowTiming& timing) {
  item.add_row(timing.start_cycles, timing.horizon_cycles - timing.end_cycles);
}

// The two intervals a receiver row at offset 0 takes on its tile's incoming stream, each an item
// with its tail (horizon minus interval end): the payload interval (its words, one more for the
// 52-word row shape) and the source interval (the mux held on the sender; for the early receiver
// of a paired row from its select to its format end). None depends on the stream the tile is in.
// A row without a window adds none.
void add_receiver_row(TileLoad& load, const detail::ReceiverAtZero& at_zero) {
  if (!at_zero.window)
    return;
  const ScheduledReceiverWindow& window = *at_zero.window;
  load.receiving.items.push_back({window.payload_start, window.payload_end - window.payload_start,
                                  window.horizon - window.payload_end});
  load.receiving_sources.push_back({window.source_start, window.source_end - window.source_start,
                                    window.horizon - window.source_end});
}

// The sending item on the source's lane and on the lane of every reserved tile (each tile once;
// never the source).
void add_sending_item(const TransferRequest& request, const Item& item,
                      std::vector<TileLoad>& tiles) {
  if (item.release == NONE)
    return;
  tiles[request.source].sending.items.push_back(item);
  for (std::size_t i = 0; i < request.reserved.size(); ++i) {
    const std::uint16_t tile = request.reserved[i];
    const auto first = request.reserved.begin() + static_cast<std::ptrdiff_t>(i);
    if (tile >= tiles.size() || tile == request.source ||
        std::find(request.reserved.begin(), first, tile) != first)
      continue;
    tiles[tile].sending.items.push_back(item);
  }
}

// Adds the items of one request: whole for a paired request; for an ordinary one the sending
// item of the whole plan's sender row (the smallest sender tail of any cut) and every
// single-receiver plan's (the earliest sender start of any cut), and each receiver's item of its
// single-receiver plan (its earliest payload start and its tail in any cut). A plan whose rows
// cannot be read adds nothing.
void add_request_rows(const Topology& topology, const TransferRequest& request,
                      std::vector<TileLoad>& tiles) {
  Item sending{NONE, request.words, NONE};
  if (request.paired) {
    const auto plan = topology.paired_multicast(request.source, request.receivers, request.words);
    if (!plan)
      return;
    const auto at_zero = detail::plan_at_zero(*plan, request.words);
    if (!at_zero)
      return;
    add_sender_row(sending, at_zero->sender);
    add_sending_item(request, sending, tiles);
    for (std::size_t i = 0; i < request.receivers.size(); ++i)
      add_receiver_row(tiles[request.receivers[i]], at_zero->receivers[i]);
    return;
  }
  const auto whole = topology.multicast(request.source, request.receivers, request.words, 0);
  if (!whole)
    return;
  if (const auto timing = sender_row_timing(whole->sender, 0))
    add_sender_row(sending, *timing);
  for (const std::uint16_t receiver : request.receivers) {
    const std::uint16_t alone[] = {receiver};
    const auto single = topology.multicast(request.source, alone, request.words, 0);
    if (!single)
      continue;
    const auto at_zero = detail::plan_at_zero(*single, request.words);
    if (!at_zero)
      continue;
    add_sender_row(sending, at_zero->sender);
    add_receiver_row(tiles[receiver], at_zero->receivers.front());
  }
  add_sending_item(request, sending, tiles);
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
    TileLoad& load = tiles[tile];
    word_bound = std::max({word_bound, load.sending.words, load.receiving.words});
    const std::uint64_t sending = subset_bound(load.sending.items);
    const std::uint64_t receiving =
        std::max(subset_bound(load.receiving.items), subset_bound(load.receiving_sources));
    for (const auto& [direction, cycles] : {std::pair{TransferDirection::Sending, sending},
                                            std::pair{TransferDirection::Receiving, receiving}}) {
      if (cycles > tile_bound) {
        tile_bound = cycles;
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
