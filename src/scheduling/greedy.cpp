// Greedy placement: the piece that can start sending earliest goes next.
//
// The greedy chooses with a model of the phase and places with the builder. The model keeps,
// per tile, the payload end of its last send (a transfer's payload counts on its reserved tiles
// too, whose lanes the builder keeps taken for it), the ends of its receive stream's source and
// payload intervals (a receive's intervals start at or after the previous receive's) and its
// event cycles (a transfer starts after everything placed on its reserved tiles). A piece's key
// is the cycle at which its sender row would start its payload at the least offset those allow:
//
//   key = max(send_start,                                   (offset 0)
//             last_send_end(source),                        (one send after the other)
//             payload_end(r) + payload_shift(r),            for every receiver r
//             source_end(r) + source_shift(r),              for every receiver r
//             event_cycles(t) + send_start)                 for every reserved tile t
//
// where send_start is the plan's sender payload start at offset 0 and a shift is how far that
// start lies after the receiver row's payload (source) start at offset 0. Every term only grows
// as the phase fills. The chosen piece is ordered from the builder at its key's offset: the
// builder searches it from there (emission included) and appends it where it accepts it. The
// model moves every term of the piece's tiles to where the piece's rows end if placed at that
// offset (its single rows' ends moved to its sender's payload start), and takes the builder's
// own figures for the piece (its record) PIPELINE_LAG orders later, each term the larger of
// the two. So the choices never depend on when the builder gets to a piece, and the builder
// may run beside the chooser (piece_pipeline.hpp).
//
// Choice: repeatedly the piece with the smallest key (ties: more words, then the lower request
// index), up to PLACEMENT_SLACK cycles: a piece whose key lies at most that far after the
// smallest one may go first. A piece of a request that reserves tiles is chosen by its key less
// a lead, a share of the words still reserving the busiest of its reserved tiles
// (ReservedWordsLeft, greedy_keys.hpp), and placed at its key: a reservation waits for every
// row placed on its tiles before it, so one chosen late on a much reserved tile starts late and
// every later reservation of the tile follows it. Cutting (MulticastCut::ByEarliestStart): every
// remaining receiver r of a multicast alone has the key b(r) of its single-receiver piece; the
// receivers with b(r) <= min b + words form the next piece, since waiting for a later receiver
// would hold the earliest one back by more than a second send costs the sender. The piece's key is
// the largest b(r) among them: a multicast's sender starts at the latest of its receivers' single
// starts and its rows are the single rows moved to it, so every term of its key is a term of one of
// theirs. When the piece is all of the remaining receivers the multicast stays whole.
//
// Cutting within slack (MulticastCut::WithinSlack) weighs what a wait costs the receivers and
// what a cut costs the sender against the model's horizon H: the largest, over tiles, of the
// word bound, of a tile's receive payload end plus the words it still has to receive, and of
// its last send's end plus the words it still has to send (a request cut so far counts once
// more). H only grows as the phase fills. The remaining receivers join in the order of b(r)
// (ties: receiver order) while no member that would wait for the next one ends past H:
//
//   receiver j joins the piece starting at b(j)  when, for every member i,
//     b(i) = b(j)  or  (b(j) + left(i) <= H  and  b(j) - b(i) <= words * wait % / 100)
//
// where left(i) is the words i's tile still has to receive, this request's included: no
// member waits past H or longer than the wait limit, receiver_wait_percent % of the
// multicast's words (ScheduleOptions). So a receiver with work to spare waits for later ones,
// one the phase's end hangs on waits for none. Then the sender: when the piece is not all of
// the remaining receivers and one more send, b + words + the words it still has to send, would
// end past H, the piece is all of them (the multicast stays whole from here). A wide multicast
// to receivers with time to spare thus goes in few pieces, and a sender short of time sends it
// once.
//
// Finding the smallest key. A multicast that may be cut, and every single-receiver request,
// waits as (request, receiver) pairs on its receiving tiles; the smallest pair key of the phase
// is the key of the next piece's earliest receiver. Every tile with waiting pairs sits in a heap
// under the best key of its pairs when it was last looked at: keys only grow, so that is a lower
// bound. A popped tile reads the keys of its pairs again and keeps its BEST_PAIRS best in order;
// the best goes next unless its fresh key lies more than the slack after the next tile's bound,
// and then the tile goes back under it. A piece of several receivers whose key lies beyond that
// waits: its pairs keep its key as a floor, it takes its place among the tile's best pairs under
// that key, and the next of them is asked without reading the tile again (nothing else changed).
// A multicast kept whole (and every paired request) waits whole in a second heap under its own
// key, looked at again the same way.
//
// Cutting reads only the request's own list of its receivers' places: each entry keeps the key
// terms of its pair (the shifts, the sender's payload start, the floor, which a wait writes to
// both), and every pair knows where that list lies. So a cut, most of which end in a wait, reads
// one run of memory instead of the request's entry, then the places, then every receiver's pair
// on another tile, each load waiting for the one before.
//
// The slack bounds how far the order may stray from the exact greedy's, and saves most of the
// looks and waits: without it a tile comes back every time a sender its best pair waits for
// sends to another tile first, many times per piece placed on large phases.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <queue>
#include <span>
#include <utility>
#include <vector>

