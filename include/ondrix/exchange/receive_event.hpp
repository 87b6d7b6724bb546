// ReceiveEvent, ReceiveEventKind and ReceiveMode: the receive-control vocabulary of a tile.
//
// A receive event is one incoming control (an XPIC mux selection or a PIC pointer/format set)
// that takes effect on a given phase cycle. Row timing reads events out of rows, receive windows
// place them, emission turns them back into words and the validator compares them.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string_view>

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

}  // namespace ondrix_exchange
