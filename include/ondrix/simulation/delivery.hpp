// verify_delivery: compares a simulated phase with the transfers its caller meant.
//
// A transfer is delivered when every receiver holds exactly the source words, in order, at
// exactly its buffer. Every 4-byte word of every buffer is checked by provenance, and every word
// written anywhere that no transfer meant there is reported too. Several transfers may share a
// buffer address on one tile (a buffer reused later in the phase): a word is then delivered when
// it was written and only words that some transfer meant at that address came after it.
//
//   const DeliveryReport report = verify_delivery(*simulation, transfers);
//   EXPECT_TRUE(report.delivered()) << report;
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <vector>

#include "ondrix/exchange/transfer_request.hpp"
#include "ondrix/simulation/fabric.hpp"

namespace ondrix_exchange::simulation {

// One transfer as its caller meant it, the request it was scheduled from; tiles are logical.
// The check reads its source, receivers, words, addresses and `paired`; reserved tiles receive
// nothing, so a word written on one is stray.
using IntendedTransfer = TransferRequest;

enum class MismatchKind : std::uint8_t {
  Missing,      // nothing was ever written at a buffer word
  Wrong,        // the buffer word never held its source word, but something else
  Stray,        // a word written where no transfer meant it (also one a meant word replaced)
  Overwritten,  // the buffer word held its source word, then a word no transfer meant there
};

// The provenance of a 4-byte word.
struct WordSource {
  std::uint16_t tile = 0;
  std::uint32_t byte_address = 0;

  friend bool operator==(const WordSource&, const WordSource&) = default;
};

struct DeliveryMismatch {
  MismatchKind kind = MismatchKind::Missing;
  // The transfer whose buffer word is affected; for a stray word, the transfer whose source
  // words it came from, when one matches.
  std::optional<std::size_t> transfer;
  std::uint16_t tile = 0;
  // The cycle of the offending write; absent for a missing word.
  std::optional<std::uint32_t> cycle;
  std::uint32_t byte_address = 0;
  std::optional<WordSource> expected;  // absent for a stray word
  std::optional<WordSource> found;     // absent for a missing word

  friend bool operator==(const DeliveryMismatch&, const DeliveryMismatch&) = default;
};

// Per transfer: the receiver words it should have delivered (words × receivers) and those that
// arrived.
struct TransferDelivery {
  std::uint64_t words_checked = 0;
  std::uint64_t words_delivered = 0;

  friend bool operator==(const TransferDelivery&, const TransferDelivery&) = default;
};

struct DeliveryReport {
  // Sorted by tile, then byte address, then cycle.
  std::vector<DeliveryMismatch> mismatches;
  // One entry per transfer, in the order given.
  std::vector<TransferDelivery> transfers;

  [[nodiscard]] bool delivered() const { return mismatches.empty(); }
  [[nodiscard]] std::uint64_t words_checked() const;
  [[nodiscard]] std::uint64_t words_delivered() const;

  friend bool operator==(const DeliveryReport&, const DeliveryReport&) = default;
};

// Receivers, sources or buffers that name no tile of the simulation, or a receive address list
// of the wrong length, make every word of that transfer missing; the check never fails.
[[nodiscard]] DeliveryReport verify_delivery(const Simulation& simulation,
                                             std::span<const IntendedTransfer> transfers);

std::ostream& operator<<(std::ostream& out, MismatchKind kind);
std::ostream& operator<<(std::ostream& out, const WordSource& source);
std::ostream& operator<<(std::ostream& out, const DeliveryMismatch& mismatch);
std::ostream& operator<<(std::ostream& out, const TransferDelivery& delivery);
// The counts and the first mismatches (all of them up to a screenful).
std::ostream& operator<<(std::ostream& out, const DeliveryReport& report);

}  // namespace ondrix_exchange::simulation