#include "greedy_keys.hpp"
#include "ondrix/exchange/reserved_tiles.hpp"
#include "ondrix/exchange/row_timing.hpp"
#include "parallel_blocks.hpp"
#include "piece_pipeline.hpp"
#include "strategies.hpp"

namespace ondrix_exchange::scheduling::detail {
namespace {

// A (request, receiver) pair waiting on its receiving tile: one receiver's single-receiver piece.
struct Pair {
  std::uint32_t request = 0;
  std::uint32_t words = 0;
  std::uint16_t receiver = 0;  // index into the request's receivers
  std::uint16_t source = 0;
  bool reserved = false;             // the request names reserved tiles
  std::uint16_t receiver_count = 0;  // the request's
  std::uint32_t send_start = 0;
  ReceiverShift shift;
  std::uint32_t first_pair = 0;  // where the request's receivers wait (ReceiverPair)
  // No key is below it: the payload start at offset 0, or the key of a piece the pair belonged
  // to that had to wait. The receiver's ReceiverPair keeps the same floor.
  std::int64_t floor = 0;
};

// One of a tile's best pairs: its key and its place among the tile's pairs.
struct Candidate {
  Key key;
  std::uint32_t slot = 0;
};

struct TileEntry {
  Key key;
  std::uint16_t tile = 0;
};
struct TileEntryAfter {
  bool operator()(const TileEntry& left, const TileEntry& right) const {
    if (comes_after(left.key, right.key))
      return true;
    if (comes_after(right.key, left.key))
      return false;
    return left.tile > right.tile;
  }
};
struct KeyAfter {
  bool operator()(const Key& left, const Key& right) const { return comes_after(left, right); }
};

// Where the pair of one receiver of a request waits: its tile and its place among the tile's
// pairs, until it is placed.
struct ReceiverPair {
  std::uint32_t slot = 0;
  std::uint16_t tile = 0;
  bool placed = false;
  // The key terms of its pair on the tile (the same values), so that cutting a piece reads the
  // request's receivers in one place.
  ReceiverShift shift;
  std::uint32_t send_start = 0;
  std::int64_t floor = 0;
};
struct RequestPairs {
  std::uint32_t first = 0;  // into the receiver pairs of all requests
  SenderEnds sender;        // of a single-receiver piece's sender row
};

// One receiver's single-receiver piece as its pair waits with it: the sender's payload start
// at offset 0, its shift after the receiver row and the receiver row's ends.
struct PairShape {
  std::uint32_t send_start = 0;
  ReceiverShift shift;
  ReceiverEnds ends;
};

// How many requests one block of the planning before the greedy starts holds.
constexpr std::size_t PREPARE_BLOCK = 64;

// What is left of one request.
struct RequestState {
  std::vector<std::uint16_t> remaining;  // receiver indices, in request order (waiting whole)
  // The whole plan and its shape (requests waiting whole).
  std::optional<MulticastPlan> whole_plan;
  PlanShape whole_shape;
};

class GreedyPlacement {
 public:
  GreedyPlacement(const Topology& topology, std::span<const TransferRequest> requests,
                  MulticastCut cut, const std::atomic<std::uint32_t>& give_up_at,
                  BuilderThread builder_thread, std::uint32_t prepare_helpers,
                  std::uint32_t receiver_wait_percent)
      : topology_(topology),
        requests_(requests),
        cut_(cut),
        give_up_at_(give_up_at),
        builder_thread_(builder_thread),
        prepare_helpers_(prepare_helpers),
        receiver_wait_percent_(receiver_wait_percent),
        states_(whole_slots(requests, whole_slot_)),
        last_send_end_(topology.tile_count(), 0),
        source_end_(topology.tile_count(), 0),
        payload_end_(topology.tile_count(), 0),
        event_cycles_(topology.tile_count(), 0),
        waiting_(topology.tile_count()),
        requests_pairs_(requests.size()),
        reserved_left_(topology.tile_count(), requests) {}

