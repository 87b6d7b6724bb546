// PhaseProgramBuilder: places whole transfers on every tile of a chip and emits one exchange phase.
//
// Takes: multicast plans (one sender row, one receiver row per receiver, all for one word count)
// with the tiles they run on, numbered as the builder's schedules are indexed (0..tile_count).
// Hands on: PhasePrograms, one program per busy tile, each decoded and validated against its
// schedule before it is handed out, with every tile's event cycles.
//
// Call order:
//   auto builder = PhaseProgramBuilder::create(1472);
//   for each transfer:
//     offset = builder.earliest_transfer_offset(source, reserved, receivers, plan, words, 0);
//     builder.append_transfer_at(source, reserved, receivers, plan, *offset, words);
//   auto phase = std::move(builder).finish();
// The search and the timing queries never change the builder; an append places the transfer on
// all its tiles or on none (it works on copies of the involved schedules and commits them
// together). Reserved tiles take no rows: the transfer starts after everything placed on them,
// and their programs last at least until the sender row's horizon. A reserved tile's outgoing
// lane also stays taken for the sender row's payload interval (a paired sender drives the lane
// of its partner as well as its own): no transfer placed later sends from that tile during it.
//
// The search is a fixed point. With `offset` starting at `requested`, repeat:
//   1. offset = the source tile's earliest sender offset for the sender row, from offset, and
//      past every payload interval for which a transfer reserved the source tile's lane;
//   2. offset = max(offset, event_cycles of every reserved tile);
//   3. offset = each receiver tile's earliest receiver offset for its row, from offset, in order;
//   4. if any step moved offset, start again at 1: a later tile pushed the transfer, so the
//      earlier ones are asked again. Every step only moves offset later, so it settles;
//   5. emit the programs of all involved tiles with the transfer at offset. If one cannot align a
//      SENDPICP pair ("SENDPICP instruction alignment"), offset += 1 and start again at 1; any
//      other error is the search's result. (When the result provably stays the same for the
//      next n offsets, the search moves n at once: it arrives where single steps would. Tiles
//      emit in order, source first, and the first error wins, so only the tiles up to the
//      refusing one bound n, each by how long its emission stays the same; a tile whose own
//      program already fails at a step before the transfer answers every later offset alike.)
//      So is the alignment refusal itself when an involved tile's own schedule already refuses
//      and the transfer lies past its event_cycles: no later offset can change that tile's
//      program before the refused pair.
// The result is accepted by every tile at once and its programs emit, so append_transfer_at
// takes it; an append right after the search that returned its offset, on the same thread and
// builder state, takes the receives and emission checkpoints the search computed there. Tile
// duplication is not tested by the search; the append refuses it.
//
//   source   |####|                          payload [start, end) of the sender row
//   recv A        ^src ........ ^ptr ....    its controls may not meet placed controls
//   recv B          ^src .......... ^ptr     or a send start (and the cycle after) on its tile
//   reserved |---- event_cycles ----|        the transfer starts at or after this
#pragma once

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "ondrix/exchange/error.hpp"
#include "ondrix/exchange/multicast.hpp"
#include "ondrix/exchange/tile_schedule.hpp"

namespace ondrix_exchange {

// The timing of one transfer at one offset.
struct PhaseTransferTiming {
  // The sender row's payload interval and horizon.
  std::uint32_t payload_start = 0;
  std::uint32_t payload_end = 0;
  std::uint32_t sender_horizon = 0;
  // Per receiver, in the order of the receivers argument: its window's payload interval and
  // horizon.
  std::vector<std::uint32_t> receiver_payload_starts;
  std::vector<std::uint32_t> receiver_payload_ends;
  std::vector<std::uint32_t> receiver_horizons;
  // The largest of sender_horizon and every receiver horizon.
  std::uint32_t horizon = 0;
  // Per receiver, in the order of the receivers argument: the cycles its window holds the
  // source (ScheduledReceiverWindow::source_start and source_end).
  std::vector<std::uint32_t> receiver_source_starts;
  std::vector<std::uint32_t> receiver_source_ends;

