// Small private helpers shared by the library's sources: checked cycle arithmetic and the
// bracketed list form of the debug printers.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>

namespace ondrix_exchange::detail {

// `left` + `right`, or empty when the sum leaves 32 bits.
[[nodiscard]] inline std::optional<std::uint32_t> checked_add(std::uint32_t left,
                                                              std::uint32_t right) {
  if (left > std::numeric_limits<std::uint32_t>::max() - right)
    return std::nullopt;
  return left + right;
}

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

}  // namespace ondrix_exchange::detail
