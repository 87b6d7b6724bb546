// schedule_phase: places a whole set of transfer requests into one exchange phase, as short as
// the scheduler can find.
//
// Takes the requests of one phase as data (transfer_request.hpp). Every request, or every piece
// of a request cut over subsets of its receivers, goes the builder's road (plan_request, search,
// append_transfer_at), so every rule of placement, emission and validation holds; the finished
// phase is PhaseProgramBuilder::finish's, every program validated. Hands on the phase, where and
// when each request was placed, the lower bound (lower_bound.hpp) and the ratio between them.
//
//   PlacementOrder::AsGiven    the requests in list order, each whole at the earliest offset
//                              searched from 0: exactly what a caller of the builder gets.
//   PlacementOrder::Optimized  up to `effort` strategies, numbered as below, keeping the shortest
//                              phase (the earlier on ties):
//     0. list order, as AsGiven. It runs after strategy 1 and gives up as soon as its phase is
//        as long as the best one found (a phase only grows as it fills); it is skipped when
//        strategy 1 reached the lower bound. So the result is never longer than list order.
//     1. greedy, cutting multicasts within slack: repeatedly place the piece with the earliest
//        payload start (ties: more words, then the lower request index), up to a slack of 64
//        cycles. A multicast's remaining receivers join its next piece in the order of their
//        own earliest starts while every member that would wait for the next one still ends
//        its receives by the model's horizon (the largest tile's payload end plus the words it
//        still has to move) and waits at most receiver_wait_percent % of the words; when one
//        more send would take the sender past the horizon, the piece is all of them. Starts
//        come from a model of every tile's last send, last receive and event cycles
//        (greedy.cpp); the builder's search from there places the piece, and the model learns
//        where a fixed number of pieces later, so that the builder may work on a thread of its
//        own.
//     2. conflict-free classes: every multicast cut into one piece per receiver, the pieces
//        coloured so that no tile sends or receives twice in one class, with as many classes as
//        the busiest tile has pieces; paired requests first, then class by class, in list order
//        inside a class. Two colourings (pieces in list order, and by their sender's payload
//        start alone) each get the class order with the shortest length in a timing model
//        (each piece at the least offset its sender's and receiver's last modelled payloads
//        allow; every order up to 5 classes, pair swaps up to 16, else colour order); the best
//        modelled sequence and the plain one (list-order colouring, colour order) are placed and
//        the shorter kept. Skipped when the words it would make a tile send cannot beat the best
//        phase so far; the modelled sequence is not placed when its modelled length reaches the
//        best phase, a heuristic skip (the model leaves out row tails and controls and is no
//        proven bound); the plain one gives up only by the exact rule.
//     3. greedy keeping every multicast whole; skipped when strategy 1 cut no multicast (it
//        would place the same pieces in the same order) and, below the largest effort, when
//        the best phase lies within CLOSE_TO_BOUND of the bound.
//     4. strategy 1 again with a quarter of the wait limit (src/scheduling/tighter_cut.hpp):
//        where many multicasts meet on the same receivers, waits for later receivers add up
//        along the receive streams, and a tighter limit cuts them shorter. Skipped when the
//        quarter is the same limit (0 %) and, below the largest effort, when the best phase
//        lies within CLOSE_TO_BOUND of the bound.
//   After list order and strategy 1 they are tried in the order 2, 4, 3. Strategies 2, 4 and 3
//   give up like list order, and none runs once a phase reaches the bound.
//   With a bound on program words (ScheduleOptions::program_words_percent), list order runs
//   first and whole, and a later strategy's phase is kept only within that bound of list
//   order's words; when strategy 1's phase holds too many, strategy 1 runs once more without a
//   wait limit (the fewest pieces). The shortest phase kept is the result.
//   With split_multicasts false, strategy 1 keeps multicasts whole and 2, 4 and 3 are skipped.
//   Paired requests are never cut.
// Deterministic: the result depends only on the topology, the requests and the options, and
// not on `threads` (which lets strategies and their parts run beside each other, see
// ScheduleOptions).
// Refused pairs: Optimized carries a paired request that the paired planner refuses for its word
// count (a Schedule error of its rows; never one of the request's form) as ordinary 32-bit words
// (Carriage::OrdinaryWords) when every request that does not plan is such a request whose
// carried form plans, and schedules the carried requests; the lower bound stays the requests'
// own. Otherwise the call fails as below.
// Errors: when a request cannot be planned, or list order meets a refusal and no other strategy
// placed every request, the call fails with the first request list order refuses (its index and
// the planner's or the builder's error), exactly as AsGiven does; nothing partial is returned.
// A failure to finish the phase names the request count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <span>
#include <vector>

