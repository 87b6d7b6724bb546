// Small private helpers of the simulator's debug printers.
#pragma once

#include <cstdint>
#include <ios>
#include <ostream>

namespace ondrix_exchange::simulation {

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

// A byte address in the form the rest of the library prints them: 0x50000.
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

}  // namespace ondrix_exchange::simulation
