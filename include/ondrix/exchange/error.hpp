// ExchangeError: the one error type of the exchange library.
//
// Every fallible operation returns std::expected<T, ExchangeError>; nothing throws across the
// library boundary. Payloads are small and allocation-free: Schedule carries a view of a string
// literal naming the violated rule.
#pragma once

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>

namespace ondrix_exchange {

enum class ErrorKind : std::uint8_t {
  Tile,             // a tile number outside the topology or the phase builder
  DuplicateTile,    // a sender equal to its receiver, or a tile named twice
  Count,            // a word count outside its allowed range
  ReceiverSet,      // an empty, repeating or otherwise malformed receiver list
  Schedule,         // every other violated rule, named by a fixed text
  PlanOffsetRange,  // a row with too few free words to take an offset
  Address,          // a misaligned, out-of-range or unplaceable address
  HostPacket,       // a host packet, plan or program argument the formats cannot carry
};

class ExchangeError {
 public:
  [[nodiscard]] static constexpr ExchangeError tile(std::uint16_t tile) {
    ExchangeError e(ErrorKind::Tile);
    e.value_ = tile;
    return e;
  }
  [[nodiscard]] static constexpr ExchangeError duplicate_tile() {
    return ExchangeError(ErrorKind::DuplicateTile);
  }
  [[nodiscard]] static constexpr ExchangeError count(std::uint32_t count) {
    ExchangeError e(ErrorKind::Count);
    e.value_ = count;
    return e;
  }
  [[nodiscard]] static constexpr ExchangeError receiver_set() {
    return ExchangeError(ErrorKind::ReceiverSet);
  }
  // `message` must outlive every copy of the error: pass a string literal.
  [[nodiscard]] static constexpr ExchangeError schedule(std::string_view message) {
    ExchangeError e(ErrorKind::Schedule);
    e.message_ = message;
    return e;
  }
  [[nodiscard]] static constexpr ExchangeError plan_offset_range(std::uint32_t cycles,
                                                                 std::uint32_t maximum) {
    ExchangeError e(ErrorKind::PlanOffsetRange);
    e.value_ = cycles;
    e.maximum_ = maximum;
    return e;
  }
  [[nodiscard]] static constexpr ExchangeError address(std::uint32_t byte_address) {
    ExchangeError e(ErrorKind::Address);
    e.value_ = byte_address;
    return e;
  }
  [[nodiscard]] static constexpr ExchangeError host_packet() {
    return ExchangeError(ErrorKind::HostPacket);
  }

  [[nodiscard]] constexpr ErrorKind kind() const { return kind_; }
  // Tile: the tile number. Count: the count. PlanOffsetRange: the cycles. Address: the address.
  [[nodiscard]] constexpr std::uint32_t value() const { return value_; }
  // PlanOffsetRange: the largest offset the row could take.
  [[nodiscard]] constexpr std::uint32_t maximum() const { return maximum_; }
  // Schedule: the fixed text naming the rule; empty for every other kind.
  [[nodiscard]] constexpr std::string_view message() const { return message_; }

  // Equal when kind and payload are equal (Schedule texts compare by content).
  friend constexpr bool operator==(const ExchangeError&, const ExchangeError&) = default;

 private:
  constexpr explicit ExchangeError(ErrorKind kind) : kind_(kind) {}

  ErrorKind kind_;
  std::uint32_t value_ = 0;
  std::uint32_t maximum_ = 0;
  std::string_view message_;
};

// The printable form names the variant and shows its payload, e.g. `Tile(1472)`,
// `Schedule("sender delay")`, `PlanOffsetRange { cycles: 9, maximum: 4 }`.
[[nodiscard]] std::string to_string(const ExchangeError& error);
std::ostream& operator<<(std::ostream& out, const ExchangeError& error);
std::string_view to_string(ErrorKind kind);

// Shorthand for returning an error from a function that yields std::expected.
[[nodiscard]] constexpr std::unexpected<ExchangeError> fail(ExchangeError error) {
  return std::unexpected<ExchangeError>(error);
}
[[nodiscard]] constexpr std::unexpected<ExchangeError> schedule_error(std::string_view message) {
  return std::unexpected<ExchangeError>(ExchangeError::schedule(message));
}

}  // namespace ondrix_exchange
