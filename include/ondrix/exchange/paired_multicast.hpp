// Paired multicast: 64-bit transfers from one sender to whole receiving tile pairs.
//
// The sender sends with bit 2 of its send control set; both tiles of every receiving pair open
// and close the paired 64-bit format window and set their pointer, while only the early receiver
// of the pair (the lane the data reaches first) selects the sender on its mux and tears it down.
// The planners are methods of Topology (topology.hpp); this header holds their constants.
//
//   Receiver timeline (cycles from the row's entry word):
//     source_event            early receiver: PairedSource (sender lane)
//     source_event + count    early receiver: PairedNeutral (teardown)
//     format_start            Format start, value = route direction (1 or 2)
//     format_start + 2        Pointer
//     format_start + count    Format end
//   with source_event = paired time to mux + max(1 - minimum_double_mux, 0) and
//   format_start = source_event + 51 + 2 * (receiver row).
#pragma once

#include <cstdint>

namespace ondrix_exchange {

// Paired transfers carry at least one full 64-word send block.
inline constexpr std::uint32_t MINIMUM_PAIRED_COUNT = 64;
// Bit 2 of the send control marks a 64-bit send whose addresses count 8-byte units.
inline constexpr std::uint8_t PAIRED_SEND_CONTROL_BIT = 4;
// Send control of a paired send to more than one receiving pair: both directions, 64-bit.
inline constexpr std::uint8_t PAIRED_BROADCAST_SEND_CONTROL = 7;
// Cycles from a paired receive's last control to the end of its row.
inline constexpr std::uint32_t PAIRED_RECEIVE_TAIL_CYCLES = 7;

}  // namespace ondrix_exchange
