// Reserved tiles: what a transfer takes on each tile it reserves.
//
// A transfer may reserve tiles beside its source and receivers (a paired sender drives its
// partner's outgoing lane as well as its own, so a paired request reserves the partner). A
// reserved tile runs no row of the transfer, but its outgoing lane is taken for the sender row's
// payload interval and its program lasts at least until the sender row's horizon. The phase
// builder commits exactly this on an append (phase_builder.hpp), and the scheduler's models
// predict it from the same function. Intervals are half-open [start, end).
//
//   const ReservedTileUse use = reserved_tile_use(sender_timing);
//   if (use.lane)  // the lane is taken for [use.lane->start, use.lane->end)
//     ...;
//   // the tile's program lasts until at least use.program_end
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>

#include "ondrix/exchange/row_timing.hpp"

namespace ondrix_exchange {

// The use of one reserved tile by one transfer.
struct ReservedTileUse {
  // An interval for which the tile's outgoing lane is taken.
  struct Lane {
    std::uint32_t start = 0;
    std::uint32_t end = 0;

    friend bool operator==(const Lane&, const Lane&) = default;
  };
  std::optional<Lane> lane;       // none when the payload is empty: it drives no lane
  std::uint32_t program_end = 0;  // the tile's event cycles are at least this

  friend bool operator==(const ReservedTileUse&, const ReservedTileUse&) = default;
};

std::ostream& operator<<(std::ostream& out, const ReservedTileUse& use);

// The use of each tile reserved by a transfer whose sender row has timing `sender` at the
// transfer's offset: the lane for the payload interval [start_cycles, end_cycles), unless that
// is empty, and the program until horizon_cycles.
[[nodiscard]] ReservedTileUse reserved_tile_use(const SenderRowTiming& sender);

}  // namespace ondrix_exchange
