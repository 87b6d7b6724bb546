// A plan's rows at offset 0, on tiles with nothing placed before them: the one place that
// reads them for the scheduler's models (the greedy's keys and predictions, the lower bound, the
// conflict-free classes' timing model). What it reads is what the builder's transfer_timing_at
// at offset 0 reads on a builder with nothing placed.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "ondrix/exchange/error.hpp"
#include "ondrix/exchange/multicast.hpp"
#include "ondrix/exchange/receive_window.hpp"
#include "ondrix/exchange/row_timing.hpp"

namespace ondrix_exchange::scheduling::detail {

// A receiver row at offset 0 on a tile with no receive before it: its base timing and its
// window for the words received, or the window's error (a window the builder cannot make
// refuses the row at every offset).
struct ReceiverAtZero {
  ReceiveRowTiming base;
  std::expected<ScheduledReceiverWindow, ExchangeError> window;
};

// Errors: the row timing's.
[[nodiscard]] std::expected<ReceiverAtZero, ExchangeError> receiver_at_zero(const Row& row,
                                                                            std::uint32_t words);

// A plan at offset 0 on tiles with nothing placed before it: its sender row's timing and each
// receiver row at offset 0.
struct PlanAtZero {
  SenderRowTiming sender;
  std::vector<ReceiverAtZero> receivers;  // in row order
};

// `plan` carrying `words` at offset 0. Errors: the sender row timing's, then the receiver row
// timings' in row order; a window's error stays with its receiver.
[[nodiscard]] std::expected<PlanAtZero, ExchangeError> plan_at_zero(const MulticastPlan& plan,
                                                                    std::uint32_t words);

// How far a plan's sender payload start at offset 0 lies after one receiver row's source and
// payload starts at offset 0 (negative when before).
struct ReceiverShift {
  std::int32_t source = 0;
  std::int32_t payload = 0;
};

// Where a piece's rows end, as far after its sender's payload start: the sender row's payload
// and horizon, and per receiver row the source and payload intervals and the horizon. A
// multicast's rows are its receivers' single rows moved to its sender's payload start, so the
// single rows' figures predict it; the builder's search may still place it later.
struct SenderEnds {
  std::int32_t payload_end = 0;
  std::int32_t horizon = 0;
};
struct ReceiverEnds {
  std::int32_t source_end = 0;
  std::int32_t payload_end = 0;
  std::int32_t horizon = 0;
};

// A plan's figures at offset 0: its sender's payload start and, as far after it, where its rows
// end, with each receiver row's shift.
struct PlanShape {
  std::uint32_t send_start = 0;
  SenderEnds sender;
  std::vector<ReceiverShift> receivers;  // in row order
  std::vector<ReceiverEnds> ends;        // in row order
};

// The shape of `plan` carrying `words`. Errors: plan_at_zero's, then receive_source_start's and
// Schedule("receive pointer event") for a receiver row without a pointer event.
[[nodiscard]] std::expected<PlanShape, ExchangeError> plan_shape(const MulticastPlan& plan,
                                                                 std::uint32_t words);

}  // namespace ondrix_exchange::scheduling::detail
