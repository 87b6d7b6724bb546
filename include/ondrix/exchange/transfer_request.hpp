// TransferRequest: one transfer of an exchange phase as plain data.
//
// A request names a source, its receivers, the word count, the byte address the source reads and
// the byte addresses the receivers write. It is the one value type for a transfer across the
// components: the scheduler plans and places requests (ondrix/scheduling/transfer_request.hpp),
// the delivery check compares a simulated phase with the requests its caller meant
// (ondrix/simulation/delivery.hpp, as IntendedTransfer), and the ondrix-phase tool reads its
// phase files into them. It holds data only; what it means to plan one is the scheduler's.
//
//   TransferRequest request{.source = 0, .receivers = {274, 1286}, .words = 64,
//                           .send_byte_address = 0x20000, .receive_byte_addresses = {0x50000}};
#pragma once

#include <cstdint>
#include <iosfwd>
#include <vector>

namespace ondrix_exchange {

struct TransferRequest {
  std::uint16_t source = 0;  // logical tiles, as the phase builder indexes them
  std::vector<std::uint16_t> receivers{};
  // Words each receiver receives: 4-byte words, or 8-byte words when `paired`.
  std::uint32_t words = 0;
  std::uint32_t send_byte_address = 0;
  // One address for every receiver, or one per receiver in the order of `receivers`.
  std::vector<std::uint32_t> receive_byte_addresses{};
  // A 64-bit transfer to whole tile pairs; it is always placed whole.
  bool paired = false;
  // Tiles the transfer waits for and keeps busy until its sender's horizon (the builder's
  // reserved tiles), e.g. the partner of a paired sender. They receive nothing.
  std::vector<std::uint16_t> reserved{};

  friend bool operator==(const TransferRequest&, const TransferRequest&) = default;
};

// `TransferRequest { source: 0, receivers: [274, 1286], words: 64, send_byte_address: 0x20000,
// receive_byte_addresses: [0x50000], paired: false, reserved: [] }`.
std::ostream& operator<<(std::ostream& out, const TransferRequest& request);

}  // namespace ondrix_exchange
