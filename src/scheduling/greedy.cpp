// Greedy placement: the piece that can start sending earliest goes next.
//
// Every request with receivers left to serve is one candidate. Evaluating a candidate finds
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
// What keeps the evaluations cheap, each step a lower bound of the key, so the order is the one
// full evaluations would give:
//   1. The heap check: a popped candidate whose receivers' stream bounds, or its sender's latest
//      payload, already put it after the next candidate goes back without touching its plans.
//   2. The quick key: the receivers' stream bounds and the sender's earliest offset, read from
//      the tiles without a search; enough to defer a candidate that comes after the next one.
//   3. The searches start from the offset of the plan's previous search and are not repeated
//      while none of the piece's tiles took a new piece; a multicast's receivers are searched in
//      the order of their quick keys only as far as they can still join the piece.
// Offsets only grow as the phase fills (every bound and every placed control only adds
// refusals), with one exception, honestly marked: an emission refusal ("SENDPICP instruction
// alignment") at one offset may vanish once more rows are placed. A search from a remembered
// offset then misses the earlier one; the piece is still placed where the builder accepts it.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <queue>
#include <utility>
#include <vector>

#include "ondrix/exchange/row_timing.hpp"
#include "strategies.hpp"

namespace ondrix_exchange::scheduling::detail {
namespace {

// Where a receiver row's window starts its source and payload intervals at offset 0: a tile's
// receive stream keeps the row at least as late as these allow.
struct ReceiveBase {
  std::uint32_t source_start = 0;
  std::uint32_t payload_start = 0;
};

// A plan, the cycle its sender row starts sending at offset 0 and what its searches found. The
// fields every evaluation reads come first.
struct TimedPlan {
  std::uint32_t floor = 0;  // the offset of the last search: where the next one starts
  std::uint32_t send_start = 0;
  // The number of pieces placed when `floor` was found, if it still holds: a search gives the
  // same offset again until one of the piece's tiles takes a new piece or the floor is raised.
  std::optional<std::size_t> searched_at;
  ReceiveBase first_base;                // of receiver row 0
  std::vector<ReceiveBase> later_bases;  // of receiver rows 1, 2, ...
  MulticastPlan plan;

  [[nodiscard]] const ReceiveBase& receive_base(std::size_t row) const {
    return row == 0 ? first_base : later_bases[row - 1];
  }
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
  std::vector<ReceiveBase> bases;
  bases.reserve(plan->receivers.size());
  for (const Row& row : plan->receivers) {
    const auto base = receive_row_timing(row, 0);
    if (!base)
      return fail(base.error());
    const std::optional<std::uint32_t> source =
        base->mode == ReceiveMode::Paired64 && base->source_cycles && base->format_start_cycles
            ? std::min(*base->source_cycles, *base->format_start_cycles)
            : (base->source_cycles ? base->source_cycles : base->format_start_cycles);
    if (!source || !base->pointer_cycles)
      return schedule_error("receive pointer event");
    bases.push_back({*source, *base->pointer_cycles});
  }
  TimedPlan timed;
  timed.send_start = sender->start_cycles;
  timed.first_base = bases.front();
  timed.later_bases.assign(bases.begin() + 1, bases.end());
  timed.plan = std::move(*plan);
  return timed;
}

// What is left of one request.
struct RequestState {
  std::vector<std::uint16_t> remaining;           // receiver indices, in request order
  std::optional<TimedPlan> remaining_plan;        // the plan to all of `remaining`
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
  // The evaluation stopped at a lower bound of the key that already comes after the next
  // candidate; there is no piece.
  bool deferred = false;

  [[nodiscard]] const TimedPlan& timed() const { return owned ? *owned : *cached; }
};

// A receiving tile whose stream bounds a candidate's key: the key is at least the tile's payload
// end plus `distance`.
struct StreamBound {
  std::uint16_t tile = 0;
  std::int32_t distance = 0;
};
inline constexpr std::size_t STREAM_BOUNDS = 4;

struct HeapEntry {
  std::uint64_t key = 0;
  std::uint32_t words = 0;
  std::uint32_t index = 0;
};

// What the heap check reads of a waiting candidate, kept apart from its plans: its sender and
// the stream bounds of its next piece, the smallest of which bounds its key, so that a candidate
// whose tiles have moved on goes back without being evaluated.
struct WaitingBounds {
  std::uint16_t source = 0;
  std::uint8_t count = 0;
  std::array<StreamBound, STREAM_BOUNDS> streams{};
};

// True when `left` comes after `right`: std::priority_queue keeps the first entry on top.
bool comes_after(const HeapEntry& left, const HeapEntry& right) {
  if (left.key != right.key)
    return left.key > right.key;
  if (left.words != right.words)
    return left.words < right.words;
  return left.index > right.index;
}

struct ComesAfter {
  bool operator()(const HeapEntry& left, const HeapEntry& right) const {
    return comes_after(left, right);
  }
};

class GreedyPlacement {
 public:
  GreedyPlacement(const Topology& topology, std::span<const TransferRequest> requests,
                  MulticastCut cut, std::uint32_t give_up_at)
      : topology_(topology),
        requests_(requests),
        cut_(cut),
        give_up_at_(give_up_at),
        draft_(static_cast<std::uint16_t>(topology.tile_count()), requests),
        states_(requests.size()),
        last_change_(topology.tile_count(), 0),
        latest_send_(topology.tile_count()),
        waiting_(requests.size()) {
    for (std::size_t index = 0; index < requests.size(); ++index) {
      RequestState& state = states_[index];
      state.remaining.resize(requests[index].receivers.size());
      for (std::size_t i = 0; i < state.remaining.size(); ++i)
        state.remaining[i] = static_cast<std::uint16_t>(i);
      state.singles.resize(state.remaining.size());
    }
  }

