// Greedy placement: the piece that can start sending earliest goes next.
//
// Every request with receivers left to serve is one candidate. Evaluating a candidate searches
// (without emission) where its next piece fits in the phase as it stands and yields the piece
// and its key, the cycle at which the piece's sender would start its payload. Candidates wait in
// a heap ordered by the key of their last evaluation (ties: more words, then the lower request
// index). Keys only grow as the phase fills, so a stale key is a lower bound of the fresh one:
// the top candidate is evaluated again, and if its fresh key still comes before the next
// candidate's stale key it is placed; otherwise it goes back with its fresh key.
//
// Cutting (MulticastCut::ByEarliestStart): every receiver r alone could start at b(r), its
// single-receiver piece's key. The receivers with b(r) <= min b + words form the next piece;
// waiting for a later receiver would hold the earliest one back by more than a second send
// costs the sender. When they are all of the remaining receivers the multicast stays whole.
//
// The searches start from the offset of the candidate's previous search rather than from 0.
// That offset is the earliest at which the piece fitted then and offsets only grow, so the
// result is the one a search from 0 finds. (An approximation, honestly marked: a receive that
// continues a tile's stream at its next address drops a pointer bound, so an offset can shrink;
// the piece is then placed at the builder's earliest offset after that start, still valid.)
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <queue>
#include <utility>
#include <vector>

#include "ondrix/exchange/row_timing.hpp"
#include "strategies.hpp"

namespace ondrix_exchange::scheduling::detail {
namespace {

// A plan and the cycle its sender row starts sending at offset 0.
struct TimedPlan {
  MulticastPlan plan;
  std::uint32_t send_start = 0;
  std::uint32_t floor = 0;  // the offset of the last search: where the next one starts
};

std::expected<TimedPlan, ExchangeError> timed_plan(const Topology& topology,
                                                   const TransferRequest& request,
                                                   std::span<const std::uint16_t> indices) {
  auto plan = plan_request_piece(topology, request, indices);
  if (!plan)
    return fail(plan.error());
  const auto sender = sender_row_timing(plan->sender, 0);
  if (!sender)
    return fail(sender.error());
  return TimedPlan{std::move(*plan), sender->start_cycles, 0};
}

// What is left of one request.
struct RequestState {
  std::vector<std::uint16_t> remaining;     // receiver indices, in request order
  std::optional<TimedPlan> remaining_plan;  // the plan to all of `remaining`
  std::vector<std::optional<TimedPlan>> singles;  // per receiver index, planned when needed
};

// The next piece of a candidate as its evaluation found it.
struct Choice {
  std::vector<std::uint16_t> indices;
  // Exactly one of these holds the plan: a cached one of the request state, or a cluster's own.
  const TimedPlan* cached = nullptr;
  std::optional<TimedPlan> owned;
  std::uint32_t offset = 0;
  std::uint64_t key = 0;

  [[nodiscard]] const TimedPlan& timed() const { return owned ? *owned : *cached; }
};

struct HeapEntry {
  std::uint64_t key = 0;
  std::uint32_t words = 0;
  std::size_t index = 0;
};

// True when `left` comes after `right`: std::priority_queue keeps the first entry on top.
bool comes_after(const HeapEntry& left, const HeapEntry& right) {
  if (left.key != right.key)
    return left.key > right.key;
  if (left.words != right.words)
    return left.words < right.words;
  return left.index > right.index;
}

class GreedyPlacement {
 public:
  GreedyPlacement(const Topology& topology, std::span<const TransferRequest> requests,
                  MulticastCut cut)
      : topology_(topology),
        requests_(requests),
        cut_(cut),
        draft_(static_cast<std::uint16_t>(topology.tile_count()), requests.size()),
        states_(requests.size()) {
    for (std::size_t index = 0; index < requests.size(); ++index) {
      RequestState& state = states_[index];
      state.remaining.resize(requests[index].receivers.size());
      for (std::size_t i = 0; i < state.remaining.size(); ++i)
        state.remaining[i] = static_cast<std::uint16_t>(i);
      state.singles.resize(state.remaining.size());
    }
  }

  std::expected<PhaseDraft, ScheduleError> run() && {
    std::priority_queue<HeapEntry, std::vector<HeapEntry>, decltype(&comes_after)> heap(
        &comes_after);
    for (std::size_t index = 0; index < requests_.size(); ++index) {
      auto choice = evaluate(index);
      if (!choice)
        return std::unexpected(ScheduleError{index, choice.error()});
      heap.push({choice->key, requests_[index].words, index});
    }
    while (!heap.empty()) {
      const HeapEntry top = heap.top();
      heap.pop();
      auto choice = evaluate(top.index);
      if (!choice)
        return std::unexpected(ScheduleError{top.index, choice.error()});
      const HeapEntry fresh{choice->key, top.words, top.index};
      if (!heap.empty() && comes_after(fresh, heap.top())) {
        heap.push(fresh);
        continue;
      }
      if (auto placed = place(top.index, std::move(*choice)); !placed)
        return std::unexpected(ScheduleError{top.index, placed.error()});
      if (!states_[top.index].remaining.empty())
        heap.push(fresh);
    }
    return std::move(draft_);
  }

 private:
  // The earliest offset, from the plan's floor, at which the piece fits (no emission); the floor
  // moves there.
  std::expected<std::uint32_t, ExchangeError> search(const TransferRequest& request,
                                                     std::span<const std::uint16_t> indices,
                                                     TimedPlan& timed) const {
    const std::vector<std::uint16_t> tiles = receiver_tiles(request, indices);
    const auto offset = draft_.builder.earliest_transfer_offset_impl(
        request.source, request.reserved, tiles, timed.plan, request.words, timed.floor,
        EncodingValidation::Skip);
    if (!offset)
      return fail(offset.error());
    timed.floor = *offset;
    return *offset;
  }

