// A plain form of the greedy strategies' chooser, on one thread: every cut reads the request's
// entry, its receivers' places and each receiver's pair on its tile in turn, where the
// scheduler keeps each waiting receiver's key terms beside the request's list of receivers and
// plans its pairs on several threads. The scheduler's greedy must choose exactly as this one does,
// so the tests compare the two call by call; the pipeline behind both, the pieces' shapes and the
// order of keys (greedy_keys.hpp) are the scheduler's own. Its cut within slack checks every member
// against each receiver that would join, the plain form of the rule the scheduler keeps as one
// running limit.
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
#include "ondrix/exchange/receive_window.hpp"
#include "ondrix/exchange/row_timing.hpp"
#include "ondrix_testing/reference_greedy.hpp"
#include "piece_pipeline.hpp"
#include "strategies.hpp"

namespace ondrix_exchange::scheduling::detail::reference {
namespace {

// A (request, receiver) pair waiting on its receiving tile: one receiver's single-receiver piece.
struct Pair {
  std::uint32_t request = 0;
  std::uint32_t words = 0;
  std::uint16_t receiver = 0;  // index into the request's receivers
  std::uint16_t source = 0;
  bool reserved = false;  // the request names reserved tiles
  std::uint32_t send_start = 0;
  ReceiverShift shift;
  // No key is below it: the payload start at offset 0, or the key of a piece the pair belonged
  // to that had to wait.
  std::int64_t floor = 0;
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
  ReceiverEnds ends;  // of its single row
};
struct RequestPairs {
  std::uint32_t first = 0;  // into the receiver pairs of all requests
  std::uint16_t count = 0;
  SenderEnds sender;  // of a single-receiver piece's sender row
};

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
                  BuilderThread builder_thread, std::uint32_t receiver_wait_percent)
      : topology_(topology),
        requests_(requests),
        cut_(cut),
        give_up_at_(give_up_at),
        builder_thread_(builder_thread),
        receiver_wait_percent_(receiver_wait_percent),
        states_(requests.size()),
        last_send_end_(topology.tile_count(), 0),
        source_end_(topology.tile_count(), 0),
        payload_end_(topology.tile_count(), 0),
        event_cycles_(topology.tile_count(), 0),
        waiting_(topology.tile_count()),
        requests_pairs_(requests.size()),
        reserved_left_(topology.tile_count(), requests) {}