#include "ondrix/exchange/phase_builder.hpp"
#include "ondrix/exchange/topology.hpp"
#include "ondrix/scheduling/lower_bound.hpp"
#include "ondrix/scheduling/transfer_request.hpp"

namespace ondrix_exchange::scheduling {

enum class PlacementOrder : std::uint8_t { AsGiven, Optimized };
std::ostream& operator<<(std::ostream& out, PlacementOrder order);

// Strategies an Optimized schedule runs by default, and all of them. A skipped strategy does
// not count: by default list order, 1 and 2, or list order, 1 and 4 when 2 is skipped, or 1 and
// 3 when 4 is skipped too (the whole-multicast greedy helps where wide multicasts would be cut
// into many sends).
inline constexpr std::uint32_t DEFAULT_SCHEDULE_EFFORT = 3;
inline constexpr std::uint32_t MAX_SCHEDULE_EFFORT = 5;
inline constexpr std::uint32_t DEFAULT_SCHEDULE_THREADS = 4;
// Below MAX_SCHEDULE_EFFORT, strategies 3 and 4 do not run once a phase lies within this ratio
// of the lower bound (51/50: 2 % above it).
struct BoundRatio {
  std::uint32_t numerator = 1;
  std::uint32_t denominator = 1;
};
inline constexpr BoundRatio CLOSE_TO_BOUND{51, 50};

// How long strategy 1 lets a receiver of a multicast wait for later receivers, in percent of
// the multicast's words (ScheduleOptions::receiver_wait_percent), and the value that sets no
// limit but the model's horizon.
inline constexpr std::uint32_t DEFAULT_RECEIVER_WAIT_PERCENT = 100;
inline constexpr std::uint32_t NO_RECEIVER_WAIT_LIMIT = 0xffffffff;

// The value of ScheduleOptions::program_words_percent that bounds no program words.
inline constexpr std::uint32_t NO_PROGRAM_WORDS_BOUND = 0xffffffff;

struct ScheduleOptions {
  PlacementOrder order = PlacementOrder::Optimized;
  // Whether a multicast may be cut into several multicasts over subsets of its receivers (each
  // receiver still receives all words at its own address; the sender sends once per piece).
  bool split_multicasts = true;
  // The number of strategies run (list order counts as one, a skipped one not; 0 behaves as 1).
  std::uint32_t effort = DEFAULT_SCHEDULE_EFFORT;
  // How many threads the call may use, the calling one included (0 behaves as 1). The result
  // does not depend on it. A greedy strategy on a phase of many pieces places through a builder
  // on a thread of its own; the lower bound is computed beside strategy 1; at the largest effort
  // strategy 3 starts beside strategy 1, below it from effort 3 on strategy 4 (with 4 threads),
  // and either is stopped when it turns out not to run; strategy 2 places its two sequences at
  // once when a thread is left for it. The default uses all 4 threads. A phase of fewer than
  // 1024 pieces (one per receiver of an ordinary request, one per paired request) runs on the
  // calling thread alone, where a thread would cost more than it gains. Not while a log consumer
  // wants debug events of the library, so that they keep their order.
  std::uint32_t threads = DEFAULT_SCHEDULE_THREADS;
  // The trade between phase length and program words in strategy 1's cuts: a receiver of a
  // multicast waits for its later receivers at most this percentage of the multicast's words
  // (and never past the model's horizon); a receiver that would wait longer goes in a piece of
  // its own. Lower values cut more: shorter phases, more sends and so more program words;
  // NO_RECEIVER_WAIT_LIMIT waits as long as the horizon allows, for the fewest pieces.
  std::uint32_t receiver_wait_percent = DEFAULT_RECEIVER_WAIT_PERCENT;
  // A bound on the program words of an Optimized phase, in percent of list order's (values
  // below 100 behave as 100): a strategy's phase is kept only when its programs hold at most
  // this percentage of the words of list order's programs in total and on the busiest tile, so
  // the result is the shortest phase within the bound, list order's own at worst. With a bound,
  // list order runs whole first, every phase is emitted once more to count its words, and
  // strategy 1 runs a second time without a wait limit when its phase is over the bound; when
  // list order is refused there is nothing to bound against and the shortest phase is kept.
  // NO_PROGRAM_WORDS_BOUND keeps the shortest phase whatever its words.
  std::uint32_t program_words_percent = NO_PROGRAM_WORDS_BOUND;

