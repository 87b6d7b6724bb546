#include "plan_shape.hpp"

#include <algorithm>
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

namespace {

std::int32_t after(std::uint32_t cycles, std::int64_t start) {
  return static_cast<std::int32_t>(std::int64_t{cycles} - start);
}

}  // namespace

std::expected<PlanShape, ExchangeError> plan_shape(const MulticastPlan& plan, std::uint32_t words) {
  const auto sender = sender_row_timing(plan.sender, 0);
  if (!sender)
    return fail(sender.error());
  PlanShape shape;
  shape.send_start = sender->start_cycles;
  const auto start = std::int64_t{shape.send_start};
  shape.sender = {after(sender->end_cycles, start), after(sender->horizon_cycles, start)};
  shape.receivers.reserve(plan.receivers.size());
  shape.ends.reserve(plan.receivers.size());
  for (const Row& row : plan.receivers) {
    const auto at_zero = receiver_at_zero(row, words);
    if (!at_zero)
      return fail(at_zero.error());
    const ReceiveRowTiming& base = at_zero->base;
    const std::optional<std::uint32_t> source =
        base.mode == ReceiveMode::Paired64 && base.source_cycles && base.format_start_cycles
            ? std::min(*base.source_cycles, *base.format_start_cycles)
            : (base.source_cycles ? base.source_cycles : base.format_start_cycles);
    if (!source || !base.pointer_cycles)
      return schedule_error("receive pointer event");
    shape.receivers.push_back(
        {static_cast<std::int32_t>(start - std::int64_t{*source}),
         static_cast<std::int32_t>(start - std::int64_t{*base.pointer_cycles})});
    // A window the builder cannot make refuses the piece at any offset; its prediction is
    // then never read back, so any figure serves.
    const auto& window = at_zero->window;
    shape.ends.push_back(window ? ReceiverEnds{after(window->source_end, start),
                                               after(window->payload_end, start),
                                               after(window->horizon, start)}
                                : ReceiverEnds{});
  }
  return shape;
}

}  // namespace ondrix_exchange::scheduling::detail
