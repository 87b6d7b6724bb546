// Small private helpers of the debug printers of every library (exchange, scheduling,
// simulation): the bracketed list form and the hexadecimal form of a byte address.
//
// Header-only and standard library only, so that the simulator may include it beside the
// decoder (its include closure check allows this one private header).
#pragma once

#include <cstdint>
#include <ios>
#include <ostream>

namespace ondrix_exchange::detail {

// Writes "[a, b, c]" with each element's own stream form.
template <class Sequence>
void print_sequence(std::ostream& out, const Sequence& sequence) {
  out << '[';
  bool first = true;
  for (const auto& element : sequence) {
    out << (first ? "" : ", ") << element;
    first = false;
  }
  out << ']';
}

// A byte address in the form the libraries print them: 0x50000.
struct Hex {
  std::uint32_t value;
};
[[nodiscard]] inline Hex hex(std::uint32_t value) {
  return {value};
}
inline std::ostream& operator<<(std::ostream& out, Hex value) {
  const std::ios_base::fmtflags flags = out.flags();
  out << "0x" << std::hex << value.value;
  out.flags(flags);
  return out;
}

}  // namespace ondrix_exchange::detail