  friend bool operator==(const ScheduleOptions&, const ScheduleOptions&) = default;
};

// One multicast placed for a request: its receivers (logical tiles, a subset of the request's,
// in the request's order), the offset it was appended at, the timing the builder returned and
// its position among all appends of the phase (0 first): appending every piece's plan at its
// offset in that order rebuilds the phase.
struct PlacedPiece {
  std::vector<std::uint16_t> receivers;
  std::uint32_t offset = 0;
  PhaseTransferTiming timing;
  std::size_t sequence = 0;

  friend bool operator==(const PlacedPiece&, const PlacedPiece&) = default;
};
std::ostream& operator<<(std::ostream& out, const PlacedPiece& piece);

// How a request's bytes reach its receivers (refused_pairs.cpp).
enum class Carriage : std::uint8_t {
  // The request's own plan, whole or cut over subsets of its receivers.
  AsRequested,
  // A paired request the paired planner refuses for its word count: one ordinary multicast of
  // twice its words from its send address to every tile of every receiving pair, at their own
  // receive addresses, with the request's reserved tiles. A paired transfer writes every 8-byte
  // word whole on both tiles of a receiving pair, so each receiver ends with the same bytes.
  OrdinaryWords,
};
std::ostream& operator<<(std::ostream& out, Carriage carriage);

// The pieces of one request in the order they were placed; together they name every receiver
// of the request exactly once. Each piece is a piece of carried_request(request, carriage).
struct PlacedRequest {
  std::vector<PlacedPiece> pieces;
  Carriage carriage = Carriage::AsRequested;

  friend bool operator==(const PlacedRequest&, const PlacedRequest&) = default;
};
std::ostream& operator<<(std::ostream& out, const PlacedRequest& placed);

// The request the pieces of a request carried by `carriage` were planned from (plan_request_piece)
// and appended with: `request` itself for AsRequested.
[[nodiscard]] TransferRequest carried_request(const TransferRequest& request, Carriage carriage);

// Which strategy produced a phase, numbered as above (strategy_number).
enum class Strategy : std::uint8_t {
  ListOrder = 0,
  GreedyCut = 1,
  ConflictFreeClasses = 2,
  GreedyWhole = 3,
  GreedyTighterCut = 4,
};
std::ostream& operator<<(std::ostream& out, Strategy strategy);
[[nodiscard]] constexpr std::uint32_t strategy_number(Strategy strategy) {
  return static_cast<std::uint32_t>(strategy);
}

struct ScheduledPhase {
  PhasePrograms phase;
  std::vector<PlacedRequest> placements;  // one per request, in request order
  PhaseBound lower_bound;
  // phase.event_cycles / lower_bound.cycles; 1 when both are 0.
  double ratio = 1;
  Strategy strategy = Strategy::ListOrder;

  friend bool operator==(const ScheduledPhase&, const ScheduledPhase&) = default;
};

[[nodiscard]] std::expected<ScheduledPhase, ScheduleError> schedule_phase(
    const Topology& topology, std::span<const TransferRequest> requests,
    const ScheduleOptions& options = {});

}  // namespace ondrix_exchange::scheduling