  StrategyResult run() && {
    std::priority_queue<HeapEntry, std::vector<HeapEntry>, ComesAfter> heap;
    // Every key starts at 0, a lower bound of every key; the first evaluations find better ones.
    for (std::size_t index = 0; index < requests_.size(); ++index)
      heap.push({0, requests_[index].words, static_cast<std::uint32_t>(index)});
    while (!heap.empty()) {
      HeapEntry top = heap.top();
      heap.pop();
      if (!heap.empty()) {
        top.key = std::max(top.key, cheap_key(top));
        if (comes_after(top, heap.top())) {
          heap.push(top);
          continue;
        }
      }
      auto choice = evaluate(top.index, heap.empty() ? nullptr : &heap.top());
      if (!choice)
        return std::unexpected(ScheduleError{top.index, choice.error()});
      HeapEntry fresh{choice->key, top.words, top.index};
      if (choice->deferred || (!heap.empty() && comes_after(fresh, heap.top()))) {
        note_stream_bounds(fresh);
        heap.push(fresh);
        continue;
      }
      if (auto placed = place(top.index, std::move(*choice)); !placed)
        return std::unexpected(ScheduleError{top.index, placed.error()});
      if (draft_.least_final_length() >= give_up_at_)
        return std::nullopt;
      if (!states_[top.index].remaining.empty()) {
        note_stream_bounds(fresh);
        heap.push(fresh);
      }
    }
    return std::move(draft_);
  }

 private:
  // A bound of the entry's key from what changed since it was pushed, without its plans: its
  // receivers' stream bounds, and the sender's latest payload. A payload interval of `words`
  // cycles from the key that overlaps a placed payload can only start after it: starting
  // before it would start before the key.
  std::uint64_t cheap_key(const HeapEntry& entry) const {
    const WaitingBounds& bounds = waiting_[entry.index];
    std::uint64_t key = std::max(entry.key, stream_key(bounds));
    if (bounds.source < latest_send_.size()) {
      const Interval& send = latest_send_[bounds.source];
      if (send.start < key + entry.words && key < send.end)
        key = send.end;
    }
    return key;
  }

  // The smallest of the entry's stream bounds as the tiles stand now.
  std::uint64_t stream_key(const WaitingBounds& bounds) const {
    if (bounds.count == 0)
      return 0;
    const auto states = draft_.builder.tile_states();
    std::uint64_t smallest = std::numeric_limits<std::uint64_t>::max();
    for (std::size_t i = 0; i < bounds.count; ++i) {
      const auto& stream = states[bounds.streams[i].tile].receive_stream();
      const std::int64_t end = stream ? std::int64_t{stream->pointer_end_cycles} : 0;
      smallest = std::min(smallest, static_cast<std::uint64_t>(std::max<std::int64_t>(
                                        end + bounds.streams[i].distance, 0)));
    }
    return smallest;
  }

  // Records the stream bounds of the candidate's next piece: every remaining receiver's when its
  // multicast may be cut (the key is at least the smallest of their single pieces' keys), or one
  // receiver's when it stays whole; none when there are too many receivers to keep.
  void note_stream_bounds(const HeapEntry& entry) {
    const TransferRequest& request = requests_[entry.index];
    const RequestState& state = states_[entry.index];
    WaitingBounds& bounds = waiting_[entry.index];
    bounds.source = request.source;
    const auto distance = [](const TimedPlan& timed, const ReceiveBase& base) {
      return static_cast<std::int32_t>(std::int64_t{timed.send_start} -
                                       std::int64_t{base.payload_start});
    };
    bounds.count = 0;
    const bool may_cut =
        cut_ == MulticastCut::ByEarliestStart && !request.paired && state.remaining.size() > 1;
    if (may_cut) {
      if (state.remaining.size() > STREAM_BOUNDS)
        return;
      for (const std::uint16_t receiver : state.remaining) {
        if (!state.singles[receiver]) {
          bounds.count = 0;
          return;
        }
        const TimedPlan& timed = *state.singles[receiver];
        bounds.streams[bounds.count++] = {request.receivers[receiver],
                                          distance(timed, timed.first_base)};
      }
      return;
    }
    const auto& plan =
        state.remaining.size() == 1 ? state.singles[state.remaining[0]] : state.remaining_plan;
    if (!plan)
      return;
    const TimedPlan* timed = &*plan;
    bounds.streams[0] = {request.receivers[state.remaining[0]],
                         distance(*timed, timed->first_base)};
    bounds.count = 1;
  }

