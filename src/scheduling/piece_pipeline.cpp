#include "piece_pipeline.hpp"

#include <algorithm>
#include <utility>

namespace ondrix_exchange::scheduling::detail {

namespace {

// Orders kept: twice those that may be read, so that no entry in use is written.
constexpr std::size_t RING_ORDERS = 2 * (PIPELINE_LAG + 2);

// The ring sizes for `capacity`: no more than it holds, and for the receiver and reserved pools
// room for RING_ORDERS orders of the widest request and one wrap's gap.
PipelineCapacity ring_sizes(std::span<const TransferRequest> requests, PipelineCapacity capacity) {
  std::size_t most_receivers = 0;
  std::size_t most_reserved = 0;
  for (const TransferRequest& request : requests) {
    most_receivers = std::max(most_receivers, request.receivers.size());
    most_reserved = std::max(most_reserved, request.reserved.size());
  }
  return {
      std::max<std::size_t>(std::min(capacity.pieces, RING_ORDERS), 1),
      std::max<std::size_t>(std::min(capacity.receivers, (RING_ORDERS + 1) * most_receivers), 1),
      std::max<std::size_t>(std::min(capacity.reserved, (RING_ORDERS + 1) * most_reserved), 1)};
}

}  // namespace

PiecePipeline::PiecePipeline(const Topology& topology, std::span<const TransferRequest> requests,
                             PhaseDraft draft, const std::atomic<std::uint32_t>& give_up_at,
                             PipelineCapacity capacity, bool own_thread)
    : topology_(topology), requests_(requests), draft_(std::move(draft)), give_up_at_(give_up_at) {
  const PipelineCapacity rings = ring_sizes(requests, capacity);
  orders_.resize(rings.pieces);
  records_.resize(rings.pieces);
  receiver_pool_.resize(rings.receivers);
  receiver_records_.resize(rings.receivers);
  reserved_records_.resize(rings.reserved);
  // Without a thread of its own the builder runs on the calling thread: the same pieces, placed
  // as they are ordered.
  if (own_thread) {
    builder_.start([this] {
      try {
        run_builder();
      } catch (...) {
        built_.store(built_.load() | STOPPED);
        throw;
      }
    });
  }
}

PiecePipeline::~PiecePipeline() {
  if (builder_.running()) {
    cancelled_.store(true, std::memory_order_relaxed);
    ordered_.store(ordered_count_ | CLOSED);
  }
}

bool PiecePipeline::order(std::uint32_t request, std::span<const std::uint16_t> receivers,
                          std::uint32_t offset, const MulticastPlan* plan) {
  if (stopped_)
    return false;
  const std::size_t index = ordered_count_++;
  const PoolRun run = take_run(receivers_ordered_, receivers.size(), receiver_pool_.size());
  std::ranges::copy(receivers, run.in(std::span(receiver_pool_)).begin());
  orders_[index % orders_.size()] = {request, run, offset, plan};
  if (!builder_.running()) {
    stopped_ = !build(index);
    return !stopped_;
  }
  ordered_.store(ordered_count_);
  if ((built_.load() & STOPPED) != 0)
    stopped_ = true;
  return !stopped_;
}

const PieceRecord* PiecePipeline::record(std::size_t index) {
  PieceRecord* const at = &records_[index % records_.size()];
  if (!builder_.running())
    return index < ordered_count_ - (stopped_ ? 1 : 0) ? at : nullptr;
  const auto done = [index](std::uint64_t value) {
    return (value & COUNT) > index || (value & STOPPED) != 0;
  };
  std::uint64_t built = built_.load();
  if (!done(built)) {
    // The builder has every order up to ordered_count_: the chooser sleeps until it has built
    // PIPELINE_WAKE_STEP more than this one (or all), then orders that many without waiting.
    ordered_.wake();
    built = built_.wait(std::min<std::uint64_t>(index + PIPELINE_WAKE_STEP, ordered_count_), done);
  }
  if ((built & STOPPED) != 0)
    stopped_ = true;
  return (built & COUNT) > index ? at : nullptr;
}

PoolRun PiecePipeline::take_run(std::size_t& next, std::size_t count, std::size_t size) {
  std::size_t first = next % size;
  if (first + count > size) {
    next += size - first;
    first = 0;
  }
  next += count;
  return {static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(count)};
}

StrategyResult PiecePipeline::finish() {
  if (builder_.running()) {
    ordered_.store(ordered_count_ | CLOSED);
    builder_.join();
    stopped_ = (built_.load() & STOPPED) != 0;
  }
  if (refusal_)
    return std::unexpected(*refusal_);
  if (stopped_)
    return std::nullopt;
  return std::move(draft_);
}

void PiecePipeline::run_builder() {
  std::size_t next = 0;
  for (;;) {
    // Out of orders, the builder sleeps until PIPELINE_WAKE_STEP more have come, the chooser
    // waits for a record, or no more come.
    const std::uint64_t published = ordered_.wait(
        next + PIPELINE_WAKE_STEP,
        [next](std::uint64_t value) { return (value & COUNT) > next || (value & CLOSED) != 0; });

    if (cancelled_.load(std::memory_order_relaxed) || (published & COUNT) == next)
      return;
    if (!build(next)) {
      built_.store(next | STOPPED);
      return;
    }
    ++next;
    built_.store(next);
  }
}

bool PiecePipeline::build(std::size_t index) {
  const PieceOrder& order = order_at(index);
  const TransferRequest& request = requests_[order.request];
  const std::span<const std::uint16_t> receivers = receivers_of(order);
  std::optional<MulticastPlan> planned;
  const MulticastPlan* plan = order.plan;
  if (plan == nullptr) {
    auto made = plan_request_piece(topology_, request, receivers);
    if (!made) {
      refusal_ = ScheduleError{order.request, made.error()};
      return false;
    }
    planned = std::move(*made);
    plan = &*planned;
  }
  tiles_.clear();
  for (const std::uint16_t receiver : receivers)
    tiles_.push_back(request.receivers[receiver]);
  if (auto placed = draft_.place_piece(request, order.request, tiles_, *plan, order.offset);
      !placed) {
    refusal_ = ScheduleError{order.request, placed.error()};
    return false;
  }
  const auto states = draft_.builder.tile_states();
  PieceRecord& record = records_[index % records_.size()];
  record.payload_end = draft_.pieces.back().payload.end;
  record.source_event_cycles = states[request.source].event_cycles();
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    const TileProgramSchedule& tile = states[request.receivers[receivers[i]]];
    const auto& stream = tile.receive_stream();
    receiver_records_[order.receivers.first + i] = {stream ? stream->source_end_cycles : 0,
                                                    stream ? stream->pointer_end_cycles : 0,
                                                    tile.event_cycles()};
  }
  record.first_reserved =
      take_run(reserved_recorded_, request.reserved.size(), reserved_records_.size()).first;
  for (std::size_t i = 0; i < request.reserved.size(); ++i)
    reserved_records_[record.first_reserved + i] = states[request.reserved[i]].event_cycles();
  // A phase that reached the give-up cannot be shorter than the one found before.
  return draft_.least_final_length() < give_up_at_.load(std::memory_order_relaxed);
}

}  // namespace ondrix_exchange::scheduling::detail