  friend bool operator==(const PhaseTransferTiming&, const PhaseTransferTiming&) = default;
};
std::ostream& operator<<(std::ostream& out, const PhaseTransferTiming& timing);

// A finished phase.
//
// Event cycles mean one thing throughout the libraries, the tool and the Python package: the
// number of cycles from the start of the phase to the end of a tile's last event, which is how
// long its program lasts (TileProgramSchedule::event_cycles, the `event_cycles` of the decoded
// program, every tile entry of phase.json). A phase's event cycles are its longest tile's.
struct PhasePrograms {
  // Per tile, in tile order; empty for a tile with nothing to do.
  std::vector<std::optional<std::vector<std::uint32_t>>> programs;
  // Per tile, in tile order, its schedule's event_cycles.
  std::vector<std::uint32_t> tile_event_cycles;
  // The largest tile event_cycles; 0 without tiles.
  std::uint32_t event_cycles = 0;

  friend bool operator==(const PhasePrograms&, const PhasePrograms&) = default;
};
std::ostream& operator<<(std::ostream& out, const PhasePrograms& phase);

// Whether the transfer search also emits the involved programs at its candidate offset.
enum class EncodingValidation : std::uint8_t { Skip, Emit };

// The work one transfer search did, for callers that bound it (tests, fuzzing): the fixed points
// it reached and how many of them it emitted the involved programs for.
struct TransferSearchSteps {
  std::uint64_t fixed_points = 0;
  std::uint64_t emissions = 0;

  friend bool operator==(const TransferSearchSteps&, const TransferSearchSteps&) = default;
};

namespace detail {
class PhaseProgramBuilderAccess;
}  // namespace detail

class PhaseProgramBuilder {
 public:
  // A builder with `tile_count` empty schedules.
  [[nodiscard]] static PhaseProgramBuilder create(std::uint16_t tile_count);

  // The per-tile schedules, indexed by tile number.
  [[nodiscard]] std::span<const TileProgramSchedule> tile_states() const { return tile_states_; }

  // The fixed-point search above, from `requested`, emission included. Errors: "receiver row
  // count", Count(words) when `words` exceeds the words the sender row sends (a receiver may take
  // a prefix of the message, never more) or, for paired receiver rows, falls short of them (a
  // paired receive writes the whole message), Tile (source, reserved or receiver beyond the tile
  // count), "receive offset overflow",
  // and every error of the tile searches and of the emission except the alignment refusal.
  [[nodiscard]] std::expected<std::uint32_t, ExchangeError> earliest_transfer_offset(
      std::uint16_t source, std::span<const std::uint16_t> reserved_tiles,
      std::span<const std::uint16_t> receivers, const MulticastPlan& plan, std::uint32_t words,
      std::uint32_t requested) const;

  // earliest_transfer_offset, adding the work it did to `steps`.
  [[nodiscard]] std::expected<std::uint32_t, ExchangeError> earliest_transfer_offset(
      std::uint16_t source, std::span<const std::uint16_t> reserved_tiles,
      std::span<const std::uint16_t> receivers, const MulticastPlan& plan, std::uint32_t words,
      std::uint32_t requested, TransferSearchSteps& steps) const;

  // Nothing, or the first error met when the transfer is placed at `schedule_offset` on copies
  // of the involved schedules (each receiver on its own copy) and their programs are emitted:
  // "receiver row count", Tile, the tile appends' and the emission's errors.
  [[nodiscard]] std::expected<void, ExchangeError> transfer_is_encodable_at(
      std::uint16_t source, std::span<const std::uint16_t> receivers, const MulticastPlan& plan,
      std::uint32_t schedule_offset, std::uint32_t words) const;