  // The earliest offset, from the plan's floor, at which the piece fits (no emission); the floor
  // moves there.
  std::expected<std::uint32_t, ExchangeError> search(const TransferRequest& request,
                                                     std::span<const std::uint16_t> indices,
                                                     TimedPlan& timed) const {
    if (timed.searched_at && unchanged_since(*timed.searched_at, request, indices))
      return timed.floor;
    const std::vector<std::uint16_t> tiles = receiver_tiles(request, indices);
    ++searches_;
    const auto offset = draft_.builder.earliest_transfer_offset_impl(
        request.source, request.reserved, tiles, timed.plan, request.words, timed.floor,
        EncodingValidation::Skip);
    if (!offset)
      return fail(offset.error());
    timed.floor = *offset;
    timed.searched_at = draft_.pieces_placed;
    return *offset;
  }

  // Raises the plan's floor to what the tiles allow without a search: every reserved tile's
  // event cycles, every receiver's stream bounds (its source and payload intervals start at or
  // after the previous receive's) and then the sender's earliest offset from there (the search's
  // first step). Returns the key the piece has at least; stops before the sender's step when the
  // key already reaches `enough`.
  std::uint64_t quick_key(const TransferRequest& request, std::span<const std::uint16_t> indices,
                          TimedPlan& timed,
                          std::uint64_t enough = std::numeric_limits<std::uint64_t>::max()) const {
    if (timed.searched_at && unchanged_since(*timed.searched_at, request, indices))
      return std::uint64_t{timed.floor} + timed.send_start;
    const auto states = draft_.builder.tile_states();
    const auto after = [](std::uint32_t end, std::uint32_t base) {
      return end > base ? end - base : 0;
    };
    std::uint32_t floor = timed.floor;
    for (const std::uint16_t tile : request.reserved) {
      if (tile < states.size())  // the search refuses any other
        floor = std::max(floor, states[tile].event_cycles());
    }
    for (std::size_t row = 0; row < indices.size(); ++row) {
      const auto& stream = states[request.receivers[indices[row]]].receive_stream();
      if (!stream)
        continue;
      const ReceiveBase& base = timed.receive_base(row);
      floor = std::max({floor, after(stream->source_end_cycles, base.source_start),
                        after(stream->pointer_end_cycles, base.payload_start)});
    }
    if (std::uint64_t{floor} + timed.send_start < enough && request.source < states.size()) {
      const auto sender = states[request.source].earliest_sender_offset(timed.plan.sender, floor);
      if (sender)
        floor = *sender;
    }
    if (floor > timed.floor) {
      timed.floor = floor;
      timed.searched_at.reset();
    }
    return std::uint64_t{timed.floor} + timed.send_start;
  }

  // True when no tile of the piece (the request's receivers at `indices`) has taken a piece
  // since `placed` pieces were placed.
  bool unchanged_since(std::size_t placed, const TransferRequest& request,
                       std::span<const std::uint16_t> indices) const {
    const auto unchanged = [&](std::uint16_t tile) {
      return tile >= last_change_.size() || last_change_[tile] <= placed;
    };
    return unchanged(request.source) && std::ranges::all_of(request.reserved, unchanged) &&
           std::ranges::all_of(
               indices, [&](std::uint16_t index) { return unchanged(request.receivers[index]); });
  }