  StrategyResult run() && {
    if (auto ended = prepare())
      return *std::move(ended);
    work_ = WorkLeft(topology_.tile_count(), requests_);

    for (std::size_t tile = 0; tile < waiting_.size(); ++tile) {
      if (!waiting_[tile].empty())
        tiles_.push({FIRST_KEY, static_cast<std::uint16_t>(tile)});
    }
    // Every piece takes a receiver's pair or a whole request.
    PipelineCapacity capacity{receiver_pairs_.size() + wholes_.size(), 0, 0};
    for (const TransferRequest& request : requests_) {
      capacity.receivers += request.receivers.size();
      capacity.reserved +=
          request.reserved.size() * (waits_as_pairs(request) ? request.receivers.size() : 1);
    }
    pipeline_.emplace(topology_, requests_,
                      PhaseDraft(static_cast<std::uint16_t>(topology_.tile_count()), requests_),
                      give_up_at_, capacity, own_builder_thread());

    while (!tiles_.empty() || !wholes_.empty()) {
      if (tiles_first()) {
        const std::uint16_t tile = tiles_.top().tile;
        tiles_.pop();
        const std::optional<Key> limit = best_pairs(tile);
        if (best_.empty())
          continue;  // nothing waits on the tile any more
        const Key best = best_.front().key;
        const std::optional<Key> next = next_key();
        // The best pairs in turn: one that comes first goes; one whose piece has to wait comes
        // back under the piece's key, and the next one is asked. Past `limit` the tile's other
        // pairs may come first: the tile is looked at again.
        for (std::size_t position = 0;; ++position) {
          if (position == best_.size() || (limit && comes_after(best_[position].key, *limit))) {
            tiles_.push({best, tile});
            break;
          }
          const Candidate candidate = best_[position];
          if (next && waits_for(candidate.key, *next)) {
            tiles_.push({candidate.key, tile});
            break;
          }
          // The slots stay where the look found them until a piece is ordered.
          const Cut cut = place_pairs(waiting_[tile][candidate.slot]);
          if (cut == Cut::Stopped)
            return pipeline_->finish();
          if (cut == Cut::Waits) {
            // It waits: under its piece's key, among the rest.
            const Candidate waiting{{pairs_floor_, candidate.key.words, candidate.key.request},
                                    candidate.slot};
            const auto rest = best_.begin() + static_cast<std::ptrdiff_t>(position) + 1;
            best_.insert(std::ranges::upper_bound(rest, best_.end(), waiting.key, comes_after_key,
                                                  &Candidate::key),
                         waiting);
            continue;
          }
          // The key found before the append is a lower bound of every key the tile has now.
          if (!waiting_[tile].empty())
            tiles_.push({best, tile});
          break;
        }
      } else {
        const std::uint32_t index = wholes_.top().request;
        wholes_.pop();
        const Key fresh{whole_key(index), requests_[index].words, index};
        const Key chosen_at{fresh.cycles - reserved_left_.lead(requests_[index]), fresh.words,
                            index};
        if (const auto next = next_key(); next && waits_for(chosen_at, *next)) {
          wholes_.push(chosen_at);
          continue;
        }
        if (!place_whole(index, fresh))
          return pipeline_->finish();
      }
    }
    return pipeline_->finish();
  }

 private:
  bool own_builder_thread() const {
    switch (builder_thread_) {
      case BuilderThread::Calling:
        return false;
      case BuilderThread::OwnWhenLarge:
        return receiver_pairs_.size() + wholes_.size() >= PIPELINE_THREAD_PIECES;
      case BuilderThread::Own:
        return true;
    }
    return false;
  }

  // Whether the request waits as (request, receiver) pairs rather than whole: every ordinary
  // one (kept whole, its piece is all its receivers).
  static bool waits_as_pairs(const TransferRequest& request) { return !request.paired; }

  // Numbers the requests that wait whole in request order, into `slots` (per request), and
  // returns their count: only they keep a RequestState.
  static std::size_t whole_slots(std::span<const TransferRequest> requests,
                                 std::vector<std::uint32_t>& slots) {
    slots.assign(requests.size(), 0);
    std::uint32_t count = 0;
    for (std::size_t index = 0; index < requests.size(); ++index) {
      if (!waits_as_pairs(requests[index]))
        slots[index] = count++;
    }
    return count;
  }

