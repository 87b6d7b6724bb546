// The delivery check: every 4-byte word of every intended buffer against the writes the
// simulated memory saw at that address, one receiving tile at a time.
#include "ondrix/simulation/delivery.hpp"

#include <algorithm>
#include <cassert>
#include <iterator>
#include <limits>
#include <queue>
#include <tuple>
#include <utility>

namespace ondrix_exchange::simulation {
namespace {

constexpr std::uint32_t WORD_BYTES = 4;
constexpr std::uint32_t PAIRED_WORD_BYTES = 8;

// One 4-byte word a transfer means to land on a tile.
struct Slot {
  // Address on the receiving tile. A paired word fills two slots, 4 bytes apart.
  std::uint32_t byte_address = 0;
  WordSource expected;
  // Index into the transfer list, used to charge a mismatch to its transfer.
  std::size_t transfer = 0;
};

// One receiver of one transfer, filed under the tile it lands on. Both members are positions, so
// the transfer's data is looked up when it is needed.
struct Receive {
  std::size_t transfer = 0;
  std::size_t receiver = 0;  // position in the transfer's receiver list
};

std::uint32_t word_bytes(const IntendedTransfer& transfer) {
  return transfer.paired ? PAIRED_WORD_BYTES : WORD_BYTES;
}

// The buffer of one receiver, or nothing when the address list does not name one.
std::optional<std::uint32_t> receive_address(const IntendedTransfer& transfer,
                                             std::size_t receiver) {
  // With one receiver and one address both tests hold and give the same answer. For several
  // receivers a single address is the shared buffer of them all.
  if (transfer.receive_byte_addresses.size() == 1)
    return transfer.receive_byte_addresses.front();
  if (transfer.receive_byte_addresses.size() == transfer.receivers.size())
    return transfer.receive_byte_addresses[receiver];
  return std::nullopt;
}

// For every source tile, the transfer that reads each byte address: the first one, in the order
// given, whose send range holds it. Ranges are kept as disjoint segments sorted by address, so a
// lookup is a binary search whatever the number of transfers that read overlapping ranges.
class SendingTransfers {
 public:
  SendingTransfers(std::span<const IntendedTransfer> transfers, std::size_t tile_count)
      : segments_(tile_count) {
    std::vector<std::vector<Segment>> ranges(tile_count);
    for (std::size_t t = 0; t < transfers.size(); ++t) {
      const IntendedTransfer& transfer = transfers[t];
      // 32-bit arithmetic: a range that wraps past the last address holds no address.
      const std::uint32_t end = transfer.send_byte_address + transfer.words * word_bytes(transfer);
      if (transfer.source < tile_count && transfer.send_byte_address < end)
        ranges[transfer.source].push_back({transfer.send_byte_address, end, t});
    }
    for (std::size_t tile = 0; tile < tile_count; ++tile)
      segments_[tile] = disjoint(std::move(ranges[tile]));
  }

  [[nodiscard]] std::optional<std::size_t> find(const WordSource& source) const {
    if (source.tile >= segments_.size())
      return std::nullopt;
    const std::vector<Segment>& segments = segments_[source.tile];
    const auto after = std::ranges::upper_bound(segments, source.byte_address, {}, &Segment::start);
    if (after == segments.begin() || std::prev(after)->end <= source.byte_address)
      return std::nullopt;
    return std::prev(after)->transfer;
  }

 private:
  struct Segment {
    std::uint32_t start;
    std::uint32_t end;
    std::size_t transfer;
  };

  // Ranges in transfer order to the segments between consecutive range ends, each with the
  // first transfer that holds it; neighbours of one transfer are joined.
  static std::vector<Segment> disjoint(std::vector<Segment> ranges) {
    std::vector<std::uint32_t> points;
    for (const Segment& range : ranges) {
      points.push_back(range.start);
      points.push_back(range.end);
    }
    std::ranges::sort(points);
    const auto [first_duplicate, last] = std::ranges::unique(points);
    points.erase(first_duplicate, last);
    std::ranges::stable_sort(ranges, {}, &Segment::start);
    // The ranges that started, lowest transfer on top; ended ones leave when they reach the top.
    const auto later_transfer = [](const Segment& left, const Segment& right) {
      return left.transfer > right.transfer;
    };
    std::priority_queue<Segment, std::vector<Segment>, decltype(later_transfer)> open(
        later_transfer);
    std::vector<Segment> segments;
    std::size_t next = 0;
    for (std::size_t i = 0; i + 1 < points.size(); ++i) {
      while (next < ranges.size() && ranges[next].start <= points[i])
        open.push(ranges[next++]);
      while (!open.empty() && open.top().end <= points[i])
        open.pop();
      if (open.empty())
        continue;
      const std::size_t transfer = open.top().transfer;
      if (!segments.empty() && segments.back().end == points[i] &&
          segments.back().transfer == transfer) {
        segments.back().end = points[i + 1];
      } else {
        segments.push_back({points[i], points[i + 1], transfer});
      }
    }
    return segments;
  }