  // At any offset a multicast accepts, each receiver's single piece fits with the same sender
  // payload interval (its rows are the same rows moved), so a multicast cannot start sending
  // before the latest start of its receivers' single pieces.
  static void raise_floor(TimedPlan& timed, std::uint64_t earliest_send) {
    if (earliest_send <= timed.send_start)
      return;
    const auto floor = static_cast<std::uint32_t>(earliest_send - timed.send_start);
    if (floor > timed.floor) {
      timed.floor = floor;
      timed.searched_at.reset();
    }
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

  // The candidate's next piece and its key; or, when a lower bound of its key found without a
  // search already comes after `next`, that bound alone (deferred).
  std::expected<Choice, ExchangeError> evaluate(std::size_t index, const HeapEntry* next) {
    const TransferRequest& request = requests_[index];
    const RequestState& state = states_[index];
    const bool may_cut =
        cut_ == MulticastCut::ByEarliestStart && !request.paired && state.remaining.size() > 1;

    // Keys beyond the next candidate's defer this one whatever the sender allows.
    const std::uint64_t enough = next ? next->key + 1 : std::numeric_limits<std::uint64_t>::max();
    std::uint64_t bound = std::numeric_limits<std::uint64_t>::max();
    if (may_cut) {
      for (const std::uint16_t receiver : state.remaining) {
        const auto timed = single(index, receiver);
        if (!timed)
          return fail(timed.error());
        const std::uint16_t alone[] = {receiver};
        bound = std::min(bound, quick_key(request, alone, **timed, enough));
      }
    } else {
      const auto timed = remaining_plan(index);
      if (!timed)
        return fail(timed.error());
      bound = quick_key(request, state.remaining, **timed, enough);
    }
    if (next && comes_after({bound, request.words, static_cast<std::uint32_t>(index)}, *next)) {
      Choice deferred;
      deferred.key = bound;
      deferred.deferred = true;
      return deferred;
    }
    if (!may_cut)
      return evaluate_whole(index);

    // Each remaining receiver's own earliest start, searched in the order of their lower
    // bounds: once a bound lies more than `words` past the earliest start found, that receiver
    // and every later one can neither start earlier nor join the piece.
    struct Start {
      std::uint16_t receiver;
      std::uint64_t cycles;  // a lower bound until searched
      bool searched;
    };
    std::vector<Start> starts;
    starts.reserve(state.remaining.size());
    for (const std::uint16_t receiver : state.remaining) {
      const std::uint16_t alone[] = {receiver};
      starts.push_back(
          {receiver, quick_key(request, alone, *states_[index].singles[receiver]), false});
    }
    std::ranges::stable_sort(starts, {}, &Start::cycles);
    std::uint64_t earliest = std::numeric_limits<std::uint64_t>::max();
    for (Start& start : starts) {
      // The starts are sorted by their bounds, so this one's bound is the smallest left: when
      // even that and every start found come after the next candidate, this one waits.
      const std::uint64_t lower = std::min(earliest, start.cycles);
      if (next && comes_after({lower, request.words, static_cast<std::uint32_t>(index)}, *next)) {
        Choice deferred;
        deferred.key = lower;
        deferred.deferred = true;
        return deferred;
      }
      if (earliest != std::numeric_limits<std::uint64_t>::max() &&
          start.cycles > earliest + request.words)
        break;
      TimedPlan& timed = *states_[index].singles[start.receiver];
      const std::uint16_t alone[] = {start.receiver};
      const auto offset = search(request, alone, timed);
      if (!offset)
        return fail(offset.error());
      start.cycles = std::uint64_t{*offset} + timed.send_start;
      start.searched = true;
      earliest = std::min(earliest, start.cycles);
    }
    if (next && comes_after({earliest, request.words, static_cast<std::uint32_t>(index)}, *next)) {
      Choice deferred;
      deferred.key = earliest;
      deferred.deferred = true;
      return deferred;
    }
    Choice choice;
    std::uint64_t latest_in_cluster = earliest;
    for (const std::uint16_t receiver : state.remaining) {
      const auto start = std::ranges::find(starts, receiver, &Start::receiver);
      if (start->searched && start->cycles <= earliest + request.words) {
        choice.indices.push_back(receiver);
        latest_in_cluster = std::max(latest_in_cluster, start->cycles);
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
    const PhaseTransferTiming& timing = draft_.placements[index].pieces.back().timing;
    latest_send_[request.source] = {timing.payload_start, timing.payload_end};
    const auto changed = [&](std::uint16_t tile) { last_change_[tile] = draft_.pieces_placed; };
    changed(request.source);
    std::ranges::for_each(request.reserved, changed);
    for (const std::uint16_t receiver : choice.indices)
      changed(request.receivers[receiver]);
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
  std::uint32_t give_up_at_;
  PhaseDraft draft_;
  std::vector<RequestState> states_;
  // Per tile, the number of pieces placed when it last took one, and the payload of the last
  // piece it sent.
  std::vector<std::size_t> last_change_;
  struct Interval {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
  };
  std::vector<Interval> latest_send_;
  std::vector<WaitingBounds> waiting_;  // per request
  std::size_t pops_ = 0;
  mutable std::size_t searches_ = 0;
};

}  // namespace

StrategyResult place_greedily(const Topology& topology, std::span<const TransferRequest> requests,
                              MulticastCut cut, std::uint32_t give_up_at) {
  return GreedyPlacement(topology, requests, cut, give_up_at).run();
}

}  // namespace ondrix_exchange::scheduling::detail