  // Plans every piece the model starts from, each single receiver of a request waiting as pairs
  // and each request waiting whole, and lets them wait in request order. The plans are
  // independent, so on a large phase (or with the builder on a thread of its own in any case)
  // they are made in blocks of requests on the helper threads too; the pieces wait in the same
  // order either way. Returns nothing when the greedy goes on, or how it ends: the refusal of
  // the first request in request order whose planning fails, or a give-up when the give-up is 0.
  std::optional<StrategyResult> prepare() {
    std::size_t pair_count = 0;
    for (std::size_t index = 0; index < requests_.size(); ++index) {
      const TransferRequest& request = requests_[index];
      if (!waits_as_pairs(request))
        continue;
      requests_pairs_[index] = {static_cast<std::uint32_t>(pair_count), {}};
      pair_count += request.receivers.size();
    }
    std::vector<PairShape> shapes(pair_count);
    std::vector<std::optional<ExchangeError>> refusals(requests_.size());
    const bool helped =
        prepare_helpers_ > 0 && (builder_thread_ == BuilderThread::Own ||
                                 pieces_at_most(requests_) >= PIPELINE_THREAD_PIECES);
    for_each_block(
        requests_.size(), PREPARE_BLOCK, helped ? prepare_helpers_ : 0,
        [&](std::size_t begin, std::size_t end) {
          for (std::size_t index = begin; index < end; ++index) {
            if (auto planned = plan_pieces(index, shapes); !planned)
              refusals[index] = planned.error();
          }
        },
        [&] { return give_up_at_.load(std::memory_order_relaxed) == 0; });

    receiver_pairs_.reserve(pair_count);
    receiver_ends_.reserve(pair_count);
    reserve_waiting_pairs();
    for (std::size_t index = 0; index < requests_.size(); ++index) {
      // Every phase lasts at least 0 cycles: a give-up at 0 is met before anything is placed.
      // The give-up only falls, so a block left undone above is met here first.
      if (give_up_at_.load(std::memory_order_relaxed) == 0)
        return StrategyResult(std::nullopt);
      if (refusals[index])
        return StrategyResult(std::unexpected(ScheduleError{index, *refusals[index]}));
      wait(index, shapes);
    }
    return std::nullopt;
  }

  // Room on every receiving tile for the pairs that will wait there, so that the tiles' lists
  // hold no more than their pairs.
  void reserve_waiting_pairs() {
    std::vector<std::size_t> pairs_on(waiting_.size(), 0);
    for (const TransferRequest& request : requests_) {
      if (waits_as_pairs(request)) {
        for (const std::uint16_t tile : request.receivers) {
          if (tile < pairs_on.size())
            ++pairs_on[tile];
        }
      }
    }
    for (std::size_t tile = 0; tile < waiting_.size(); ++tile)
      waiting_[tile].reserve(pairs_on[tile]);
  }

  // The planning of prepare for one request: its whole plan and shape (kept in its state) or
  // every receiver's single-receiver figures (into `shapes`, from the request's first pair, and
  // the sender's ends into its pairs' entry). Writes nothing another request owns.
  std::expected<void, ExchangeError> plan_pieces(std::size_t index, std::span<PairShape> shapes) {
    const TransferRequest& request = requests_[index];
    if (!waits_as_pairs(request)) {
      RequestState& state = states_[whole_slot_[index]];
      state.remaining.resize(request.receivers.size());
      for (std::size_t i = 0; i < state.remaining.size(); ++i)
        state.remaining[i] = static_cast<std::uint16_t>(i);
      auto plan = plan_request(topology_, request);
      if (!plan)
        return fail(plan.error());
      auto shape = plan_shape(*plan, request.words);
      if (!shape)
        return fail(shape.error());
      state.whole_plan = std::move(*plan);
      state.whole_shape = std::move(*shape);
      return {};
    }
    RequestPairs& pairs = requests_pairs_[index];
    for (std::uint16_t receiver = 0; receiver < request.receivers.size(); ++receiver) {
      const std::uint16_t alone[] = {receiver};
      const auto plan = plan_request_piece(topology_, request, alone);
      if (!plan)
        return fail(plan.error());
      const auto shape = plan_shape(*plan, request.words);
      if (!shape)
        return fail(shape.error());
      if (receiver == 0)
        pairs.sender = shape->sender;
      shapes[pairs.first + receiver] = {shape->send_start, shape->receivers.front(),
                                        shape->ends.front()};
    }
    return {};
  }

