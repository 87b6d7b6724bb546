// The greedy's placements, carried out by the builder behind the chooser.
//
// The greedy orders pieces one after the other, each with the offset its model gives; the
// pipeline plans each piece, searches it with the builder from that offset and appends it, in
// the order given. The greedy reads what the builder did to a piece's tiles (its record) only
// PIPELINE_LAG orders later and goes by its own prediction until then, so each choice depends
// on the records of pieces ordered at least that many orders before it and never on when they
// arrive. The builder may therefore run on a thread of its own, beside the chooser, and the
// phase stays the same:
//
//   chooser   order 0, order 1, ..., order k, [record k - LAG], order k + 1, ...
//   builder           place 0, place 1, ..., place k - LAG, ...
//
// So only the last PIPELINE_LAG + 2 orders are ever read, by either thread (the chooser has read
// the record of order k - LAG before it hands over order k + 1): orders, records and the pools
// of their receivers and reserved tiles are rings of a few times that many, whatever the phase's
// size. An order's receivers stay contiguous in their pool: one that would wrap starts at the
// beginning instead.
//
// The pipeline stops at the first piece the builder refuses, or after the first piece that
// makes the phase reach the give-up; its outcome is then that refusal or that give-up, whatever
// was ordered after the piece.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ondrix/exchange/multicast.hpp"
#include "ondrix/exchange/topology.hpp"
#include "ondrix/scheduling/transfer_request.hpp"
#include "strategies.hpp"
#include "work_threads.hpp"

namespace ondrix_exchange::scheduling::detail {

// How many orders the greedy goes ahead of what it has read back from the builder.
inline constexpr std::size_t PIPELINE_LAG = 32;

// Each thread of the pipeline that has to wait for the other sleeps until the other is this
// many orders further (or can go no further), so that the two wake each other once for that
// many pieces rather than at every piece.
inline constexpr std::size_t PIPELINE_WAKE_STEP = PIPELINE_LAG / 2;

// Below this many pieces at most, a thread of its own gains the builder less than it costs.
inline constexpr std::size_t PIPELINE_THREAD_PIECES = 4096;

// The most pieces a greedy strategy places for `requests`: one per receiver of an ordinary
// request, one per paired request. The measure of a phase's work that decides which of its
// parts get threads of their own.
[[nodiscard]] inline std::size_t pieces_at_most(std::span<const TransferRequest> requests) {
  std::size_t pieces = 0;
  for (const TransferRequest& request : requests)
    pieces += request.paired ? 1 : request.receivers.size();
  return pieces;
}

// One piece to place: the request, its receivers (indices into the request's receivers, in
// request order, in the pipeline's pool), the offset the search starts from, and the plan when
// one was prepared for the piece (it must outlive the pipeline); without one the piece is
// planned with plan_request_piece.
struct PieceOrder {
  std::uint32_t request = 0;
  PoolRun receivers;
  std::uint32_t offset = 0;
  const MulticastPlan* plan = nullptr;
};

// What the builder left on the tiles of one placed piece, read right after its append: the
// sender's payload end and event cycles, each receiver's stream ends and event cycles (in the
// order's receiver order, beside its receivers in the pool) and each reserved tile's event
// cycles (in the request's order, from `first_reserved` in the pool of those).
struct ReceiverRecord {
  std::uint32_t source_end = 0;
  std::uint32_t payload_end = 0;
  std::uint32_t event_cycles = 0;
};
struct PieceRecord {
  std::uint32_t payload_end = 0;
  std::uint32_t source_event_cycles = 0;
  std::size_t first_reserved = 0;
};

// How much a pipeline may be handed: pieces, receivers over all pieces (every receiver of a
// request is in one piece), and reserved tiles over all pieces (one per piece and tile). The
// rings take no more than that.
struct PipelineCapacity {
  std::size_t pieces = 0;
  std::size_t receivers = 0;
  std::size_t reserved = 0;
};

class PiecePipeline {
 public:
  // At most `capacity` is ordered. With `own_thread` the builder runs on a thread of its own
  // (on the calling one when the thread cannot be started).
  PiecePipeline(const Topology& topology, std::span<const TransferRequest> requests,
                PhaseDraft draft, const std::atomic<std::uint32_t>& give_up_at,
                PipelineCapacity capacity, bool own_thread);
  PiecePipeline(const PiecePipeline&) = delete;
  PiecePipeline& operator=(const PiecePipeline&) = delete;
  ~PiecePipeline();

