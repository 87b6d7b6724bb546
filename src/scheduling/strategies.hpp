// The placement strategies of schedule_phase and what they share: a phase under construction
// and the one way a piece of a request is placed into it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ondrix/exchange/multicast.hpp"
#include "ondrix/exchange/phase_builder.hpp"
#include "ondrix/exchange/topology.hpp"
#include "ondrix/scheduling/schedule.hpp"
#include "ondrix/scheduling/transfer_request.hpp"

namespace ondrix_exchange::scheduling::detail {

// `count` consecutive entries from `first` of a pool that the records of many pieces share.
struct PoolRun {
  std::uint32_t first = 0;
  std::uint32_t count = 0;

  template <class T>
  [[nodiscard]] std::span<T> in(std::span<T> pool) const {
    return pool.subspan(first, count);
  }

  friend bool operator==(const PoolRun&, const PoolRun&) = default;
};

// A half-open interval [start, end) of phase cycles: a payload or source interval of a row.
struct CycleInterval {
  std::uint32_t start = 0;
  std::uint32_t end = 0;

  friend bool operator==(const CycleInterval&, const CycleInterval&) = default;
};

// The pieces a phase holds, in the order they were appended, with the timing the builder gave
// each: a few bytes per piece and receiver, in blocks, with no allocation of its own per piece,
// turned into PlacedRequest values only for the phase a call hands on.
class DraftPieces {
 public:
  // One piece: its request, offset, receivers (in the pool of them) and sender timing.
  struct Piece {
    std::uint32_t request = 0;
    std::uint32_t offset = 0;
    PoolRun receivers;
    CycleInterval payload;  // the sender row's
    std::uint32_t sender_horizon = 0;
    std::uint32_t horizon = 0;
  };
  // One receiver of a piece: its logical tile and its window's payload interval, horizon and
  // source interval.
  struct Receiver {
    CycleInterval payload;
    std::uint32_t horizon = 0;
    CycleInterval source;
    std::uint16_t tile = 0;
  };

  explicit DraftPieces(std::size_t request_count = 0) : request_count_(request_count) {}

  void append(std::uint32_t request, std::span<const std::uint16_t> tiles, std::uint32_t offset,
              const PhaseTransferTiming& timing);
  [[nodiscard]] std::size_t size() const { return pieces_.size(); }
  [[nodiscard]] const Piece& back() const { return pieces_.back(); }

  // Per request, its pieces in the order they were placed; `helpers` threads besides the
  // calling one may build them (the result is the same).
  [[nodiscard]] std::vector<PlacedRequest> placed_requests(std::uint32_t helpers = 0) const;

  friend bool operator==(const DraftPieces&, const DraftPieces&) = default;

 private:
  std::size_t request_count_ = 0;
  // In blocks rather than one array each, so that growing never copies a large phase's pieces
  // nor holds twice their room.
  std::deque<Piece> pieces_;
  std::deque<Receiver> receivers_;
};

// A phase that one strategy is filling: the builder and the pieces placed so far.
struct PhaseDraft {
  PhaseProgramBuilder builder;
  DraftPieces pieces;
  // The largest horizon placed so far: the phase's length, which never shrinks.
  std::uint32_t length = 0;
  // Per tile, the words it still has to receive; and the largest, over the tiles that received
  // so far, of their payload end plus those words. Receives on a tile follow each other, so the
  // finished phase lasts at least that long, whatever comes next.
  std::vector<std::uint64_t> receive_words_left;
  std::uint64_t committed_length = 0;

  PhaseDraft(std::uint16_t tile_count, std::span<const TransferRequest> requests);

  // A length the finished phase cannot stay below: the larger of the two above.
  [[nodiscard]] std::uint64_t least_final_length() const {
    return std::max<std::uint64_t>(length, committed_length);
  }
  [[nodiscard]] std::size_t pieces_placed() const { return pieces.size(); }

