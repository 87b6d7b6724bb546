// Shared assertions of the host transfer unit tests.
#pragma once

#include <gtest/gtest.h>

#include <expected>

#include "ondrix/exchange/error.hpp"

namespace ondrix_exchange::host_test {

// Succeeds when `result` holds exactly the error `expected`.
template <class T>
::testing::AssertionResult fails_with(const std::expected<T, ExchangeError>& result,
                                      const ExchangeError& expected) {
  if (result.has_value())
    return ::testing::AssertionFailure() << "got a value, not " << expected;
  if (result.error() == expected)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << result.error() << ", not " << expected;
}

inline ExchangeError host_packet() {
  return ExchangeError::host_packet();
}
inline ExchangeError send_operand() {
  return ExchangeError::schedule("send instruction operand");
}

}  // namespace ondrix_exchange::host_test