  // Lets a planned request wait: whole in the heap of whole requests, or as one pair per
  // receiver on the receiving tiles.
  void wait(std::size_t index, std::span<const PairShape> shapes) {
    const TransferRequest& request = requests_[index];
    const auto request_index = static_cast<std::uint32_t>(index);
    if (!waits_as_pairs(request)) {
      wholes_.push({FIRST_KEY.cycles, request.words, request_index});
      return;
    }
    const std::uint32_t first = requests_pairs_[index].first;
    for (std::uint16_t receiver = 0; receiver < request.receivers.size(); ++receiver) {
      const PairShape& shape = shapes[first + receiver];
      std::vector<Pair>& pairs = waiting_[request.receivers[receiver]];
      // The floor starts at the payload start at offset 0.
      receiver_pairs_.push_back({static_cast<std::uint32_t>(pairs.size()),
                                 request.receivers[receiver], false, shape.shift, shape.send_start,
                                 shape.send_start});
      receiver_ends_.push_back(shape.ends);
      pairs.push_back({request_index, request.words, receiver, request.source,
                       !request.reserved.empty(),
                       static_cast<std::uint16_t>(request.receivers.size()), shape.send_start,
                       shape.shift, first, shape.send_start});
    }
  }

  // Whether the tile heap's first key comes first (ties: the tiles); false when it is empty.
  bool tiles_first() const {
    return !tiles_.empty() && (wholes_.empty() || !comes_after(tiles_.top().key, wholes_.top()));
  }

  // The first key waiting in either heap, if any.
  std::optional<Key> next_key() const {
    if (tiles_first())
      return tiles_.top().key;
    if (!wholes_.empty())
      return wholes_.top();
    return std::nullopt;
  }

  std::int64_t reserved_offset(const TransferRequest& request) const {
    std::int64_t offset = 0;
    for (const std::uint16_t tile : request.reserved) {
      if (tile < event_cycles_.size())  // the builder refuses any other
        offset = std::max<std::int64_t>(offset, event_cycles_[tile]);
    }
    return offset;
  }

  // The key a pair waiting on `tile` is chosen by in the model now (its pieces' lead taken off).
  std::int64_t pair_key(const Pair& pair, std::uint16_t tile) const {
    std::int64_t key = std::max({std::int64_t{last_send_end_[pair.source]},
                                 std::int64_t{payload_end_[tile]} + pair.shift.payload,
                                 std::int64_t{source_end_[tile]} + pair.shift.source, pair.floor});
    if (pair.reserved) {
      const TransferRequest& request = requests_[pair.request];
      key =
          std::max(key, reserved_offset(request) + pair.send_start) - reserved_left_.lead(request);
    }
    return key;
  }

  // Fills best_ with the BEST_PAIRS best keys of the pairs waiting on `tile`, in order; returns
  // the last of them when the tile has more pairs (theirs come after it), else nothing.
  std::optional<Key> best_pairs(std::uint16_t tile) {
    best_.clear();
    const std::vector<Pair>& pairs = waiting_[tile];
    for (std::size_t slot = 0; slot < pairs.size(); ++slot) {
      const Pair& pair = pairs[slot];
      const Key key{pair_key(pair, tile), pair.words, pair.request};
      if (best_.size() == BEST_PAIRS && !comes_after(best_.back().key, key))
        continue;
      if (best_.size() == BEST_PAIRS)
        best_.pop_back();
      best_.insert(std::ranges::upper_bound(best_, key, comes_after_key, &Candidate::key),
                   Candidate{key, static_cast<std::uint32_t>(slot)});
    }
    if (pairs.size() > best_.size())
      return best_.back().key;
    return std::nullopt;
  }

  // The model key of a request waiting whole.
  std::int64_t whole_key(std::uint32_t index) const {
    const TransferRequest& request = requests_[index];
    const RequestState& state = states_[whole_slot_[index]];
    const PlanShape& shape = state.whole_shape;
    std::int64_t key = std::max<std::int64_t>({shape.send_start, last_send_end_[request.source],
                                               reserved_offset(request) + shape.send_start});
    for (std::size_t row = 0; row < state.remaining.size(); ++row) {
      const std::uint16_t tile = request.receivers[state.remaining[row]];
      key = std::max({key, std::int64_t{payload_end_[tile]} + shape.receivers[row].payload,
                      std::int64_t{source_end_[tile]} + shape.receivers[row].source});
    }
    return key;
  }