  StrategyResult run() && {
    for (std::size_t index = 0; index < requests_.size(); ++index) {
      // Every phase lasts at least 0 cycles: a give-up at 0 is met before anything is placed.
      if (give_up_at_.load(std::memory_order_relaxed) == 0)
        return std::nullopt;
      if (auto prepared = prepare(index); !prepared)
        return std::unexpected(ScheduleError{index, prepared.error()});
    }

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
        const Key best = best_.front();
        const std::optional<Key> next = next_key();
        // The best pairs in turn: one that comes first goes; one whose piece has to wait comes
        // back under the piece's key, and the next one is asked. Past `limit` the tile's other
        // pairs may come first: the tile is looked at again.
        for (std::size_t position = 0;; ++position) {
          if (position == best_.size() || (limit && comes_after(best_[position], *limit))) {
            tiles_.push({best, tile});
            break;
          }
          const Key candidate = best_[position];
          if (next && waits_for(candidate, *next)) {
            tiles_.push({candidate, tile});
            break;
          }
          const Cut cut = place_pairs(candidate.request, candidate.words);
          if (cut == Cut::Stopped)
            return pipeline_->finish();
          if (cut == Cut::Waits) {
            // It waits: under its piece's key, among the rest.
            const Key waiting{pairs_floor_, candidate.words, candidate.request};
            const auto rest = best_.begin() + static_cast<std::ptrdiff_t>(position) + 1;
            best_.insert(std::ranges::upper_bound(rest, best_.end(), waiting, comes_after_key),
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
        // Chosen by its key less its reservations' lead, placed at its key.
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

  std::expected<void, ExchangeError> prepare(std::size_t index) {
    const TransferRequest& request = requests_[index];
    RequestState& state = states_[index];
    const auto request_index = static_cast<std::uint32_t>(index);
    if (!waits_as_pairs(request)) {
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
      wholes_.push({FIRST_KEY.cycles, request.words, request_index});
      return {};
    }
    requests_pairs_[index] = {static_cast<std::uint32_t>(receiver_pairs_.size()),
                              static_cast<std::uint16_t>(request.receivers.size()),
                              {}};
    for (std::uint16_t receiver = 0; receiver < request.receivers.size(); ++receiver) {
      const std::uint16_t alone[] = {receiver};
      const auto plan = plan_request_piece(topology_, request, alone);
      if (!plan)
        return fail(plan.error());
      const auto shape = plan_shape(*plan, request.words);
      if (!shape)
        return fail(shape.error());
      if (receiver == 0)
        requests_pairs_[index].sender = shape->sender;
      std::vector<Pair>& pairs = waiting_[request.receivers[receiver]];
      receiver_pairs_.push_back({static_cast<std::uint32_t>(pairs.size()),
                                 request.receivers[receiver], false, shape->ends.front()});
      // The floor starts at the payload start at offset 0.
      pairs.push_back({request_index, request.words, receiver, request.source,
                       !request.reserved.empty(), shape->send_start, shape->receivers.front(),
                       shape->send_start});
    }
    return {};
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

  // The key of a pair waiting on `tile` in the model now.
  std::int64_t pair_key(const Pair& pair, std::uint16_t tile) const {
    std::int64_t key = std::max({std::int64_t{last_send_end_[pair.source]},
                                 std::int64_t{payload_end_[tile]} + pair.shift.payload,
                                 std::int64_t{source_end_[tile]} + pair.shift.source, pair.floor});
    if (pair.reserved)
      key = std::max(key, reserved_offset(requests_[pair.request]) + pair.send_start);
    return key;
  }

  // Fills best_ with the BEST_PAIRS best keys of the pairs waiting on `tile`, in order; returns
  // the last of them when the tile has more pairs (theirs come after it), else nothing.
  std::optional<Key> best_pairs(std::uint16_t tile) {
    best_.clear();
    const std::vector<Pair>& pairs = waiting_[tile];
    for (const Pair& pair : pairs) {
      // Chosen by its key less its reservations' lead.
      const std::int64_t lead = pair.reserved ? reserved_left_.lead(requests_[pair.request]) : 0;
      const Key key{pair_key(pair, tile) - lead, pair.words, pair.request};
      if (best_.size() == BEST_PAIRS && !comes_after(best_.back(), key))
        continue;
      if (best_.size() == BEST_PAIRS)
        best_.pop_back();
      best_.insert(std::ranges::upper_bound(best_, key, comes_after_key), key);
    }
    if (pairs.size() > best_.size())
      return best_.back();
    return std::nullopt;
  }

  // The model key of a request waiting whole.
  std::int64_t whole_key(std::uint32_t index) const {
    const TransferRequest& request = requests_[index];
    const RequestState& state = states_[index];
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
    RequestState& state = states_[index];
    const PlanShape& shape = state.whole_shape;
    const auto offset = static_cast<std::uint32_t>(key.cycles - shape.send_start);
    const TransferRequest& request = requests_[index];
    predict_send(request, key.cycles, shape.sender);
    for (std::size_t row = 0; row < state.remaining.size(); ++row) {
      predict_receive(request.receivers[state.remaining[row]], key.cycles, shape.ends[row]);
      work_.receive(request.receivers[state.remaining[row]], key.cycles, request.words);
    }
    work_.send(request.source, key.cycles, request.words, true);
    reserved_left_.placed(request);
    // The plan stays with the request until the pipeline has placed it.
    return ordered(index, state.remaining, offset, &*state.whole_plan);
  }

  // The receivers of a request waiting as pairs: where each one's pair waits, in receiver
  // order (placed ones included).
  std::span<ReceiverPair> receiver_pairs(std::uint32_t index) {
    const RequestPairs& pairs = requests_pairs_[index];
    return std::span(receiver_pairs_).subspan(pairs.first, pairs.count);
  }

  enum class Cut : std::uint8_t { Ordered, Waits, Stopped };

  // Cuts the next piece of the request one of whose pairs has the smallest key, and orders it;
  // or, when the piece's key lies beyond the next candidate, lets it wait under that key, kept
  // in pairs_floor_; or finds that the pipeline has stopped.
  Cut place_pairs(std::uint32_t index, std::uint32_t words) {
    const std::span<ReceiverPair> receivers = receiver_pairs(index);
    std::int64_t earliest = std::numeric_limits<std::int64_t>::max();
    keys_.clear();
    starts_.clear();
    for (const ReceiverPair& receiver : receivers) {
      if (receiver.placed) {
        keys_.push_back(std::numeric_limits<std::int64_t>::max());
        starts_.push_back(0);
      } else {
        const Pair& pair = waiting_[receiver.tile][receiver.slot];
        keys_.push_back(pair_key(pair, receiver.tile));
        starts_.push_back(pair.send_start);
      }
      earliest = std::min(earliest, keys_.back());
    }
    std::int64_t last_to_join = cut_ == MulticastCut::ByEarliestStart
                                    ? earliest + std::int64_t{words}
                                    : std::numeric_limits<std::int64_t>::max();
    if (cut_ == MulticastCut::WithinSlack)
      last_to_join = slack_cut_end(index, words);
    std::int64_t latest = earliest;
    for (const std::int64_t key : keys_) {
      if (key <= last_to_join)
        latest = std::max(latest, key);
    }
    const TransferRequest& request = requests_[index];
    if (latest > earliest) {
      const Key chosen_at{latest - reserved_left_.lead(request), words, index};
      if (const auto next = next_key(); next && waits_for(chosen_at, *next)) {
        for (const ReceiverPair& receiver : receivers) {
          if (!receiver.placed) {
            Pair& pair = waiting_[receiver.tile][receiver.slot];
            pair.floor = std::max(pair.floor, latest);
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
        send_start = std::max(send_start, starts_[i]);
      }
    }
    const auto offset =
        static_cast<std::uint32_t>(std::max<std::int64_t>(latest - std::int64_t{send_start}, 0));
    const std::int64_t payload_start = std::int64_t{offset} + send_start;
    predict_send(request, payload_start, requests_pairs_[index].sender);
    for (const std::uint16_t receiver : piece_) {
      predict_receive(request.receivers[receiver], payload_start, receivers[receiver].ends);
      remove_pair(index, receiver);
      work_.receive(request.receivers[receiver], payload_start, words);
    }
    const bool last_piece = std::ranges::all_of(receivers, &ReceiverPair::placed);
    work_.send(request.source, payload_start, words, last_piece);
    if (last_piece)
      reserved_left_.placed(request);
    return ordered(index, piece_, offset, nullptr) ? Cut::Ordered : Cut::Stopped;
  }

  // The largest key of the next piece cut within slack, from keys_: the remaining receivers in
  // order of key (ties: receiver order) join while every member either has the joining one's
  // key or, starting there, still ends its receives by the horizon and waits no longer than
  // the wait limit; when one more send would
  // take the sender past the horizon, every remaining receiver joins.
  std::int64_t slack_cut_end(std::uint32_t index, std::uint32_t words) const {
    const std::span<const ReceiverPair> receivers =
        std::span(receiver_pairs_)
            .subspan(requests_pairs_[index].first, requests_pairs_[index].count);
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < receivers.size(); ++i) {
      if (!receivers[i].placed)
        order.push_back(i);
    }
    std::ranges::stable_sort(order,
                             [&](std::size_t a, std::size_t b) { return keys_[a] < keys_[b]; });
    const auto horizon = static_cast<std::int64_t>(work_.horizon());
    const auto waits_at_most = [&](std::int64_t wait) {
      return receiver_wait_percent_ == NO_RECEIVER_WAIT_LIMIT ||
             static_cast<std::uint64_t>(wait) * 100 <=
                 std::uint64_t{words} * std::uint64_t{receiver_wait_percent_};
    };
    std::vector<std::size_t> members;
    for (const std::size_t joining : order) {
      const bool fits = std::ranges::all_of(members, [&](std::size_t member) {
        return keys_[member] == keys_[joining] ||
               (keys_[joining] + static_cast<std::int64_t>(
                                     work_.receive_words_left(receivers[member].tile)) <=
                    horizon &&
                waits_at_most(keys_[joining] - keys_[member]));
      });
      if (!fits)
        break;
      members.push_back(joining);
    }
    const std::int64_t latest = keys_[members.back()];
    const auto sender_left =
        static_cast<std::int64_t>(work_.send_words_left(requests_[index].source));
    if (members.size() < order.size() && latest + std::int64_t{words} + sender_left > horizon)
      return keys_[order.back()];
    return latest;
  }

  // Takes the pair of the request's receiver off its tile.
  void remove_pair(std::uint32_t index, std::uint16_t receiver) {
    ReceiverPair& placed = receiver_pairs(index)[receiver];
    std::vector<Pair>& pairs = waiting_[placed.tile];
    if (placed.slot + 1 != pairs.size()) {
      pairs[placed.slot] = pairs.back();
      const Pair& moved = pairs[placed.slot];
      receiver_pairs(moved.request)[moved.receiver].slot = placed.slot;
    }
    pairs.pop_back();
    placed.placed = true;
  }

  // The model after a piece whose sender starts its payload at `payload_start`, as predicted.
  void predict_send(const TransferRequest& request, std::int64_t payload_start,
                    const SenderEnds& ends) {
    const auto payload_end = cycles_at(payload_start + ends.payload_end);
    const auto horizon = cycles_at(payload_start + ends.horizon);
    grow(last_send_end_[request.source], payload_end);
    grow(event_cycles_[request.source], horizon);
    // The builder keeps the payload's interval taken on every reserved tile's lane as well (a
    // piece it accepts has every reserved tile among its tiles).
    for (const std::uint16_t tile : request.reserved) {
      if (tile < last_send_end_.size()) {
        grow(last_send_end_[tile], payload_end);
        grow(event_cycles_[tile], horizon);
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
  std::uint32_t receiver_wait_percent_;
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
  ReservedWordsLeft reserved_left_;  // the lead of reserving requests (greedy_keys.hpp)
  std::vector<ReceiverPair> receiver_pairs_;
  std::priority_queue<TileEntry, std::vector<TileEntry>, TileEntryAfter> tiles_;
  std::priority_queue<Key, std::vector<Key>, KeyAfter> wholes_;
  std::optional<PiecePipeline> pipeline_;
  std::vector<std::int64_t> keys_;     // scratch of place_pairs
  std::vector<std::uint32_t> starts_;  // scratch of place_pairs
  std::vector<std::uint16_t> piece_;   // scratch of place_pairs
  std::vector<Key> best_;              // scratch of best_pairs
  std::int64_t pairs_floor_ = 0;       // the key of the piece place_pairs let wait last
  WorkLeft work_;
};

}  // namespace

StrategyResult place_greedily(const Topology& topology, std::span<const TransferRequest> requests,
                              MulticastCut cut, const std::atomic<std::uint32_t>& give_up_at,
                              BuilderThread builder_thread, std::uint32_t receiver_wait_percent) {
  return GreedyPlacement(topology, requests, cut, give_up_at, builder_thread, receiver_wait_percent)
      .run();
}

}  // namespace ondrix_exchange::scheduling::detail::reference
