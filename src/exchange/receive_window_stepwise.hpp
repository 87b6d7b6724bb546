// The receive window placed step by step: the base timing moved to the offset, then its
// intervals measured, then the horizon.
//
// Private to src/exchange/ and its tests. scheduled_receive_window (receive_window.hpp) takes
// this path near the end of the cycle range, where a step can leave 32 bits and the first step
// that does names the error; elsewhere it moves the base's window instead, with the same result,
// which the tests check against this form.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "ondrix/exchange/error.hpp"
#include "ondrix/exchange/receive_window.hpp"
#include "ondrix/exchange/row_timing.hpp"

namespace ondrix_exchange::detail {

// scheduled_receive_window's result and errors, in its order, computed step by step.
[[nodiscard]] std::expected<ScheduledReceiverWindow, ExchangeError>
scheduled_receive_window_stepwise(const ReceiveRowTiming& base, std::uint32_t schedule_offset,
                                  std::uint32_t received_words,
                                  const std::optional<ReceiveStream>& previous);

}  // namespace ondrix_exchange::detail
