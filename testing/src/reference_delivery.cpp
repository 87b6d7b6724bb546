// The reference delivery check: every 4-byte word of every intended buffer against the writes
// the simulated memory saw at that address, one receiving tile at a time. Frozen: it is what the
// library's check must equal.
#include "ondrix_testing/reference_delivery.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

namespace ondrix_exchange::simulation::reference {
namespace {

constexpr std::uint32_t WORD_BYTES = 4;
constexpr std::uint32_t PAIRED_WORD_BYTES = 8;

// One 4-byte word a transfer means to land on a tile.
struct Slot {
  std::uint32_t byte_address = 0;
  WordSource expected;
  std::size_t transfer = 0;
};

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
  if (transfer.receive_byte_addresses.size() == 1)
    return transfer.receive_byte_addresses.front();
  if (transfer.receive_byte_addresses.size() == transfer.receivers.size())
    return transfer.receive_byte_addresses[receiver];
  return std::nullopt;
}

class DeliveryCheck {
 public:
  DeliveryCheck(const Simulation& simulation, std::span<const IntendedTransfer> transfers)
      : simulation_(simulation), transfers_(transfers) {}

  DeliveryReport run() {
    report_.transfers.resize(transfers_.size());
    sources_.resize(simulation_.tiles.size());
    std::vector<std::vector<Receive>> receives(simulation_.tiles.size());
    for (std::size_t t = 0; t < transfers_.size(); ++t) {
      const IntendedTransfer& transfer = transfers_[t];
      report_.transfers[t].words_checked =
          std::uint64_t{transfer.words} * transfer.receivers.size();
      if (transfer.source < sources_.size()) {
        sources_[transfer.source].push_back(
            {transfer.send_byte_address,
             transfer.send_byte_address + transfer.words * word_bytes(transfer), t});
      }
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
    std::ranges::stable_sort(report_.mismatches, [](const auto& left, const auto& right) {
      return std::tuple(left.tile, left.byte_address, left.cycle) <
             std::tuple(right.tile, right.byte_address, right.cycle);
    });
    return std::move(report_);
  }

 private:
  struct SourceRange {
    std::uint32_t start;
    std::uint32_t end;
    std::size_t transfer;
  };

  void report_missing_buffer(std::size_t t, std::size_t r) {
    const IntendedTransfer& transfer = transfers_[t];
    const std::uint32_t bytes = word_bytes(transfer);
    const std::uint32_t base = receive_address(transfer, r).value_or(0);
    for (std::uint32_t offset = 0; offset < transfer.words * bytes; offset += WORD_BYTES) {
      report_.mismatches.push_back(
          {MismatchKind::Missing, t, transfer.receivers[r], std::nullopt, base + offset,
           WordSource{transfer.source, transfer.send_byte_address + offset}, std::nullopt});
    }
  }

  std::optional<std::size_t> transfer_sending(const WordSource& source) const {
    if (source.tile >= sources_.size())
      return std::nullopt;
    for (const SourceRange& range : sources_[source.tile]) {
      if (range.start <= source.byte_address && source.byte_address < range.end)
        return range.transfer;
    }
    return std::nullopt;
  }

  // Stretches of tile memory whose words all come from one tile, each from the source address
  // at a fixed distance from its own: [start, end) with that tile and distance.
  struct Stretch {
    std::uint64_t start;
    std::uint64_t end;
    std::uint16_t source_tile;
    std::int64_t distance;  // source byte address - byte address
    friend bool operator==(const Stretch&, const Stretch&) = default;
  };

  // Sorts the stretches by address and joins neighbours that continue each other; empty when two
  // of them overlap.
  static std::optional<std::vector<Stretch>> normalised(std::vector<Stretch> stretches) {
    std::ranges::sort(stretches, {}, &Stretch::start);
    std::vector<Stretch> joined;
    for (const Stretch& stretch : stretches) {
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

  // The common case settled run by run: every address of the tile written once, exactly where
  // and with what the receives meant. Then every word is delivered and nothing else happened.
  bool delivered_as_meant(std::uint16_t tile, std::span<const Receive> receives) {
    std::vector<Stretch> written;
    for (const WriteRun& run : simulation_.tiles[tile].write_runs) {
      written.push_back(
          {run.byte_address,
           std::uint64_t{run.byte_address} + std::uint64_t{run.words} * run.word_bytes,
           run.source_tile,
           std::int64_t{run.source_byte_address} - std::int64_t{run.byte_address}});
    }
    std::vector<Stretch> meant;
    for (const Receive& receive : receives) {
      const IntendedTransfer& transfer = transfers_[receive.transfer];
      const std::uint32_t base = *receive_address(transfer, receive.receiver);
      meant.push_back(
          {base, std::uint64_t{base} + std::uint64_t{transfer.words} * word_bytes(transfer),
           transfer.source, std::int64_t{transfer.send_byte_address} - std::int64_t{base}});
    }
    const auto written_stretches = normalised(std::move(written));
    const auto meant_stretches = normalised(std::move(meant));
    if (!written_stretches || !meant_stretches || *written_stretches != *meant_stretches)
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
    std::vector<std::size_t> by_address(slots.size());
    std::iota(by_address.begin(), by_address.end(), std::size_t{0});
    // Buffers usually follow each other in address order: skip the sorts when they do.
    const auto slot_order = [&](std::size_t left, std::size_t right) {
      return std::pair(slots[left].byte_address, left) <
             std::pair(slots[right].byte_address, right);
    };
    if (!std::ranges::is_sorted(by_address, slot_order))
      std::ranges::sort(by_address, slot_order);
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
      check_address(tile, address, std::span(by_address).subspan(s, s_end - s),
                    std::span(writes).subspan(w, w_end - w), slots, delivered);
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
  // order.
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
        report_.mismatches.push_back({MismatchKind::Stray, transfer_sending(source_of(write)), tile,
                                      write.cycle, address, std::nullopt, source_of(write)});
      }
      return;
    }
    const auto meant_here = [&](const MemoryWrite& write) {
      return std::ranges::any_of(
          slot_indices, [&](std::size_t i) { return slots[i].expected == source_of(write); });
    };
    // Unmeant writes that a wrong or overwritten slot names; every other one is stray, even
    // when a meant word replaces it later (it held the buffer with a word no transfer sent
    // there).
    std::vector<bool> named(writes.size(), false);
    for (const std::size_t i : slot_indices) {
      const Slot& slot = slots[i];
      const auto arrival = std::ranges::find_if(
          writes, [&](const MemoryWrite& write) { return source_of(write) == slot.expected; });
      if (arrival == writes.end()) {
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
      const auto intruder = std::find_if(
          arrival + 1, writes.end(), [&](const MemoryWrite& write) { return !meant_here(write); });
      if (intruder != writes.end()) {
        report_.mismatches.push_back({MismatchKind::Overwritten, slot.transfer, tile,
                                      intruder->cycle, address, slot.expected,
                                      source_of(*intruder)});
        named[static_cast<std::size_t>(intruder - writes.begin())] = true;
        continue;
      }
      delivered[i] = true;
    }
    for (std::size_t w = 0; w < writes.size(); ++w) {
      if (!named[w] && !meant_here(writes[w])) {
        report_.mismatches.push_back({MismatchKind::Stray, transfer_sending(source_of(writes[w])),
                                      tile, writes[w].cycle, address, std::nullopt,
                                      source_of(writes[w])});
      }
    }
  }

  const Simulation& simulation_;
  std::span<const IntendedTransfer> transfers_;
  std::vector<std::vector<SourceRange>> sources_;  // per source tile
  DeliveryReport report_;
};

}  // namespace

DeliveryReport verify_delivery(const Simulation& simulation,
                               std::span<const IntendedTransfer> transfers) {
  return DeliveryCheck(simulation, transfers).run();
}

}  // namespace ondrix_exchange::simulation::reference