  // At any offset a multicast accepts, each receiver's single piece fits with the same sender
  // payload interval (its rows are the same rows moved), so a multicast cannot start sending
  // before the latest start of its receivers' single pieces.
  static void raise_floor(TimedPlan& timed, std::uint64_t earliest_send) {
    if (earliest_send > timed.send_start)
      timed.floor = std::max(timed.floor, static_cast<std::uint32_t>(earliest_send - timed.send_start));
  }

  std::expected<TimedPlan*, ExchangeError> single(std::size_t index, std::uint16_t receiver) {
    RequestState& state = states_[index];
    if (!state.singles[receiver]) {
      const std::uint16_t alone[] = {receiver};
      auto timed = timed_plan(topology_, requests_[index], alone);
      if (!timed)
        return fail(timed.error());
      state.singles[receiver] = std::move(*timed);
    }
    return &*state.singles[receiver];
  }

  std::expected<TimedPlan*, ExchangeError> remaining_plan(std::size_t index) {
    RequestState& state = states_[index];
    if (state.remaining.size() == 1)
      return single(index, state.remaining.front());
    if (!state.remaining_plan) {
      auto timed = timed_plan(topology_, requests_[index], state.remaining);
      if (!timed)
        return fail(timed.error());
      state.remaining_plan = std::move(*timed);
    }
    return &*state.remaining_plan;
  }

  // `earliest_send` is a cycle before which the piece cannot start sending.
  std::expected<Choice, ExchangeError> evaluate_whole(std::size_t index,
                                                      std::uint64_t earliest_send = 0) {
    const auto timed = remaining_plan(index);
    if (!timed)
      return fail(timed.error());
    raise_floor(**timed, earliest_send);
    const auto offset = search(requests_[index], states_[index].remaining, **timed);
    if (!offset)
      return fail(offset.error());
    Choice choice;
    choice.indices = states_[index].remaining;
    choice.cached = *timed;
    choice.offset = *offset;
    choice.key = std::uint64_t{*offset} + (*timed)->send_start;
    return choice;
  }

  std::expected<Choice, ExchangeError> evaluate(std::size_t index) {
    const TransferRequest& request = requests_[index];
    const RequestState& state = states_[index];
    const bool may_cut =
        cut_ == MulticastCut::ByEarliestStart && !request.paired && state.remaining.size() > 1;
    if (!may_cut)
      return evaluate_whole(index);

    // Each remaining receiver's own earliest start.
    std::vector<std::uint64_t> starts;
    starts.reserve(state.remaining.size());
    for (const std::uint16_t receiver : state.remaining) {
      const auto timed = single(index, receiver);
      if (!timed)
        return fail(timed.error());
      const std::uint16_t alone[] = {receiver};
      const auto offset = search(request, alone, **timed);
      if (!offset)
        return fail(offset.error());
      starts.push_back(std::uint64_t{*offset} + (*timed)->send_start);
    }
    const std::uint64_t earliest = *std::ranges::min_element(starts);
    Choice choice;
    std::uint64_t latest_in_cluster = earliest;
    for (std::size_t i = 0; i < starts.size(); ++i) {
      if (starts[i] <= earliest + request.words) {
        choice.indices.push_back(state.remaining[i]);
        latest_in_cluster = std::max(latest_in_cluster, starts[i]);
      }
    }
    if (choice.indices.size() == state.remaining.size())
      return evaluate_whole(index, latest_in_cluster);
    if (choice.indices.size() == 1) {
      TimedPlan& timed = *states_[index].singles[choice.indices.front()];
      choice.cached = &timed;
      choice.offset = timed.floor;
      choice.key = std::uint64_t{timed.floor} + timed.send_start;
      return choice;
    }
    auto timed = timed_plan(topology_, request, choice.indices);
    if (!timed)
      return fail(timed.error());
    raise_floor(*timed, latest_in_cluster);
    const auto offset = search(request, choice.indices, *timed);
    if (!offset)
      return fail(offset.error());
    choice.offset = *offset;
    choice.key = std::uint64_t{*offset} + timed->send_start;
    choice.owned = std::move(*timed);
    return choice;
  }

  std::expected<void, ExchangeError> place(std::size_t index, Choice choice) {
    const TransferRequest& request = requests_[index];
    const TimedPlan& timed = choice.timed();
    if (auto placed = draft_.place_piece(request, index, receiver_tiles(request, choice.indices),
                                         timed.plan, choice.offset);
        !placed) {
      return placed;
    }
    RequestState& state = states_[index];
    std::erase_if(state.remaining, [&](std::uint16_t receiver) {
      return std::ranges::find(choice.indices, receiver) != choice.indices.end();
    });
    if (!state.remaining.empty())
      state.remaining_plan.reset();
    return {};
  }

  const Topology& topology_;
  std::span<const TransferRequest> requests_;
  MulticastCut cut_;
  PhaseDraft draft_;
  std::vector<RequestState> states_;
};

}  // namespace

std::expected<PhaseDraft, ScheduleError> place_greedily(const Topology& topology,
                                                        std::span<const TransferRequest> requests,
                                                        MulticastCut cut) {
  return GreedyPlacement(topology, requests, cut).run();
}

}  // namespace ondrix_exchange::scheduling::detail
