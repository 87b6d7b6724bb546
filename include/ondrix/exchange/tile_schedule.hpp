// TileProgramSchedule: the timeline of one tile during one exchange phase.
//
// Sender rows (the tile sends a message) and receiver rows (it receives one) are placed at cycle
// offsets; the schedule refuses placements that cannot be emitted, finds the earliest offset at
// which a row fits, and finishes into the tile's program (program_emission.hpp). It is a plain
// value: copies share nothing, so the phase builder tries placements on copies.
//
// Call order: search with an earliest_ operation, append at the offset it returned, repeat, then
// finish (any number of times; finishing changes nothing). Appends may come in any cycle order.
//
// Contended resources, all intervals half-open [start, end):
//   1. Outgoing: sender payload intervals never overlap (a message may start where one ends).
//   2. Incoming: receive controls share one control timeline. Two controls may take effect on one
//      cycle only as one PIC and one XPIC control (one SENDPICP pair), and none may take effect
//      on a send's start cycle or the cycle after (it would have to be issued before the send
//      word).
//   3. Stream: each receive starts its source interval no earlier than the previous receive's
//      source end and its payload interval no earlier than the previous payload end. A receive
//      whose source starts exactly at the previous source end replaces the previous teardown
//      (both Ordinary); one that writes on at the previous next address keeps the pointer.
//
//      previous:  source [11 ... 14)   teardown@14       payload [63 ... 66)  pointer@63
//      next:                 source [14 ... 17) teardown@17         payload [66 ... 69)
//                            (teardown@14 dropped; pointer carried when 0x5000c follows on)
//
// The appends enforce 1 and 3 and the send-start rule of 2 for senders; the receiver search
// (not the receiver append) keeps receive controls off placed controls and send starts.
//
// Cost: the schedule indexes its controls and senders by cycle and keeps emission checkpoints
// (an index private to the library, held in storage of the schedule's own), so a search step
// and an append check are logarithmic in what is placed, and an encodability check or an append
// emits only the part of the program from the last checkpoint before the change onward.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <new>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "ondrix/exchange/error.hpp"
#include "ondrix/exchange/receive_event.hpp"
#include "ondrix/exchange/receive_window.hpp"
#include "ondrix/exchange/row_timing.hpp"
#include "ondrix/exchange/words.hpp"

namespace ondrix_exchange {

class PhaseProgramBuilder;
namespace detail {
// The schedule's index and the records its checks hand on (src/exchange/tile_index.hpp).
struct TileIndex;
struct RecordedTail;
struct SteadyOffsets;
struct EmissionCursor;
struct EmissionCheckpoint;
}  // namespace detail

class TileProgramSchedule {
 public:
  // An empty schedule: no rows, event_cycles 0, no receive stream.
  TileProgramSchedule() = default;

  // A schedule holding exactly these parts, for diagnostics and tests that need a schedule no
  // sequence of appends produces. Nothing is checked; the searches assume what the appends keep.
  [[nodiscard]] static TileProgramSchedule from_parts(std::vector<ScheduledSenderRow> senders,
                                                      std::vector<ReceiveEvent> receive_events,
                                                      std::uint32_t event_cycles,
                                                      std::optional<ReceiveStream> receive_stream);

  // The placed sender rows, in placement order.
  [[nodiscard]] std::span<const ScheduledSenderRow> senders() const { return senders_; }
  // The events of all placed receives, in placement order (each receive's in window order).
  [[nodiscard]] std::span<const ReceiveEvent> receive_events() const { return receive_events_; }
  // The largest horizon of anything placed; the emitted program lasts exactly this long.
  [[nodiscard]] std::uint32_t event_cycles() const { return event_cycles_; }
  // The state left by the most recent receive; empty before the first.
  [[nodiscard]] const std::optional<ReceiveStream>& receive_stream() const {
    return receive_stream_;
  }

  // The least offset >= requested at which append_sender_at accepts `row`. Fails with the row
  // timing errors, "send offset overflow" or "send offset order".
  [[nodiscard]] std::expected<std::uint32_t, ExchangeError> earliest_sender_offset(
      const Row& row, std::uint32_t requested) const;
  // The same for a row whose timing at offset 0 is `base`.
  [[nodiscard]] std::expected<std::uint32_t, ExchangeError> earliest_sender_offset(
      const SenderRowTiming& base, std::uint32_t requested) const;

  // Places a sender row. Fails with "overlapping outgoing messages" or "unencodable initial send
  // control" (a receive event on the send's start cycle or the next) and changes nothing.
  [[nodiscard]] std::expected<void, ExchangeError> append_sender_at(const Row& row,
                                                                    std::uint32_t schedule_offset);