  std::vector<std::vector<Segment>> segments_;
};

class DeliveryCheck {
 public:
  DeliveryCheck(const Simulation& simulation, std::span<const IntendedTransfer> transfers)
      : simulation_(simulation), transfers_(transfers), tile_count_(simulation.tiles.size()) {}

  DeliveryReport run() {
    report_.transfers.resize(transfers_.size());
    std::vector<std::vector<Receive>> receives(simulation_.tiles.size());
    for (std::size_t t = 0; t < transfers_.size(); ++t) {
      const IntendedTransfer& transfer = transfers_[t];
      report_.transfers[t].words_checked =
          std::uint64_t{transfer.words} * transfer.receivers.size();
      for (std::size_t r = 0; r < transfer.receivers.size(); ++r) {
        const std::uint16_t tile = transfer.receivers[r];
        if (tile < receives.size() && receive_address(transfer, r)) {
          receives[tile].push_back({t, r});
        } else {
          report_missing_buffer(t, r);
        }
      }
    }
    for (std::size_t tile = 0; tile < simulation_.tiles.size(); ++tile)
      check_tile(static_cast<std::uint16_t>(tile), receives[tile]);
    // The tiles' mismatches come in order; those of unnamed buffers go before the tiles' ones
    // at the same place.
    const auto order = [](const DeliveryMismatch& left, const DeliveryMismatch& right) {
      return std::tuple(left.tile, left.byte_address, left.cycle) <
             std::tuple(right.tile, right.byte_address, right.cycle);
    };
    assert(std::ranges::is_sorted(report_.mismatches, order) && "tiles checked out of order");
    if (!unnamed_buffers_.empty()) {
      std::ranges::stable_sort(unnamed_buffers_, order);
      std::vector<DeliveryMismatch> merged;
      merged.reserve(unnamed_buffers_.size() + report_.mismatches.size());
      std::ranges::merge(unnamed_buffers_, report_.mismatches, std::back_inserter(merged), order);
      report_.mismatches = std::move(merged);
    }
    return std::move(report_);
  }

 private:
  const SendingTransfers& sending() {
    if (!sending_)
      sending_.emplace(transfers_, tile_count_);
    return *sending_;
  }

  void report_missing_buffer(std::size_t t, std::size_t r) {
    const IntendedTransfer& transfer = transfers_[t];
    const std::uint32_t bytes = word_bytes(transfer);
    const std::uint32_t base = receive_address(transfer, r).value_or(0);
    for (std::uint32_t offset = 0; offset < transfer.words * bytes; offset += WORD_BYTES) {
      unnamed_buffers_.push_back(
          {MismatchKind::Missing, t, transfer.receivers[r], std::nullopt, base + offset,
           WordSource{transfer.source, transfer.send_byte_address + offset}, std::nullopt});
    }
  }

  // Tile memory whose 4-byte words all come from one tile, each from the source address at a
  // fixed distance from its own: the words start, start + 4, ... below end.
  struct Stretch {
    std::uint16_t source_tile;
    std::int64_t distance;    // source byte address - byte address
    std::uint32_t alignment;  // start % 4: stretches of one tile and distance share words
                              // only when they share it
    std::uint64_t start;
    std::uint64_t end;
    friend bool operator==(const Stretch&, const Stretch&) = default;
    friend auto operator<=>(const Stretch&, const Stretch&) = default;
  };

  // The stretches in address order with the neighbours that continue each other joined (one
  // source tile and distance, one starting where the other ends); empty when two overlap. Equal
  // results on both sides settle the common tile whose every buffer was written once, in place.
  static std::optional<std::vector<Stretch>> in_address_order(
      const std::vector<Stretch>& stretches) {
    const auto by_start = [](const Stretch& left, const Stretch& right) {
      return left.start < right.start;
    };
    std::vector<Stretch> sorted;
    const std::vector<Stretch>* ordered = &stretches;
    if (!std::ranges::is_sorted(stretches, by_start)) {
      sorted = stretches;
      std::ranges::sort(sorted, by_start);
      ordered = &sorted;
    }
    std::vector<Stretch> joined;
    for (const Stretch& stretch : *ordered) {
      if (!joined.empty() && stretch.start < joined.back().end)
        return std::nullopt;
      if (!joined.empty() && stretch.start == joined.back().end &&
          stretch.source_tile == joined.back().source_tile &&
          stretch.distance == joined.back().distance) {
        joined.back().end = stretch.end;
      } else {
        joined.push_back(stretch);
      }
    }
    return joined;
  }