  // Searches the piece of request `index` with receivers `tiles` (logical tiles, one per row of
  // `plan`) from `requested`, encodability included, and appends it there; records the piece.
  // The builder's errors pass through and leave the draft unchanged.
  [[nodiscard]] std::expected<void, ExchangeError> place_piece(const TransferRequest& request,
                                                               std::size_t index,
                                                               std::span<const std::uint16_t> tiles,
                                                               const MulticastPlan& plan,
                                                               std::uint32_t requested);

  // Request `index` whole with its `plan` (plan_request's result) from cycle 0, as list order
  // places it: false once the draft then reaches `give_up_at` (the caller gives up); a planning
  // error or the builder's refusal as the request's error.
  [[nodiscard]] std::expected<bool, ScheduleError> place_whole(
      const TransferRequest& request, std::size_t index,
      const std::expected<MulticastPlan, ExchangeError>& plan, std::uint32_t give_up_at);
};

// What a strategy hands back: the complete draft; nothing when it gave up because its phase
// reached `give_up_at` cycles and so cannot be shorter than one found before; or the refusal
// it met (the request and the error).
using StrategyResult = std::expected<std::optional<PhaseDraft>, ScheduleError>;
inline constexpr std::uint32_t NEVER_GIVE_UP = std::numeric_limits<std::uint32_t>::max();

// Lowers a give-up that a strategy on another thread reads to `cycles`, unless it is lower
// already: a give-up only falls as shorter phases are found.
inline void lower_give_up(std::atomic<std::uint32_t>& give_up, std::uint32_t cycles) {
  std::uint32_t current = give_up.load(std::memory_order_relaxed);
  while (cycles < current &&
         !give_up.compare_exchange_weak(current, cycles, std::memory_order_relaxed)) {
  }
}

// Every request whole with its plan (plan_request's result), in list order, searched from 0:
// what a caller of the builder gets. A planning error is the refusal of its request. With no
// `plans` (an empty span), each request is planned as its turn comes, so that a list order that
// gives up early plans only what it placed.
[[nodiscard]] StrategyResult place_in_list_order(
    const Topology& topology, std::span<const TransferRequest> requests,
    std::span<const std::expected<MulticastPlan, ExchangeError>> plans, std::uint32_t give_up_at);

// How the greedy cuts a multicast (greedy.cpp): never; where its receivers' earliest starts
// spread by more than its words; or where a wait would take a receiver past the model's
// horizon or the wait limit, unless another send would take the sender past the horizon.
enum class MulticastCut : std::uint8_t { KeepWhole, ByEarliestStart, WithinSlack };

// Where the greedy's builder runs (piece_pipeline.hpp): on the calling thread, on a thread of
// its own when the phase has enough pieces to gain from it, or on its own in any case. The
// phase is the same.
enum class BuilderThread : std::uint8_t { Calling, OwnWhenLarge, Own };

// Strategies 1 and 3 of schedule.hpp: the piece with the earliest payload start first. The
// greedy reads `give_up_at` after every piece, so another thread may lower it while the greedy
// runs (0 stops it at the next piece). Planning the pieces it starts from may use up to
// `prepare_helpers` threads besides the calling one, before the builder's starts: on a phase
// of at least PIPELINE_THREAD_PIECES pieces, or with BuilderThread::Own on any. The phase is
// the same. With MulticastCut::WithinSlack, a receiver waits for later receivers of its
// multicast at most `receiver_wait_percent` % of the multicast's words
// (ScheduleOptions::receiver_wait_percent).
[[nodiscard]] StrategyResult place_greedily(
    const Topology& topology, std::span<const TransferRequest> requests, MulticastCut cut,
    const std::atomic<std::uint32_t>& give_up_at,
    BuilderThread builder_thread = BuilderThread::Calling, std::uint32_t prepare_helpers = 0,
    std::uint32_t receiver_wait_percent = DEFAULT_RECEIVER_WAIT_PERCENT);

// Strategy 2 of schedule.hpp: one piece per receiver, conflict-free classes in turn. With
// `second_thread`, the two colourings are made at once, and so are the chosen and the plain
// sequence placed, the second of each on a thread of its own; the result is the same.
[[nodiscard]] StrategyResult place_in_conflict_free_classes(
    const Topology& topology, std::span<const TransferRequest> requests, std::uint32_t give_up_at,
    bool second_thread);

// Strategy 2 in two steps: everything before its placements (the paired requests placed whole,
// the other requests cut into edges, both colourings and their class orders), which does not
// depend on the give-up and so may be made beside another strategy, then the placements with
// the give-up known. place_in_conflict_free_classes is the two in turn; the result is the same.
// `second_thread` lets the preparation make its two colourings at once.
struct PreparedClasses;
struct PreparedClassesDeleter {
  void operator()(PreparedClasses* prepared) const;
};
using PreparedClassesPtr = std::unique_ptr<PreparedClasses, PreparedClassesDeleter>;
[[nodiscard]] PreparedClassesPtr prepare_conflict_free_classes(
    const Topology& topology, std::span<const TransferRequest> requests, bool second_thread);
[[nodiscard]] StrategyResult place_prepared_classes(const Topology& topology,
                                                    std::span<const TransferRequest> requests,
                                                    const PreparedClasses& prepared,
                                                    std::uint32_t give_up_at, bool second_thread);

// One piece of strategy 2 as its timing model sees it: the sending and the receiving tile and
// the payload intervals the piece has when placed alone at offset 0.
struct ModelPiece {
  std::uint16_t sender = 0;
  std::uint16_t receiver = 0;
  CycleInterval send;
  CycleInterval receive;
};

// The timing model of strategy 2 (conflict_classes.cpp). Pieces are placed one after the other,
// each at the least offset at which its send starts no earlier than the sender's last modelled
// send ended and its receive no earlier than the receiver's last modelled receive ended (and no
// earlier than `tile_start` of either tile). Returns the largest payload end, and through
// `at_length` how many tiles end there. It leaves out everything else the builder checks (row
// tails, controls, encodability), so it orders candidates; it proves nothing.
struct ModelLength {
  std::uint64_t length = 0;
  std::uint32_t at_length = 0;

