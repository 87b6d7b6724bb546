// TileIndex: what a tile schedule keeps beside its parts so that its searches and its
// encodability checks cost no scan of everything placed.
//
// Private to the library's sources: TileProgramSchedule holds its index in storage of its own
// (tile_schedule.hpp), so this layout is no part of the installed headers. The index is derived
// from the schedule's parts alone and rebuilt or extended by every change of them; two schedules
// with equal parts behave alike whatever their indexes hold.
//
//   1. `controls`: one entry per cycle on which placed receive controls take effect, sorted by
//      cycle, with the number of PIC and XPIC controls there (and how many of the XPIC ones are
//      ordinary teardowns, which a source select on the same cycle may replace).
//      `incompatible_cycles` counts the entries whose controls no instruction can carry together.
//   2. `senders`: the placed senders' intervals and positions in the parts, stable-sorted by
//      start cycle, the order in which emission takes them. `senders_disjoint` is false when two of
//      them overlap (only from_parts can build that).
//   3. `events`: the receive events stable-sorted by cycle, as emission orders them.
//   4. `checkpoints`: emission states of the tile's program at the points where emission depends
//      on nothing placed later (after a message, after a timed receive control), in program
//      order. A change at or after a checkpoint's limits leaves the program up to it unchanged,
//      so a check or a rebuild resumes from the last such checkpoint instead of the entry.
//      `finish_status` is the error the whole program's emission ends with, if any.
//   5. `failure`: when that emission failed in a step that reads only what lies before some
//      limits (a message up to the control it failed at, a run of controls ending with a timed
//      one, the controls before a message), those limits: a change past them leaves every step
//      up to the failed one as it was, so emission with the change fails there the same way.
//   6. `stream_teardown`: on an Ordinary stream, the last OrdinaryNeutral event of the parts on
//      the stream's source end (and its position there), which the next receive replaces when
//      it selects its source on that cycle.
//
//   cycles:    0 .....  c1 ........ [message m] ...... c3 ....... horizon
//   emission:  ^entry   ^timed      ^after m           ^timed
//   a new control at 40 (between m's end and c3) resumes from "after m".
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <vector>

#include "ondrix/exchange/error.hpp"
#include "ondrix/exchange/receive_event.hpp"
#include "ondrix/exchange/tile_schedule.hpp"

namespace ondrix_exchange::detail {

struct ControlCycle {
  std::uint32_t cycles = 0;
  std::uint32_t pic = 0;
  std::uint32_t xpic = 0;
  std::uint32_t ordinary_neutral = 0;  // of the XPIC controls
};

// A placed sender's payload interval and its position in the schedule's senders.
struct SenderSlot {
  std::uint32_t start_cycles = 0;
  std::uint32_t end_cycles = 0;
  std::uint32_t index = 0;
};

// Where emission stands: the cycle of the next word, the parity of the word count so far, and
// how many of the sorted senders and events it has consumed.
struct EmissionCursor {
  std::uint32_t event_cycles = 0;
  std::uint32_t word_parity = 0;
  std::uint32_t sender_index = 0;
  std::uint32_t event_index = 0;
};

// A cursor that stays valid for a change whose receive events all lie after `event_limit` and
// whose new sender (if any) starts at or after `sender_limit`.
struct EmissionCheckpoint {
  std::uint32_t event_limit = 0;
  std::uint32_t sender_limit = 0;
  EmissionCursor cursor;
};
// The checkpoints an encodability check recorded as it emitted the program with one row placed:
// the first `kept` checkpoints of the schedule stay, `checkpoints` (after a copy of the last
// kept one, which set the limits they grow from) follow them. Committing that row takes them
// instead of emitting the same part of the program again.
struct RecordedTail {
  std::size_t kept = 0;
  std::vector<EmissionCheckpoint> checkpoints;
};

// Limits as a checkpoint's, without a cursor.
struct EmissionLimits {
  std::uint32_t event_limit = 0;
  std::uint32_t sender_limit = 0;
};

// For how many offsets from the current one a transfer's emission on a tile stays exactly the
// same, and whether its outcome repeats from there on with the period of the plain delay's word
// count parity (2^20 cycles), for `periodic_offsets` offsets: then only the word counts of the
// delays in front of the transfer and after it change.
struct SteadyOffsets {
  std::uint32_t count = 1;
  bool periodic = false;
  std::uint32_t periodic_offsets = std::numeric_limits<std::uint32_t>::max();
};

struct TileIndex {
  std::vector<ControlCycle> controls;
  std::uint32_t incompatible_cycles = 0;
  std::vector<SenderSlot> senders;
  bool senders_disjoint = true;
  std::vector<ReceiveEvent> events;
  std::vector<EmissionCheckpoint> checkpoints;
  std::optional<ExchangeError> finish_status;
  // A change past these limits meets the same failure.
  std::optional<EmissionLimits> failure;
  std::optional<TileProgramSchedule::PlacedEvent> stream_teardown;
};

}  // namespace ondrix_exchange::detail

namespace ondrix_exchange {

inline const detail::TileIndex* TileProgramSchedule::IndexStorage::operator->() const noexcept {
  return std::launder(reinterpret_cast<const detail::TileIndex*>(bytes_));
}
inline detail::TileIndex* TileProgramSchedule::IndexStorage::operator->() noexcept {
  return std::launder(reinterpret_cast<detail::TileIndex*>(bytes_));
}
inline const detail::TileIndex& TileProgramSchedule::IndexStorage::operator*() const noexcept {
  return *operator->();
}
inline detail::TileIndex& TileProgramSchedule::IndexStorage::operator*() noexcept {
  return *operator->();
}

}  // namespace ondrix_exchange