  // The (word address, source word) pairs the stretches cover, as the fewest stretches: sorted,
  // with those of one source tile, distance and alignment that overlap or touch joined.
  static std::vector<Stretch> word_set(std::vector<Stretch> stretches) {
    std::ranges::sort(stretches);
    std::vector<Stretch> joined;
    for (const Stretch& stretch : stretches) {
      if (stretch.start == stretch.end)
        continue;
      Stretch* last = joined.empty() ? nullptr : &joined.back();
      if (last && last->source_tile == stretch.source_tile && last->distance == stretch.distance &&
          last->alignment == stretch.alignment && stretch.start <= last->end) {
        last->end = std::max(last->end, stretch.end);
      } else {
        joined.push_back(stretch);
      }
    }
    return joined;
  }

  // Settles a tile without looking at single words when nothing went wrong there: then every
  // word written is one some receive meant at its address, and every word meant was written at
  // some time, so the pairs (address, source word) written and meant are the same set. The
  // converse holds too (an unmeant write is stray or named by a slot; a slot whose word never
  // came is wrong or missing), so the two sets, compared stretch by stretch, decide whether the
  // tile has any mismatch. The stretches in address order are compared first, which settles
  // every tile whose buffers were each written once without sorting by source. Buffers whose
  // last word would lie beyond the 32-bit addresses go to the word-by-word check.
  bool delivered_as_meant(std::uint16_t tile, std::span<const Receive> receives) {
    constexpr std::uint64_t ADDRESSES = std::uint64_t{1} << 32;
    std::vector<Stretch> written;
    for (const WriteRun& run : simulation_.tiles[tile].write_runs) {
      written.push_back(
          {run.source_tile, std::int64_t{run.source_byte_address} - std::int64_t{run.byte_address},
           run.byte_address % WORD_BYTES, run.byte_address,
           std::uint64_t{run.byte_address} + std::uint64_t{run.words} * run.word_bytes});
    }
    std::vector<Stretch> meant;
    for (const Receive& receive : receives) {
      const IntendedTransfer& transfer = transfers_[receive.transfer];
      const std::uint32_t base = *receive_address(transfer, receive.receiver);
      const std::uint64_t end =
          std::uint64_t{base} + std::uint64_t{transfer.words} * word_bytes(transfer);
      if (end > ADDRESSES)
        return false;
      meant.push_back({transfer.source,
                       std::int64_t{transfer.send_byte_address} - std::int64_t{base},
                       base % WORD_BYTES, base, end});
    }
    const auto written_in_order = in_address_order(written);
    const auto meant_in_order = in_address_order(meant);
    if (!(written_in_order && meant_in_order && *written_in_order == *meant_in_order) &&
        word_set(std::move(written)) != word_set(std::move(meant)))
      return false;
    for (const Receive& receive : receives)
      report_.transfers[receive.transfer].words_delivered += transfers_[receive.transfer].words;
    return true;
  }

