/*
 * Times a plan's sender and receiver rows at offset 0, then restates those absolute cycles
 * relative to the sender's payload start. The timing pass feeds the restating pass, and the first
 * row that cannot be timed ends both with its error. A failed receive window does not: it travels
 * on as data beside its row's timing.
 */
#include "plan_shape.hpp"

#include <cstdint>
#include <optional>
#include <utility>

namespace ondrix_exchange::scheduling::detail {

std::expected<ReceiverAtZero, ExchangeError> receiver_at_zero(const Row& row, std::uint32_t words) {
  auto base = receive_row_timing(row, 0);
  if (!base)
    return fail(base.error());
  auto window = scheduled_receive_window(*base, 0, words, std::nullopt);
  return ReceiverAtZero{*std::move(base), std::move(window)};
}

std::expected<PlanAtZero, ExchangeError> plan_at_zero(const MulticastPlan& plan,
                                                      std::uint32_t words) {
  auto sender = sender_row_timing(plan.sender, 0);
  if (!sender)
    return fail(sender.error());
  PlanAtZero at_zero{*sender, {}};
  at_zero.receivers.reserve(plan.receivers.size());
  for (const Row& row : plan.receivers) {
    auto receiver = receiver_at_zero(row, words);
    if (!receiver)
      return fail(receiver.error());
    at_zero.receivers.push_back(*std::move(receiver));
  }
  return at_zero;
}

namespace {

// Subtracts in 64 bits so that a cycle before `start` comes out negative instead of wrapping: 90
// against a start of 100 gives -10. The difference must fit in 32 signed bits.
std::int32_t after(std::uint32_t cycles, std::int64_t start) {
  return static_cast<std::int32_t>(std::int64_t{cycles} - start);
}

}  // namespace

std::expected<PlanShape, ExchangeError> plan_shape(const MulticastPlan& plan, std::uint32_t words) {
  const auto at_zero = plan_at_zero(plan, words);
  if (!at_zero)
    return fail(at_zero.error());
  const SenderRowTiming& sender = at_zero->sender;
  PlanShape shape;
  shape.send_start = sender.start_cycles;
  const auto start = std::int64_t{shape.send_start};
  shape.sender = {after(sender.end_cycles, start), after(sender.horizon_cycles, start)};
  shape.receivers.reserve(plan.receivers.size());
  shape.ends.reserve(plan.receivers.size());
  for (const ReceiverAtZero& receiver : at_zero->receivers) {
    const auto source = receive_source_start(receiver.base);
    if (!source)
      return fail(source.error());
    if (!receiver.base.pointer_cycles)
      return schedule_error("receive pointer event");
    // The sign is the reverse of `after`: with the send at 100, a source start at 90 gives a shift
    // of +10.
    shape.receivers.push_back(
        {static_cast<std::int32_t>(start - std::int64_t{*source}),
         static_cast<std::int32_t>(start - std::int64_t{*receiver.base.pointer_cycles})});
    // A window the builder cannot make refuses the piece at any offset; its prediction is
    // then never read back, so any figure serves.
    const auto& window = receiver.window;
    // An entry is pushed even without a window, so `ends` and `receivers` keep the same index for
    // the same row.
    shape.ends.push_back(window ? ReceiverEnds{after(window->source_end, start),
                                               after(window->payload_end, start),
                                               after(window->horizon, start)}
                                : ReceiverEnds{});
  }
  return shape;
}

}  // namespace ondrix_exchange::scheduling::detail