  // The least offset >= requested that meets the stream bounds and at which no control of the
  // receive collides with a placed control or a send start; append_receiver_at accepts it. The
  // stream bounds are those the append tests: the window's source start (for a paired row the
  // earlier of source select and format start) at or after the previous source end, and the
  // pointer cycle at or after the previous payload end, also when the pointer carries over.
  // Fails with "receive source timing", "receive pointer event", "receive offset overflow" or
  // the window's errors.
  [[nodiscard]] std::expected<std::uint32_t, ExchangeError> earliest_receiver_offset(
      const Row& row, std::uint32_t received_words, std::uint32_t requested) const;
  // The same for a row whose base timing (receive_row_timing at 0) is `base`.
  [[nodiscard]] std::expected<std::uint32_t, ExchangeError> earliest_receiver_offset(
      const ReceiveRowTiming& base, std::uint32_t received_words, std::uint32_t requested) const;

  // Places a receive and returns its window. Fails with "receive address overflow",
  // "overlapping receive streams" or the window's errors and changes nothing.
  [[nodiscard]] std::expected<ScheduledReceiverWindow, ExchangeError> append_receiver_at(
      const Row& row, std::uint32_t schedule_offset, std::uint32_t received_words);

  // Makes the program last at least until `horizon_cycles` without placing anything (a tile
  // reserved by a transfer it takes no part in).
  void extend_event_cycles(std::uint32_t horizon_cycles);

  // The tile's program (build_scheduled_program of the parts); the schedule is not changed.
  [[nodiscard]] std::expected<std::vector<std::uint32_t>, ExchangeError> finish() const;

  // What finish() returns, without its words: nothing, or its error. Kept by every change, so
  // it costs no emission.
  [[nodiscard]] std::expected<void, ExchangeError> finish_status() const;

  // Nothing, or the first error of the append and then of finish() on a copy with the row
  // placed; the copy is never made.
  [[nodiscard]] std::expected<void, ExchangeError> sender_is_encodable_at(
      const Row& row, std::uint32_t schedule_offset) const;
  [[nodiscard]] std::expected<void, ExchangeError> receiver_is_encodable_at(
      const Row& row, std::uint32_t schedule_offset, std::uint32_t received_words) const;

  // Equal parts; the indexes follow from them.
  friend bool operator==(const TileProgramSchedule& left, const TileProgramSchedule& right) {
    return left.senders_ == right.senders_ && left.receive_events_ == right.receive_events_ &&
           left.event_cycles_ == right.event_cycles_ &&
           left.receive_stream_ == right.receive_stream_;
  }

 private:
  // The phase builder checks every tile of a transfer before it commits any, and reuses the
  // windows it computed for the timing.
  friend class PhaseProgramBuilder;
  friend struct detail::TileIndex;
  // A placed receive event and its position in the schedule's receive events.
  struct PlacedEvent {
    std::size_t index = 0;
    ReceiveEvent event;
  };
  // The parts of a receive append, computed before anything changes.
  struct PreparedReceive {
    ScheduledReceiverWindow window;
    ReceiveStream stream;  // the stream after the receive
    std::optional<PlacedEvent> replaced_teardown;
  };
  // The index in storage of its own inside the schedule, so that its layout stays out of this
  // header while the searches reach it without an indirection or an allocation (each schedule
  // copies it with itself, a move moves it). tile_schedule_index.cpp checks that it fits.
  class IndexStorage {
   public:
    IndexStorage() noexcept;
    IndexStorage(const IndexStorage& other);
    IndexStorage& operator=(const IndexStorage& other);
    IndexStorage(IndexStorage&& other) noexcept;
    IndexStorage& operator=(IndexStorage&& other) noexcept;
    ~IndexStorage();

    // Templates so that std::launder sees the index's type only where it is complete (clang
    // refuses to launder a pointer to an incomplete type).
    template <typename Index = detail::TileIndex>
    [[nodiscard]] const Index* operator->() const noexcept {
      return std::launder(reinterpret_cast<const Index*>(bytes_));
    }
    template <typename Index = detail::TileIndex>
    [[nodiscard]] Index* operator->() noexcept {
      return std::launder(reinterpret_cast<Index*>(bytes_));
    }
    template <typename Index = detail::TileIndex>
    [[nodiscard]] const Index& operator*() const noexcept {
      return *operator-><Index>();
    }
    template <typename Index = detail::TileIndex>
    [[nodiscard]] Index& operator*() noexcept {
      return *operator-><Index>();
    }

    static constexpr std::size_t BYTES = 256;

   private:
    alignas(std::max_align_t) std::byte bytes_[BYTES];
  };
  struct Change;

  // earliest_receiver_offset of `base`, leaving the window at the returned offset in `placed`
  // when it computed that window (the emission check at that offset then needs no other).
  [[nodiscard]] std::expected<std::uint32_t, ExchangeError> earliest_receiver_offset(
      const ReceiveRowTiming& base, std::uint32_t received_words, std::uint32_t requested,
      std::optional<ScheduledReceiverWindow>& placed) const;

