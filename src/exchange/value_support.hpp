// Small private helpers shared by the library's sources: checked cycle arithmetic, and the
// debug printers' list and address forms (print_support.hpp).
#pragma once

#include <cstdint>
#include <limits>
#include <optional>

#include "print_support.hpp"

namespace ondrix_exchange::detail {

// `left` + `right`, or empty when the sum leaves 32 bits.
[[nodiscard]] inline std::optional<std::uint32_t> checked_add(std::uint32_t left,
                                                              std::uint32_t right) {
  if (left > std::numeric_limits<std::uint32_t>::max() - right)
    return std::nullopt;
  return left + right;
}

}  // namespace ondrix_exchange::detail
