/*
 * Turns exchange control words into receive event kinds and prints events, event lists and modes.
 * A delay instruction is recognised by its opcode, after which its selector fields choose the
 * kind. The XPIC rule takes plain field values, not a word, so it also serves fields read from a
 * SENDPICP payload. The stream operators build on the to_string names.
 */
#include "ondrix/exchange/receive_event.hpp"

#include <ios>
#include <ostream>

#include "ondrix/exchange/words.hpp"

namespace ondrix_exchange {

// Any nonzero `paired` selects the paired variants. With `paired` 0 and a mux of TILE_MUX_EXCHANGE
// the result is OrdinaryNeutral; every other mux value counts as a source.
ReceiveEventKind xpic_event_kind(std::uint32_t paired, std::uint32_t mux) {
  const bool neutral = mux == TILE_MUX_EXCHANGE;
  if (paired != 0) {
    return neutral ? ReceiveEventKind::PairedNeutral : ReceiveEventKind::PairedSource;
  }
  return neutral ? ReceiveEventKind::OrdinaryNeutral : ReceiveEventKind::OrdinarySource;
}

// An empty result means that the word is no receive control, which is not an error: the row reader
// just records no event for it.
std::optional<ReceiveEventKind> delay_control_kind(std::uint32_t instruction) {
  const std::uint32_t opcode = instruction & OPCODE_MASK;
  if (opcode == DELAY_PIC_OPCODE) {
    return field::PIC_SELECTOR.read(instruction) != 0 ? ReceiveEventKind::Format
                                                      : ReceiveEventKind::Pointer;
  }
  if (opcode == DELAY_XPIC_OPCODE) {
    return xpic_event_kind(field::XPIC_SELECTOR.read(instruction),
                           field::XPIC_MUX.read(instruction));
  }
  return std::nullopt;
}

std::string_view to_string(ReceiveEventKind kind) {
  switch (kind) {
    case ReceiveEventKind::OrdinarySource:
      return "OrdinarySource";
    case ReceiveEventKind::OrdinaryNeutral:
      return "OrdinaryNeutral";
    case ReceiveEventKind::PairedSource:
      return "PairedSource";
    case ReceiveEventKind::PairedNeutral:
      return "PairedNeutral";
    case ReceiveEventKind::Pointer:
      return "Pointer";
    case ReceiveEventKind::Format:
      return "Format";
  }
  // Reached only by a value that matches none of the enumerators above, such as one made by a
  // cast.
  return "ReceiveEventKind(?)";
}

std::ostream& operator<<(std::ostream& out, ReceiveEventKind kind) {
  return out << to_string(kind);
}

std::string_view to_string(ReceiveMode mode) {
  switch (mode) {
    case ReceiveMode::Ordinary:
      return "Ordinary";
    case ReceiveMode::Paired64:
      return "Paired64";
  }
  return "ReceiveMode(?)";
}

std::ostream& operator<<(std::ostream& out, ReceiveMode mode) {
  return out << to_string(mode);
}

std::ostream& operator<<(std::ostream& out, const ReceiveEvent& event) {
  // std::hex and std::dec stay set on a stream, so the caller's flags are put back at the end.
  const auto flags = out.flags();
  out << "ReceiveEvent { cycles: " << std::dec << event.cycles << ", instruction: 0x" << std::hex
      << event.instruction << std::dec << ", kind: " << event.kind << " }";
  out.flags(flags);
  return out;
}

std::ostream& operator<<(std::ostream& out, const ReceiveEventList& events) {
  out << '[';
  for (std::size_t i = 0; i < events.size(); ++i)
    out << (i == 0 ? "" : ", ") << events[i];
  return out << ']';
}

}  // namespace ondrix_exchange