  // Orders the request whole; false when the pipeline has stopped.
  bool place_whole(std::uint32_t index, const Key& key) {
    RequestState& state = states_[whole_slot_[index]];
    const PlanShape& shape = state.whole_shape;
    const auto offset = static_cast<std::uint32_t>(key.cycles - shape.send_start);
    const TransferRequest& request = requests_[index];
    predict_send(request, key.cycles, shape.sender);
    for (std::size_t row = 0; row < state.remaining.size(); ++row) {
      const std::uint16_t tile = request.receivers[state.remaining[row]];
      predict_receive(tile, key.cycles, shape.ends[row]);
      work_.receive(tile, key.cycles, request.words);
    }
    work_.send(request.source, key.cycles, request.words, /*last_piece=*/true);
    reserved_left_.placed(request);
    // The plan stays with the request until the pipeline has placed it.
    return ordered(index, state.remaining, offset, &*state.whole_plan);
  }

  enum class Cut : std::uint8_t { Ordered, Waits, Stopped };

  // Cuts the next piece of the request whose pair `chosen` has the smallest key, and orders it;
  // or, when the piece's key lies beyond the next candidate, lets it wait under that key, kept
  // in pairs_floor_; or finds that the pipeline has stopped.
  Cut place_pairs(const Pair& chosen) {
    // The pair is taken off its tile below: what is needed of it is copied first.
    const std::uint32_t index = chosen.request;
    const std::uint32_t words = chosen.words;
    const std::span<ReceiverPair> receivers =
        std::span(receiver_pairs_).subspan(chosen.first_pair, chosen.receiver_count);
    const std::span<const ReceiverEnds> ends =
        std::span(receiver_ends_).subspan(chosen.first_pair, chosen.receiver_count);
    // The key terms every receiver's pair shares: its sender's last send and reserved tiles.
    const std::int64_t sent = last_send_end_[chosen.source];
    const std::optional<std::int64_t> reserved =
        chosen.reserved ? std::optional(reserved_offset(requests_[index])) : std::nullopt;
    std::int64_t earliest = std::numeric_limits<std::int64_t>::max();
    keys_.clear();
    for (const ReceiverPair& receiver : receivers) {
      std::int64_t key = std::numeric_limits<std::int64_t>::max();
      if (!receiver.placed) {
        key = std::max({sent, std::int64_t{payload_end_[receiver.tile]} + receiver.shift.payload,
                        std::int64_t{source_end_[receiver.tile]} + receiver.shift.source,
                        receiver.floor});
        if (reserved)
          key = std::max(key, *reserved + receiver.send_start);
      }
      keys_.push_back(key);
      earliest = std::min(earliest, key);
    }
    std::int64_t last_to_join = std::numeric_limits<std::int64_t>::max();
    std::int64_t latest = earliest;
    switch (cut_) {
      case MulticastCut::KeepWhole:
      case MulticastCut::ByEarliestStart:
        if (cut_ == MulticastCut::ByEarliestStart)
          last_to_join = earliest + std::int64_t{words};
        for (const std::int64_t key : keys_) {
          if (key <= last_to_join)
            latest = std::max(latest, key);
        }
        break;
      case MulticastCut::WithinSlack:
        latest = last_to_join = slack_cut_end(receivers, chosen.source, words);
        break;
    }
    if (latest > earliest) {
      const std::int64_t lead = chosen.reserved ? reserved_left_.lead(requests_[index]) : 0;
      if (const auto next = next_key();
          next && waits_for(Key{latest - lead, words, index}, *next)) {
        for (ReceiverPair& receiver : receivers) {
          if (!receiver.placed) {
            receiver.floor = std::max(receiver.floor, latest);
            waiting_[receiver.tile][receiver.slot].floor = receiver.floor;
          }
        }
        pairs_floor_ = latest;
        return Cut::Waits;
      }
    }
    // The piece's sender starts its payload at the latest of its receivers' single starts, at
    // offset 0 as at any other.
    piece_.clear();
    std::uint32_t send_start = 0;
    for (std::size_t i = 0; i < receivers.size(); ++i) {
      if (keys_[i] <= last_to_join) {
        piece_.push_back(static_cast<std::uint16_t>(i));
        send_start = std::max(send_start, receivers[i].send_start);
      }
    }
    const TransferRequest& request = requests_[index];
    const auto offset =
        static_cast<std::uint32_t>(std::max<std::int64_t>(latest - std::int64_t{send_start}, 0));
    const std::int64_t payload_start = std::int64_t{offset} + send_start;
    predict_send(request, payload_start, requests_pairs_[index].sender);
    for (const std::uint16_t receiver : piece_) {
      predict_receive(receivers[receiver].tile, payload_start, ends[receiver]);
      remove_pair(receivers[receiver]);
      work_.receive(receivers[receiver].tile, payload_start, words);
    }
    const bool last_piece = std::ranges::all_of(
        receivers, [](const ReceiverPair& receiver) { return receiver.placed; });
    work_.send(request.source, payload_start, words, last_piece);
    if (last_piece)
      reserved_left_.placed(request);
    return ordered(index, piece_, offset, nullptr) ? Cut::Ordered : Cut::Stopped;
  }