  // Hands over the next piece: the request's receivers at `receivers`, searched from `offset`,
  // with `plan` when one was prepared. False once the builder has stopped (nothing more is
  // placed).
  bool order(std::uint32_t request, std::span<const std::uint16_t> receivers, std::uint32_t offset,
             const MulticastPlan* plan);
  [[nodiscard]] std::size_t ordered() const { return ordered_count_; }
  // Order `index`, one of the last PIPELINE_LAG + 2 handed over.
  [[nodiscard]] const PieceOrder& order_at(std::size_t index) const {
    return orders_[index % orders_.size()];
  }
  [[nodiscard]] std::span<const std::uint16_t> receivers_of(const PieceOrder& order) const {
    return order.receivers.in(std::span(receiver_pool_));
  }

  // The record of piece `index` (one of the last PIPELINE_LAG + 2 ordered), once the builder
  // has placed it; nothing when the builder stopped before it.
  [[nodiscard]] const PieceRecord* record(std::size_t index);
  [[nodiscard]] std::span<const ReceiverRecord> receiver_records(const PieceOrder& order) const {
    return order.receivers.in(std::span(receiver_records_));
  }
  [[nodiscard]] std::span<const std::uint32_t> reserved_records(const PieceOrder& order,
                                                                const PieceRecord& record) const {
    return std::span(reserved_records_)
        .subspan(record.first_reserved, requests_[order.request].reserved.size());
  }

  // Waits for every ordered piece and returns the outcome: the phase, a give-up or the refusal.
  // An exception the builder's thread met is thrown here.
  [[nodiscard]] StrategyResult finish();

 private:
  // Places piece `index`; false when the pipeline stops there (refusal_ says why, or nothing
  // for a give-up).
  bool build(std::size_t index);
  void run_builder();

  // The next run of `count` entries in a ring of `size`, whose next free entry is at `next`
  // (counted from the start, never wrapped): from `next`, or from the ring's next start when the
  // run would wrap. Moves `next` past the run.
  static PoolRun take_run(std::size_t& next, std::size_t count, std::size_t size);

  static constexpr std::uint64_t CLOSED = std::uint64_t{1} << 63;
  static constexpr std::uint64_t STOPPED = std::uint64_t{1} << 62;
  static constexpr std::uint64_t COUNT = STOPPED - 1;

  const Topology& topology_;
  std::span<const TransferRequest> requests_;
  PhaseDraft draft_;
  const std::atomic<std::uint32_t>& give_up_at_;
  // Written by the chooser up to ordered_, read by the builder (rings, see above).
  std::vector<PieceOrder> orders_;
  std::vector<std::uint16_t> receiver_pool_;
  std::size_t receivers_ordered_ = 0;
  // Written by the builder up to built_, read by the chooser (rings, see above).
  std::vector<PieceRecord> records_;
  std::vector<ReceiverRecord> receiver_records_;
  std::vector<std::uint32_t> reserved_records_;
  std::size_t reserved_recorded_ = 0;
  std::size_t ordered_count_ = 0;
  // Orders handed over (with CLOSED once no more come, or when the chooser leaves early) and
  // pieces placed (with STOPPED once the builder stopped): the only state both threads write.
  support::ProgressCount ordered_;
  support::ProgressCount built_;
  std::atomic<bool> cancelled_{false};
  // Why the builder stopped: a refusal, or nothing for a give-up. Written before STOPPED.
  std::optional<ScheduleError> refusal_;
  std::vector<std::uint16_t> tiles_;  // the builder's scratch: the logical tiles of a piece
  bool stopped_ = false;              // the calling thread's view, also for the builder run on it
  // Declared last, so that it is joined before the state the builder uses goes.
  support::WorkThread builder_;
};

}  // namespace ondrix_exchange::scheduling::detail
