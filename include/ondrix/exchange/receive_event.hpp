// ReceiveEvent, ReceiveEventKind and ReceiveMode: the receive-control vocabulary of a tile.
//
// A receive event is one incoming control (an XPIC mux selection or a PIC pointer/format set)
// that takes effect on a given phase cycle. Row timing reads events out of rows, receive windows
// place them, emission turns them back into words and the validator compares them.
#pragma once

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace ondrix_exchange {

// The kind of one receive control. Values 0..3 are XPIC (incoming mux) controls, 4 and 5 PIC
// (incoming pointer) controls.
enum class ReceiveEventKind : std::uint8_t {
  OrdinarySource = 0,   // XPIC: select a sender's mux, paired flag clear
  OrdinaryNeutral = 1,  // XPIC: select TILE_MUX_EXCHANGE (teardown), paired flag clear
  PairedSource = 2,     // XPIC: select a sender's mux, paired flag set
  PairedNeutral = 3,    // XPIC: select TILE_MUX_EXCHANGE, paired flag set
  Pointer = 4,          // PIC: set the incoming pointer (word address)
  Format = 5,           // PIC: start (value 1 or 2) or end (value 0) of a paired format window
};

[[nodiscard]] constexpr bool is_xpic(ReceiveEventKind kind) {
  return static_cast<std::uint8_t>(kind) <=
         static_cast<std::uint8_t>(ReceiveEventKind::PairedNeutral);
}
[[nodiscard]] constexpr bool is_pic(ReceiveEventKind kind) {
  return !is_xpic(kind);
}

// The XPIC kind of a mux selection with the given paired flag (0 or 1) and 13-bit mux value.
[[nodiscard]] ReceiveEventKind xpic_event_kind(std::uint32_t paired, std::uint32_t mux);
// The kind of the control a PIC or XPIC delay word performs; empty for every other word.
[[nodiscard]] std::optional<ReceiveEventKind> delay_control_kind(std::uint32_t instruction);

std::string_view to_string(ReceiveEventKind kind);
std::ostream& operator<<(std::ostream& out, ReceiveEventKind kind);

enum class ReceiveMode : std::uint8_t {
  Ordinary = 0,  // 32-bit receive: one word per cycle, addresses count 4-byte words
  Paired64 = 1,  // 64-bit paired receive inside a format window, addresses count 8-byte units
};

std::string_view to_string(ReceiveMode mode);
std::ostream& operator<<(std::ostream& out, ReceiveMode mode);

// One receive control at the phase cycle on which it takes effect.
//
// `instruction` is a PIC or XPIC delay word that performs the control on its own; its control
// value is the low 13 bits (XPIC, paired flag in bit 13) or the low 18 bits (PIC, format flag in
// bit 18). Its advance field is rewritten when the control is emitted as a timed word.
struct ReceiveEvent {
  std::uint32_t cycles = 0;
  std::uint32_t instruction = 0;
  ReceiveEventKind kind = ReceiveEventKind::OrdinarySource;

  friend bool operator==(const ReceiveEvent&, const ReceiveEvent&) = default;
};

// Debug form: `ReceiveEvent { cycles: 11, instruction: 0x64000000, kind: OrdinarySource }`.
std::ostream& operator<<(std::ostream& out, const ReceiveEvent& event);

// The receive events of one row or one window, held inline: a row's words after its entry sync
// carry at most one control each, or two for the two words of a SENDPICP pair, so no row holds
// more than ROW_CAPACITY (a readable row holds at most five, one per role). Copies and
// moves never allocate. Reads like a vector: a contiguous range (a span views it), and it
// converts to a std::vector for callers that keep one.
class ReceiveEventList {
 public:
  static constexpr std::size_t ROW_CAPACITY = 8;

  using value_type = ReceiveEvent;
  using iterator = ReceiveEvent*;
  using const_iterator = const ReceiveEvent*;
  using size_type = std::size_t;

  constexpr ReceiveEventList() = default;
  ReceiveEventList(std::initializer_list<ReceiveEvent> events) { assign(events); }
  ReceiveEventList(std::span<const ReceiveEvent> events) { assign(events); }
  ReceiveEventList(const std::vector<ReceiveEvent>& events) { assign(events); }

  [[nodiscard]] iterator begin() { return events_.data(); }
  [[nodiscard]] iterator end() { return events_.data() + size_; }
  [[nodiscard]] const_iterator begin() const { return events_.data(); }
  [[nodiscard]] const_iterator end() const { return events_.data() + size_; }
  [[nodiscard]] ReceiveEvent* data() { return events_.data(); }
  [[nodiscard]] const ReceiveEvent* data() const { return events_.data(); }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  [[nodiscard]] ReceiveEvent& operator[](std::size_t i) { return events_[i]; }
  [[nodiscard]] const ReceiveEvent& operator[](std::size_t i) const { return events_[i]; }
  [[nodiscard]] ReceiveEvent& front() { return events_[0]; }
  [[nodiscard]] const ReceiveEvent& front() const { return events_[0]; }
  [[nodiscard]] ReceiveEvent& back() { return events_[size_ - 1]; }
  [[nodiscard]] const ReceiveEvent& back() const { return events_[size_ - 1]; }

  void push_back(const ReceiveEvent& event) {
    assert(size_ < ROW_CAPACITY && "a row holds at most one control per word");
    events_[size_++] = event;
  }
  void clear() { size_ = 0; }
  // Keeps the first `count` events.
  void truncate(std::size_t count) {
    if (count < size_)
      size_ = count;
  }

  operator std::vector<ReceiveEvent>() const { return {begin(), end()}; }

  friend bool operator==(const ReceiveEventList& left, const ReceiveEventList& right) {
    if (left.size_ != right.size_)
      return false;
    for (std::size_t i = 0; i < left.size_; ++i) {
      if (!(left.events_[i] == right.events_[i]))
        return false;
    }
    return true;
  }

 private:
  void assign(std::span<const ReceiveEvent> events) {
    assert(events.size() <= ROW_CAPACITY && "a row holds at most one control per word");
    size_ = 0;
    for (const ReceiveEvent& event : events)
      push_back(event);
  }

  std::array<ReceiveEvent, ROW_CAPACITY> events_{};
  std::size_t size_ = 0;
};

// Debug form: `[ReceiveEvent { .. }, ...]`.
std::ostream& operator<<(std::ostream& out, const ReceiveEventList& events);

}  // namespace ondrix_exchange