  void check_tile(std::uint16_t tile, std::span<const Receive> receives) {
    if (delivered_as_meant(tile, receives))
      return;
    std::vector<MemoryWrite> writes = simulation_.tiles[tile].writes();
    // Slots in the order of their receives and words, so that a word's parts stay together.
    std::vector<Slot> slots;
    std::vector<std::pair<std::size_t, std::size_t>> receive_slots;  // [first, end) per receive
    for (const Receive& receive : receives) {
      const IntendedTransfer& transfer = transfers_[receive.transfer];
      const std::uint32_t base = *receive_address(transfer, receive.receiver);
      const std::size_t first = slots.size();
      for (std::uint32_t offset = 0; offset < transfer.words * word_bytes(transfer);
           offset += WORD_BYTES) {
        slots.push_back({base + offset,
                         WordSource{transfer.source, transfer.send_byte_address + offset},
                         receive.transfer});
      }
      receive_slots.emplace_back(first, slots.size());
    }
    // Slot indices by address, then index: sorted as (address << 32 | index) keys, which needs
    // fewer than 2^32 slots (a tile's buffers would hold 16 GiB of meant words otherwise).
    assert(slots.size() < (std::size_t{1} << 32) && "more slots than a sort key holds");
    std::vector<std::uint64_t> slot_keys(slots.size());
    for (std::size_t i = 0; i < slots.size(); ++i)
      slot_keys[i] = std::uint64_t{slots[i].byte_address} << 32 | i;
    // Buffers usually follow each other in address order: skip the sorts when they do.
    if (!std::ranges::is_sorted(slot_keys))
      std::ranges::sort(slot_keys);
    std::vector<std::size_t> by_address(slots.size());
    for (std::size_t i = 0; i < slots.size(); ++i)
      by_address[i] = static_cast<std::size_t>(slot_keys[i] & 0xffffffffu);
    const auto write_order = [](const MemoryWrite& left, const MemoryWrite& right) {
      return std::pair(left.byte_address, left.cycle) < std::pair(right.byte_address, right.cycle);
    };
    if (!std::ranges::is_sorted(writes, write_order))
      std::ranges::stable_sort(writes, write_order);  // one cycle at one address keeps its order

    std::vector<bool> delivered(slots.size(), false);
    std::size_t s = 0;
    std::size_t w = 0;
    while (s < by_address.size() || w < writes.size()) {
      const std::uint32_t address = std::min(
          s < by_address.size() ? slots[by_address[s]].byte_address
                                : std::numeric_limits<std::uint32_t>::max(),
          w < writes.size() ? writes[w].byte_address : std::numeric_limits<std::uint32_t>::max());
      std::size_t s_end = s;
      while (s_end < by_address.size() && slots[by_address[s_end]].byte_address == address)
        ++s_end;
      std::size_t w_end = w;
      while (w_end < writes.size() && writes[w_end].byte_address == address)
        ++w_end;
      const std::size_t first_mismatch = report_.mismatches.size();
      check_address(tile, address, std::span(by_address).subspan(s, s_end - s),
                    std::span(writes).subspan(w, w_end - w), slots, delivered);
      std::stable_sort(report_.mismatches.begin() + static_cast<std::ptrdiff_t>(first_mismatch),
                       report_.mismatches.end(),
                       [](const DeliveryMismatch& left, const DeliveryMismatch& right) {
                         return left.cycle < right.cycle;
                       });
      s = s_end;
      w = w_end;
    }

    for (std::size_t i = 0; i < receives.size(); ++i) {
      const IntendedTransfer& transfer = transfers_[receives[i].transfer];
      const std::size_t parts = word_bytes(transfer) / WORD_BYTES;
      const auto [first, end] = receive_slots[i];
      for (std::size_t word = first; word < end; word += parts) {
        if (std::all_of(delivered.begin() + static_cast<std::ptrdiff_t>(word),
                        delivered.begin() + static_cast<std::ptrdiff_t>(word + parts),
                        [](bool part) { return part; }))
          ++report_.transfers[receives[i].transfer].words_delivered;
      }
    }
  }