  // The timing the transfer would have at `schedule_offset`. Errors: "receiver row count", Tile,
  // DuplicateTile (a receiver equal to the source), the row timing and window errors.
  [[nodiscard]] std::expected<PhaseTransferTiming, ExchangeError> transfer_timing_at(
      std::uint16_t source, std::span<const std::uint16_t> receivers, const MulticastPlan& plan,
      std::uint32_t schedule_offset, std::uint32_t words) const;

  // Places the transfer on all its tiles and returns its timing, or fails and changes nothing.
  // "receiver row count" and Count(words) (as for the search) come first, then the timing's
  // errors; then, in the order source, reserved tiles, receivers:
  // DuplicateTile (a reserved tile equal to the source, among the receivers or listed twice; a
  // receiver listed twice or also reserved), Tile, and the tile appends' errors. After all of
  // these, "overlapping outgoing messages" when the sender row's payload meets an interval for
  // which a transfer reserved the source's lane, or a reserved tile's own sends or reserved
  // intervals (an offset the search returned meets none of them).
  [[nodiscard]] std::expected<PhaseTransferTiming, ExchangeError> append_transfer_at(
      std::uint16_t source, std::span<const std::uint16_t> reserved_tiles,
      std::span<const std::uint16_t> receivers, const MulticastPlan& plan,
      std::uint32_t schedule_offset, std::uint32_t words);
  // The same append, writing the timing over `timing` and reusing its storage, so that a caller
  // appending many transfers allocates no timing per transfer. After a refusal `timing` holds
  // no meaningful value.
  [[nodiscard]] std::expected<void, ExchangeError> append_transfer_at(
      std::uint16_t source, std::span<const std::uint16_t> reserved_tiles,
      std::span<const std::uint16_t> receivers, const MulticastPlan& plan,
      std::uint32_t schedule_offset, std::uint32_t words, PhaseTransferTiming& timing);

  // Emits and validates the program of every tile whose event_cycles is not 0; the first error
  // in tile order wins and no phase is produced. Large phases use a few threads of their own,
  // with the same result as one.
  [[nodiscard]] std::expected<PhasePrograms, ExchangeError> finish() &&;

 private:
  // The last search of this thread that returned an offset (phase_builder.cpp).
  struct SearchMemo;
  [[nodiscard]] static SearchMemo& search_memo();

  // One search of search_transfer_offset in its named steps, and the state it keeps across
  // alignment refusals (phase_builder.cpp).
  class TransferSearch;
  class PeriodicRefusalRun;

  // The tests' and fuzz targets' entry points into the search (src/exchange/, never installed).
  friend class detail::PhaseProgramBuilderAccess;

  // The search of earliest_transfer_offset, counting its work in `steps` when given; with
  // EncodingValidation::Skip it returns the first fixed point (step 5 is left out).
  [[nodiscard]] std::expected<std::uint32_t, ExchangeError> search_transfer_offset(
      std::uint16_t source, std::span<const std::uint16_t> reserved_tiles,
      std::span<const std::uint16_t> receivers, const MulticastPlan& plan, std::uint32_t words,
      std::uint32_t requested, EncodingValidation validate_encoding,
      TransferSearchSteps* steps) const;

  // The timing step of transfer_timing_at and append_transfer_at, after their own checks: the
  // source tile, the sender row's timing at the offset (returned; `known_sender` when a search
  // computed it there, else read from the row) and, per receiver in order, its window from
  // `receiver_window(i, tile)`: read_window's, or the one a search prepared there; the
  // transfer's timing is written over `timing`.
  template <class ReceiverWindow>
  [[nodiscard]] std::expected<SenderRowTiming, ExchangeError> timing_step(
      std::uint16_t source, std::span<const std::uint16_t> receivers, const MulticastPlan& plan,
      std::uint32_t schedule_offset, const SenderRowTiming* known_sender,
      ReceiverWindow&& receiver_window, PhaseTransferTiming& timing) const;
  [[nodiscard]] static std::expected<const ScheduledReceiverWindow*, ExchangeError> read_window(
      const Row& row, const TileProgramSchedule& tile, std::uint32_t schedule_offset,
      std::uint32_t words, std::pair<ReceiveRowTiming, ScheduledReceiverWindow>& kept);

