// Topology: the logical-to-physical map of a card, with the tile lookups and the planners.
//
// Callers name tiles by logical number; the instruction words name physical tiles. The
// planners (point-to-point, multicast, paired multicast) are methods of this type and build
// the rows of one transfer from the map and the route timing.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "ondrix/exchange/error.hpp"
#include "ondrix/exchange/multicast.hpp"
#include "ondrix/exchange/paired_multicast.hpp"
#include "ondrix/exchange/plan.hpp"

namespace ondrix_exchange {

[[nodiscard]] std::uint16_t d440_logical_to_physical(std::uint16_t logical);

class Topology {
 public:
  [[nodiscard]] static Topology d440();
  // A topology over any map; the map's consistency is the caller's business here (the
  // checked constructor lives in ondrix_target::topology).
  explicit Topology(std::vector<std::uint16_t> logical_to_physical)
      : logical_to_physical_(std::move(logical_to_physical)) {}

  [[nodiscard]] std::uint32_t tile_count() const {
    return static_cast<std::uint32_t>(logical_to_physical_.size());
  }
  [[nodiscard]] std::span<const std::uint16_t> logical_to_physical() const {
    return logical_to_physical_;
  }
  // Tile(logical) when `logical` is not below the tile count.
  [[nodiscard]] std::expected<std::uint16_t, ExchangeError> physical(std::uint16_t logical) const;
  // The logical tile that shares this tile's pair (differs in the lane bit).
  [[nodiscard]] std::expected<std::uint16_t, ExchangeError> paired_logical(
      std::uint16_t logical) const;

  // --- planners (plan.hpp, multicast.hpp, paired_multicast.hpp hold their result types) ---
  // Point-to-point plan of 1..=4148 words. Checks in order: Count, DuplicateTile (sender equals
  // receiver), Tile (sender looked up first, then receiver), "point source tile" (the sender's
  // number is the neutral mux value), "sender delay".
  [[nodiscard]] std::expected<Plan, ExchangeError> point_to_point(std::uint16_t sender_logical,
                                                                  std::uint16_t receiver_logical,
                                                                  std::uint32_t count) const;
  // Multicast plan of 1..=4148 words started `schedule_offset` cycles after its natural start.
  // Checks in order: Count, Tile (sender), ReceiverSet (scanned in list order), "multicast start
  // cycle", "multicast source tile" (the sender's number does not fit a receiver's mux field or
  // is the neutral mux value), "multicast receive cycle".
  [[nodiscard]] std::expected<MulticastPlan, ExchangeError> multicast(
      std::uint16_t sender_logical, std::span<const std::uint16_t> receiver_logical,
      std::uint32_t count, std::uint32_t schedule_offset) const;
  // Paired 64-bit multicast of 64..=4148 words to whole receiving pairs (paired_multicast.hpp).
  // Checks in order: Count (also below 64), ReceiverSet (empty, odd, repeated, holding the
  // sender), Tile (the sender's partner lookup), ReceiverSet (holding the sender's partner, an
  // incomplete pair), then the multicast and receiver-row errors.
  [[nodiscard]] std::expected<MulticastPlan, ExchangeError> paired_multicast(
      std::uint16_t sender_logical, std::span<const std::uint16_t> receiver_logical,
      std::uint32_t count) const;
  // One paired receiver row for the given smallest paired time to mux of its transfer.
  [[nodiscard]] std::expected<Row, ExchangeError> paired_receiver_row(
      std::uint16_t sender_logical, std::uint16_t receiver_logical, std::uint32_t count,
      std::int32_t minimum_double_mux) const;
  // True when the data reaches this receiver before its pair partner: only it switches the mux.
  [[nodiscard]] std::expected<bool, ExchangeError> paired_receiver_is_early(
      std::uint16_t receiver_logical, std::uint16_t sender_logical) const;

 private:
  std::vector<std::uint16_t> logical_to_physical_;
};

}  // namespace ondrix_exchange