  // The key of the next piece cut within slack (keys_ holds the receivers' keys, the placed
  // ones' the largest key): the receivers whose keys are at most it form the piece.
  std::int64_t slack_cut_end(std::span<const ReceiverPair> receivers, std::uint16_t source,
                             std::uint32_t words) {
    // In order of key, ties in receiver order: an insertion, as most requests have few
    // receivers left.
    by_key_.clear();
    for (std::size_t i = 0; i < receivers.size(); ++i) {
      if (receivers[i].placed)
        continue;
      const auto at = std::ranges::upper_bound(by_key_, keys_[i], {},
                                               [&](std::uint16_t other) { return keys_[other]; });
      by_key_.insert(at, static_cast<std::uint16_t>(i));
    }
    const auto horizon = static_cast<std::int64_t>(work_.horizon());
    // At most (2^32 - 1)^2 / 100: no overflow, and far beyond any cycle count.
    const auto wait_limit = static_cast<std::int64_t>(std::uint64_t{words} *
                                                      std::uint64_t{receiver_wait_percent_} / 100);
    // The latest start no member that would wait for a later one lets the piece take.
    std::int64_t cap = std::numeric_limits<std::int64_t>::max();
    std::int64_t latest = keys_[by_key_.front()];
    std::size_t members = 0;
    for (const std::uint16_t i : by_key_) {
      const std::int64_t key = keys_[i];
      if (key > cap)
        break;
      // The member ends by H when the piece starts at most here (or it waits for no one).
      const std::int64_t spare =
          horizon - static_cast<std::int64_t>(work_.receive_words_left(receivers[i].tile));
      cap = std::min(cap, std::max(spare, key));
      if (receiver_wait_percent_ != NO_RECEIVER_WAIT_LIMIT)
        cap = std::min(cap, key + wait_limit);
      latest = key;
      ++members;
    }
    if (members < by_key_.size() &&
        latest + std::int64_t{words} + static_cast<std::int64_t>(work_.send_words_left(source)) >
            horizon)
      return keys_[by_key_.back()];
    return latest;
  }

  // Takes the pair of one of a request's receivers off its tile.
  void remove_pair(ReceiverPair& placed) {
    std::vector<Pair>& pairs = waiting_[placed.tile];
    if (placed.slot + 1 != pairs.size()) {
      pairs[placed.slot] = pairs.back();
      const Pair& moved = pairs[placed.slot];
      receiver_pairs_[moved.first_pair + moved.receiver].slot = placed.slot;
    }
    pairs.pop_back();
    placed.placed = true;
  }

  // The model after a piece whose sender starts its payload at `payload_start`, as predicted.
  void predict_send(const TransferRequest& request, std::int64_t payload_start,
                    const SenderEnds& ends) {
    const SenderRowTiming sender{cycles_at(payload_start),
                                 cycles_at(payload_start + ends.payload_end),
                                 cycles_at(payload_start + ends.horizon)};
    grow(last_send_end_[request.source], sender.end_cycles);
    grow(event_cycles_[request.source], sender.horizon_cycles);
    // What the builder takes on every reserved tile (a piece it accepts has every reserved tile
    // among its tiles).
    const ReservedTileUse reserved = reserved_tile_use(sender);
    for (const std::uint16_t tile : request.reserved) {
      if (tile < last_send_end_.size()) {
        if (reserved.lane)
          grow(last_send_end_[tile], reserved.lane->end);
        grow(event_cycles_[tile], reserved.program_end);
      }
    }
  }
  void predict_receive(std::uint16_t tile, std::int64_t payload_start, const ReceiverEnds& ends) {
    grow(source_end_[tile], cycles_at(payload_start + ends.source_end));
    grow(payload_end_[tile], cycles_at(payload_start + ends.payload_end));
    grow(event_cycles_[tile], cycles_at(payload_start + ends.horizon));
  }