  // transfer_is_encodable_at with the receiver rows' base timings from `receiver_base(i)` and
  // their windows at the offset from `known_window(i)` where it has one (else nullptr).
  // With `kept`, the receivers' prepared receives and every tile's recorded emission are left
  // there, in order, when all emit;
  // with `emitted_tiles`, how many tiles emitted (the source first, then the receivers in
  // order) before the one that failed.
  template <class ReceiverBase, class ReceiverWindow>
  [[nodiscard]] std::expected<void, ExchangeError> encodable_at(
      std::uint16_t source, std::span<const std::uint16_t> receivers, const MulticastPlan& plan,
      std::uint32_t schedule_offset, std::uint32_t words, ReceiverBase&& receiver_base,
      ReceiverWindow&& known_window, SearchMemo* kept, std::size_t* emitted_tiles) const;

  // How many offsets from an alignment refusal at `offset` on are refused alike (at least 1),
  // `emitted_tiles` tiles having emitted before the refusing one (encodable_at); whether the
  // refusals repeat with the delay parity's period from there on, and how many whole periods
  // fit before the transfer's horizons near the last cycle.
  struct SteadyRefusal {
    std::uint32_t offsets = 1;
    bool periodic = false;
    std::uint32_t periods_left = 0;
  };
  template <class ReceiverBase>
  [[nodiscard]] SteadyRefusal steady_refusal_offsets(std::uint16_t source,
                                                     std::span<const std::uint16_t> receivers,
                                                     const MulticastPlan& plan,
                                                     std::uint32_t offset, std::uint32_t words,
                                                     std::size_t emitted_tiles,
                                                     ReceiverBase&& receiver_base) const;

  // True when an alignment refusal at `offset` cannot be cured by any later offset.
  [[nodiscard]] bool alignment_refusal_is_permanent(std::uint16_t source,
                                                    std::span<const std::uint16_t> receivers,
                                                    std::uint32_t offset) const;

  // A payload interval [start, end) for which a transfer reserved a tile's outgoing lane.
  struct LaneReservation {
    std::uint32_t start = 0;
    std::uint32_t end = 0;
  };
  // The least offset >= `offset` at which the sender row with offset-0 timing `base` meets none
  // of the source's lane reservations; its payload may end past the last cycle there.
  [[nodiscard]] std::uint32_t past_lane_reservations(std::uint16_t source,
                                                     const SenderRowTiming& base,
                                                     std::uint32_t offset) const;
  // The lane reservation of `tile` that a payload [start, end) meets, if any (an empty payload
  // meets none).
  [[nodiscard]] const LaneReservation* lane_reservation_met(std::uint16_t tile, std::uint32_t start,
                                                            std::uint32_t end) const;

  explicit PhaseProgramBuilder(std::vector<TileProgramSchedule> tile_states)
      : tile_states_(std::move(tile_states)),
        lane_reservations_(tile_states_.size()),
        tile_marks_(tile_states_.size(), 0) {}

  std::vector<TileProgramSchedule> tile_states_;
  // Per tile, the intervals for which transfers reserved its lane, disjoint, in start order.
  std::vector<std::vector<LaneReservation>> lane_reservations_;
  // Working space of append_transfer_at, kept so that appends reuse it: per-tile marks (all 0
  // between appends), the receivers' base timings and windows, and their prepared receives
  // (both cleared as an append starts).
  std::vector<std::uint8_t> tile_marks_;
  // The stamp of the current state (see phase_builder.cpp): an append gives it a new one.
  std::uint64_t state_stamp_ = 0;
  std::vector<std::pair<ReceiveRowTiming, ScheduledReceiverWindow>> append_receives_;
  std::vector<TileProgramSchedule::PreparedReceive> append_prepared_;
};

}  // namespace ondrix_exchange