  // An append in three steps: the checks the append makes (nothing changes), the commit, and
  // the emission of the program with the row placed (the encodability check).
  [[nodiscard]] std::expected<void, ExchangeError> check_sender(
      const SenderRowTiming& timing) const;
  // The commits take the tail their row's encodability check recorded, when given (and the
  // schedule has not changed since); the checks record it into `tail` when given.
  void commit_sender(const Row& row, const SenderRowTiming& timing,
                     const detail::RecordedTail* tail = nullptr);
  [[nodiscard]] std::expected<void, ExchangeError> sender_emits(
      const Row& row, const SenderRowTiming& timing, detail::RecordedTail* tail = nullptr) const;
  [[nodiscard]] std::expected<PreparedReceive, ExchangeError> prepare_receive(
      const ReceiveRowTiming& base, ScheduledReceiverWindow window,
      std::uint32_t received_words) const;
  // prepare_receive of `row` at `schedule_offset`, with its base timing and window on the
  // current stream.
  [[nodiscard]] std::expected<PreparedReceive, ExchangeError> prepare_row_receive(
      const Row& row, std::uint32_t schedule_offset, std::uint32_t received_words) const;
  void commit_receive(PreparedReceive prepared, const detail::RecordedTail* tail = nullptr);
  [[nodiscard]] std::expected<void, ExchangeError> receive_emits(
      const PreparedReceive& prepared, detail::RecordedTail* tail = nullptr) const;
  // How many offsets, from the one the sender or receive was prepared at, give exactly the same
  // emission result here; nothing when that is not known. See tile_schedule_steady.cpp.
  [[nodiscard]] std::optional<detail::SteadyOffsets> steady_sender_offsets(
      const Row& row, const SenderRowTiming& timing) const;
  [[nodiscard]] std::optional<detail::SteadyOffsets> steady_receive_offsets(
      const PreparedReceive& prepared) const;
  // True when the schedule's own program fails at a step that lies wholly before the prepared
  // receive or sender (and before either placed any later): emission with it reaches that step
  // exactly as the schedule's own does and fails there with finish_status's error. The receive
  // or sender is one its tile search accepted, so the checks before emission pass as they do
  // for the schedule alone.
  [[nodiscard]] bool fails_before(const PreparedReceive& prepared) const;
  [[nodiscard]] bool fails_before(const SenderRowTiming& timing) const;
  [[nodiscard]] bool fails_before(const Change& change) const;
  // For how many offsets a message with the placed controls from `inside` to `inside_end` in it
  // emits the same words count and outcome inside; see tile_schedule_steady.cpp.
  [[nodiscard]] std::optional<std::uint32_t> steady_controls_in_sender(
      const Row& row, const SenderRowTiming& timing, std::size_t inside,
      std::size_t inside_end) const;
  // steady_receive_offsets for the controls `moving` of a receive: those before the next placed
  // message from `cursor` on (`horizon` the receive's), and those inside the placed message that
  // emission from `cursor` meets next.
  [[nodiscard]] std::optional<detail::SteadyOffsets> steady_receive_in_segment(
      std::span<const ReceiveEvent> moving, const detail::EmissionCursor& cursor,
      std::uint32_t horizon) const;
  [[nodiscard]] std::optional<detail::SteadyOffsets> steady_receive_in_message(
      std::span<const ReceiveEvent> moving, const detail::EmissionCursor& cursor) const;
  // Where emission from `cursor` stands after the sorted events up to `events_end`, followed
  // by a control at `next_cycles`, when that does not depend on where the control lies.
  [[nodiscard]] std::optional<std::uint32_t> steady_end_of(const detail::EmissionCursor& cursor,
                                                           std::size_t events_end,
                                                           std::uint32_t next_cycles) const;
  // For how many offsets the emission after a moved block ending at `end` stays the same, up
  // to the placed event and sender from these sorted positions on; the largest value when
  // nothing follows.
  [[nodiscard]] std::optional<std::uint32_t> steady_after(std::uint32_t end,
                                                          std::size_t event_index,
                                                          std::size_t sender_index) const;
  // True when a placed control takes effect on a send's start cycle or the next.
  [[nodiscard]] bool has_control_at_send_start(std::uint32_t start_cycles) const;
  [[nodiscard]] bool send_starts_at_or_before(std::uint32_t cycles) const;
  [[nodiscard]] const ScheduledSenderRow* overlapping_sender(std::uint32_t start,
                                                             std::uint32_t end) const;
  [[nodiscard]] std::size_t resume_checkpoint(const Change& change) const;
  void add_control(const ReceiveEvent& event);
  void remove_control(const ReceiveEvent& event);
  void rebuild_index();
  // Sets index_.stream_teardown from the parts.
  void find_stream_teardown();
  void rebuild_emission(const Change& change);
  // rebuild_emission after a change whose encodability check recorded `tail`.
  void adopt_emission(const detail::RecordedTail& tail);
  // The record to emit into for a check resuming at `kept` checkpoints, seeded with the last
  // kept one; nullptr without `tail`.
  [[nodiscard]] std::vector<detail::EmissionCheckpoint>* start_record(detail::RecordedTail* tail,
                                                                      std::size_t kept) const;

  std::vector<ScheduledSenderRow> senders_;
  std::vector<ReceiveEvent> receive_events_;
  std::uint32_t event_cycles_ = 0;
  std::optional<ReceiveStream> receive_stream_;
  IndexStorage index_;
};

// Debug form listing the four parts.
std::ostream& operator<<(std::ostream& out, const TileProgramSchedule& schedule);

}  // namespace ondrix_exchange