  // Hands the piece to the pipeline and reads back the record that has come due; false when the
  // pipeline has stopped.
  bool ordered(std::uint32_t index, std::span<const std::uint16_t> piece, std::uint32_t offset,
               const MulticastPlan* plan) {
    if (!pipeline_->order(index, piece, offset, plan))
      return false;
    if (pipeline_->ordered() <= PIPELINE_LAG)
      return true;
    const std::size_t due = pipeline_->ordered() - 1 - PIPELINE_LAG;
    const PieceRecord* record = pipeline_->record(due);
    if (record == nullptr)
      return false;
    const PieceOrder& placed = pipeline_->order_at(due);
    const TransferRequest& request = requests_[placed.request];
    grow(last_send_end_[request.source], record->payload_end);
    grow(event_cycles_[request.source], record->source_event_cycles);
    const auto reserved = pipeline_->reserved_records(placed, *record);
    for (std::size_t i = 0; i < reserved.size(); ++i) {
      grow(last_send_end_[request.reserved[i]], record->payload_end);
      grow(event_cycles_[request.reserved[i]], reserved[i]);
    }
    const auto receivers = pipeline_->receivers_of(placed);
    const auto records = pipeline_->receiver_records(placed);
    for (std::size_t i = 0; i < receivers.size(); ++i) {
      const std::uint16_t tile = request.receivers[receivers[i]];
      grow(source_end_[tile], records[i].source_end);
      grow(payload_end_[tile], records[i].payload_end);
      grow(event_cycles_[tile], records[i].event_cycles);
    }
    return true;
  }

  static std::uint32_t cycles_at(std::int64_t cycles) {
    return static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(cycles, 0, std::numeric_limits<std::uint32_t>::max()));
  }
  static void grow(std::uint32_t& value, std::uint32_t to) { value = std::max(value, to); }

  const Topology& topology_;
  std::span<const TransferRequest> requests_;
  MulticastCut cut_;
  const std::atomic<std::uint32_t>& give_up_at_;
  BuilderThread builder_thread_;
  std::uint32_t prepare_helpers_;
  std::uint32_t receiver_wait_percent_;
  // The state of every request waiting whole, at its slot (whole_slots).
  std::vector<std::uint32_t> whole_slot_;
  std::vector<RequestState> states_;
  // The model, per tile: the payload end of its last send, the ends of its receive stream's
  // source and payload intervals and its event cycles; each the larger of what the pieces
  // ordered predict and what the builder's records say.
  std::vector<std::uint32_t> last_send_end_;
  std::vector<std::uint32_t> source_end_;
  std::vector<std::uint32_t> payload_end_;
  std::vector<std::uint32_t> event_cycles_;
  // Per receiving tile, the pairs waiting on it (in no particular order); per request waiting as
  // pairs, its receivers' pairs.
  std::vector<std::vector<Pair>> waiting_;
  std::vector<RequestPairs> requests_pairs_;
  std::vector<ReceiverPair> receiver_pairs_;
  std::vector<ReceiverEnds> receiver_ends_;  // of each receiver's single row, beside its pair
  ReservedWordsLeft reserved_left_;
  std::priority_queue<TileEntry, std::vector<TileEntry>, TileEntryAfter> tiles_;
  std::priority_queue<Key, std::vector<Key>, KeyAfter> wholes_;
  std::optional<PiecePipeline> pipeline_;
  std::vector<std::int64_t> keys_;     // scratch of place_pairs
  std::vector<std::uint16_t> piece_;   // scratch of place_pairs
  std::vector<Candidate> best_;        // scratch of best_pairs
  std::int64_t pairs_floor_ = 0;       // the key of the piece place_pairs let wait last
  std::vector<std::uint16_t> by_key_;  // scratch of slack_cut_end
  WorkLeft work_;
};

}  // namespace

StrategyResult place_greedily(const Topology& topology, std::span<const TransferRequest> requests,
                              MulticastCut cut, const std::atomic<std::uint32_t>& give_up_at,
                              BuilderThread builder_thread, std::uint32_t prepare_helpers,
                              std::uint32_t receiver_wait_percent) {
  return GreedyPlacement(topology, requests, cut, give_up_at, builder_thread, prepare_helpers,
                         receiver_wait_percent)
      .run();
}

}  // namespace ondrix_exchange::scheduling::detail
