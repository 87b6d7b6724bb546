// MulticastPlan: the sender row and one receiver row per receiver of a multicast transfer.
//
// `Topology::multicast` starts the send late enough that every receiver selects the sender at
// cycle 0 or later, pushed later by the caller's schedule offset; every receive cycle and the
// start cycle stay within the 12-bit XPIC advance. Receiver rows carry the source tile in their
// first XPIC delay and the default receive word address MULTICAST_RECEIVE_WORD_ADDRESS, which
// plan_offset.hpp replaces.
#pragma once

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <vector>

#include "ondrix/exchange/error.hpp"
#include "ondrix/exchange/words.hpp"

namespace ondrix_exchange {

// The word address of byte 0x50000, the receive address a multicast row starts with.
inline constexpr std::uint32_t MULTICAST_RECEIVE_WORD_ADDRESS = 0x14000;
// The latest start cycle and receive cycle a multicast row can express.
inline constexpr std::uint32_t MAX_MULTICAST_CYCLE = 4095;
// The send control of a send with several receivers: both route directions.
inline constexpr std::uint32_t BROADCAST_SEND_CONTROL = 3;

struct MulticastPlan {
  Row sender;
  // One row per receiver, in the order of the receiver list given to the planner.
  std::vector<Row> receivers;

  friend bool operator==(const MulticastPlan&, const MulticastPlan&) = default;
};

// "MulticastPlan { sender: [...], receivers: [[...], ...] }" with the rows in hex.
std::ostream& operator<<(std::ostream& out, const MulticastPlan& plan);

// Rewrites bits 2..0 of every send, send-off and sending SENDPICP first word (bits 1..0 not
// both 0) of the row with `send_control`. Fails with "send control" unless 1 <= send_control
// <= 7, and with "sender payload" when the row holds no such word; the row is then unchanged.
[[nodiscard]] std::expected<void, ExchangeError> set_sender_control(Row& row,
                                                                    std::uint8_t send_control);

}  // namespace ondrix_exchange
