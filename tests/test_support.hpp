// Shared fixtures of the unit tests: readable failure output for results and rows, and the
// reference rows that the timing, schedule and phase tests build on.
#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <optional>
#include <ostream>

#include "ondrix/exchange/error.hpp"
#include "ondrix/exchange/plan.hpp"
#include "ondrix/exchange/words.hpp"

namespace ondrix_exchange {

// Failed assertions on results show the value or the error (found by argument-dependent lookup).
template <class T>
void PrintTo(const std::expected<T, ExchangeError>& result, std::ostream* out) {
  if (result) {
    *out << "Ok(";
    if constexpr (requires { *out << *result; })
      *out << *result;
    *out << ')';
  } else {
    *out << "Err(" << result.error() << ')';
  }
}

namespace test_support {

// The error of a result, or nothing for a value: compares results by their error alone.
template <class T>
std::optional<ExchangeError> error_of(const std::expected<T, ExchangeError>& result) {
  if (result)
    return std::nullopt;
  return result.error();
}

// A row that prints in hex when an assertion fails.
struct HexRow {
  Row words;
  friend bool operator==(const HexRow&, const HexRow&) = default;
  friend void PrintTo(const HexRow& row, std::ostream* out) { print_row(*out, row.words); }
};

// S: a 23-cycle delay, then a three-word send: payload [23, 26), horizon 26.
inline constexpr Row REFERENCE_SENDER_ROW = {
    ENTRY_SYNC_INSTRUCTION, 0x40a00016, 0x78400003, RETURN_INSTRUCTION, 0, 0, 0, 0, 0};
// O: source at 1, teardown at 4, pointer 0x50000 at 53, horizon 53.
inline constexpr Row REFERENCE_RECEIVER_ROW = {
    ENTRY_SYNC_INSTRUCTION, 0x64000000, 0x64008640, 0x61814000, RETURN_INSTRUCTION, 0, 0, 0, 0};
// Source and pointer carried by one SENDPICP pair at cycle 1, teardown at 7.
inline constexpr Row CONTROL_PAIR_ROW = {
    ENTRY_SYNC_INSTRUCTION, 0xf0600801, 0x00154000, 0x64008640, RETURN_INSTRUCTION, 0, 0, 0, 0};

}  // namespace test_support
}  // namespace ondrix_exchange