  // One address: the slots meant there (indices into `slots`) and the writes it saw, in cycle
  // order. A slot is delivered when its source word arrived and every later write carried a word
  // some slot meant here; otherwise it is wrong (never arrived: the last write names it), missing
  // (nothing written) or overwritten (the first unmeant write after its arrival names it). Every
  // unmeant write that no slot names is stray. Costs O((slots + writes) log slots): the distinct
  // meant sources are sorted once, every write looked up among them once.
  void check_address(std::uint16_t tile, std::uint32_t address,
                     std::span<const std::size_t> slot_indices, std::span<const MemoryWrite> writes,
                     const std::vector<Slot>& slots, std::vector<bool>& delivered) {
    const auto source_of = [](const MemoryWrite& write) {
      return WordSource{write.source_tile, write.source_byte_address};
    };
    // The common case: one word meant here, and only it was written.
    if (slot_indices.size() == 1 && writes.size() == 1 &&
        source_of(writes.front()) == slots[slot_indices.front()].expected) {
      delivered[slot_indices.front()] = true;
      return;
    }
    if (slot_indices.empty()) {
      for (const MemoryWrite& write : writes) {
        report_.mismatches.push_back({MismatchKind::Stray, sending().find(source_of(write)), tile,
                                      write.cycle, address, std::nullopt, source_of(write)});
      }
      return;
    }
    const auto key = [](const WordSource& source) {
      return std::uint64_t{source.tile} << 32 | source.byte_address;
    };
    std::vector<std::uint64_t>& meant = scratch_.meant;
    meant.clear();
    for (const std::size_t i : slot_indices)
      meant.push_back(key(slots[i].expected));
    std::ranges::sort(meant);
    const auto [first_duplicate, last] = std::ranges::unique(meant);
    meant.erase(first_duplicate, last);
    const auto meant_index = [&](const WordSource& source) -> std::optional<std::size_t> {
      const auto found = std::ranges::lower_bound(meant, key(source));
      if (found == meant.end() || *found != key(source))
        return std::nullopt;
      return static_cast<std::size_t>(found - meant.begin());
    };

    constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();
    // Per meant source, the first write that carried it; per write, whether a slot meant it and
    // the first unmeant write from it on.
    std::vector<std::size_t>& arrival = scratch_.arrival;
    arrival.assign(meant.size(), NONE);
    std::vector<bool>& is_meant = scratch_.is_meant;
    is_meant.assign(writes.size(), false);
    for (std::size_t w = 0; w < writes.size(); ++w) {
      if (const auto index = meant_index(source_of(writes[w]))) {
        is_meant[w] = true;
        arrival[*index] = std::min(arrival[*index], w);
      }
    }
    std::vector<std::size_t>& unmeant_from = scratch_.unmeant_from;
    unmeant_from.assign(writes.size() + 1, NONE);
    for (std::size_t w = writes.size(); w-- > 0;)
      unmeant_from[w] = is_meant[w] ? unmeant_from[w + 1] : w;

    // Unmeant writes that a wrong or overwritten slot names; every other one is stray, even
    // when a meant word replaces it later (it held the buffer with a word no transfer sent
    // there).
    std::vector<bool>& named = scratch_.named;
    named.assign(writes.size(), false);
    for (const std::size_t i : slot_indices) {
      const Slot& slot = slots[i];
      const std::size_t arrived = arrival[*meant_index(slot.expected)];
      if (arrived == NONE) {
        if (writes.empty()) {
          report_.mismatches.push_back({MismatchKind::Missing, slot.transfer, tile, std::nullopt,
                                        address, slot.expected, std::nullopt});
        } else {
          report_.mismatches.push_back({MismatchKind::Wrong, slot.transfer, tile,
                                        writes.back().cycle, address, slot.expected,
                                        source_of(writes.back())});
          named.back() = true;
        }
        continue;
      }
      const std::size_t intruder = unmeant_from[arrived + 1];
      if (intruder != NONE) {
        report_.mismatches.push_back({MismatchKind::Overwritten, slot.transfer, tile,
                                      writes[intruder].cycle, address, slot.expected,
                                      source_of(writes[intruder])});
        named[intruder] = true;
        continue;
      }
      delivered[i] = true;
    }
    for (std::size_t w = 0; w < writes.size(); ++w) {
      if (!named[w] && !is_meant[w]) {
        report_.mismatches.push_back({MismatchKind::Stray, sending().find(source_of(writes[w])),
                                      tile, writes[w].cycle, address, std::nullopt,
                                      source_of(writes[w])});
      }
    }
  }

  // Buffers of check_address, kept from one address to the next.
  struct AddressScratch {
    std::vector<std::uint64_t> meant;
    std::vector<std::size_t> arrival;
    std::vector<bool> is_meant;
    std::vector<std::size_t> unmeant_from;
    std::vector<bool> named;
  };

  const Simulation& simulation_;
  std::span<const IntendedTransfer> transfers_;
  std::size_t tile_count_;
  std::optional<SendingTransfers> sending_;  // built for the first stray word
  AddressScratch scratch_;
  // Missing words of receives whose tile or buffer the transfer does not name.
  std::vector<DeliveryMismatch> unnamed_buffers_;
  DeliveryReport report_;
};

}  // namespace

// Summed from the transfers on each call, so the totals cannot drift from the per-transfer counts.
std::uint64_t DeliveryReport::words_checked() const {
  std::uint64_t total = 0;
  for (const TransferDelivery& transfer : transfers)
    total += transfer.words_checked;
  return total;
}

std::uint64_t DeliveryReport::words_delivered() const {
  std::uint64_t total = 0;
  for (const TransferDelivery& transfer : transfers)
    total += transfer.words_delivered;
  return total;
}

DeliveryReport verify_delivery(const Simulation& simulation,
                               std::span<const IntendedTransfer> transfers) {
  return DeliveryCheck(simulation, transfers).run();
}

}  // namespace ondrix_exchange::simulation