  friend auto operator<=>(const ModelLength&, const ModelLength&) = default;
};
[[nodiscard]] ModelLength modelled_length(std::span<const ModelPiece> pieces,
                                          std::span<const std::size_t> sequence,
                                          std::span<const std::uint32_t> tile_start);

// Pieces grouped by colour, each group in its given order, and a class order: a permutation of
// 0..classes.size(). Returns the class order, among those tried, with the shortest modelled
// length (the earlier on ties), starting from the identity: every order when there are at most
// FULL_ORDER_SEARCH classes; otherwise, up to CLASS_SWAP_PASSES passes over every pair of
// classes, swapping a pair when that shortens the modelled length, for at most
// SWAP_SEARCH_CLASSES classes; beyond, the identity.
inline constexpr std::size_t FULL_ORDER_SEARCH = 5;
inline constexpr std::size_t SWAP_SEARCH_CLASSES = 16;
inline constexpr std::uint32_t CLASS_SWAP_PASSES = 3;
struct ClassOrder {
  std::vector<std::uint32_t> order;
  ModelLength modelled;
};
[[nodiscard]] ClassOrder choose_class_order(std::span<const ModelPiece> pieces,
                                            std::span<const std::vector<std::size_t>> classes,
                                            std::span<const std::uint32_t> tile_start);

// The most words any tile would send with every ordinary multicast cut into one piece per
// receiver: no phase of strategy 2 is shorter.
[[nodiscard]] std::uint64_t words_sent_when_cut(const Topology& topology,
                                                std::span<const TransferRequest> requests);

// Colours the edges (left[e], right[e]) of a bipartite multigraph whose vertices on each side
// are numbered below `vertex_count` with as many colours as the largest vertex degree, so that
// no two edges meeting at a vertex share a colour (alternating-path recolouring). Returns the
// colour of every edge and, through `colour_count`, the number of colours.
[[nodiscard]] std::vector<std::uint32_t> colour_bipartite_edges(
    std::span<const std::uint16_t> left, std::span<const std::uint16_t> right,
    std::uint32_t vertex_count, std::uint32_t& colour_count);

}  // namespace ondrix_exchange::scheduling::detail
