// The tile schedule's index: the placed controls by cycle and the placed senders by start, kept
// beside the schedule's parts (tile_index.hpp) in storage of the schedule's own, with the queries
// the searches and the appends make of it; also building a schedule from parts, finishing it and
// printing it.
#include <algorithm>
#include <cassert>
#include <cstddef>
#include <new>
#include <ostream>
#include <type_traits>
#include <utility>

#include "ondrix/exchange/program_emission.hpp"
#include "ondrix/exchange/tile_schedule.hpp"
#include "tile_schedule_internal.hpp"
#include "value_support.hpp"

namespace ondrix_exchange {
namespace {

using detail::incompatible;
using detail::print_sequence;
using ControlCycle = detail::ControlCycle;

[[nodiscard]] bool overlaps(const ScheduledSenderRow& sender, std::uint32_t start,
                            std::uint32_t end) {
  return start < sender.end_cycles && sender.start_cycles < end;
}

}  // namespace

// A schedule stays a value that the builder keeps in vectors and moves as cheaply and as free of
// failure as its parts.
static_assert(std::is_nothrow_default_constructible_v<TileProgramSchedule>);
static_assert(std::is_nothrow_move_constructible_v<TileProgramSchedule>);
static_assert(std::is_nothrow_move_assignable_v<TileProgramSchedule>);

TileProgramSchedule::IndexStorage::IndexStorage() noexcept {
  // The index fits the storage, and its construction and moves cannot fail.
  static_assert(sizeof(detail::TileIndex) <= BYTES);
  static_assert(alignof(detail::TileIndex) <= alignof(std::max_align_t));
  static_assert(std::is_nothrow_default_constructible_v<detail::TileIndex>);
  static_assert(std::is_nothrow_move_constructible_v<detail::TileIndex>);
  static_assert(std::is_nothrow_move_assignable_v<detail::TileIndex>);
  ::new (static_cast<void*>(bytes_)) detail::TileIndex();
}

TileProgramSchedule::IndexStorage::IndexStorage(const IndexStorage& other) {
  ::new (static_cast<void*>(bytes_)) detail::TileIndex(*other);
}

TileProgramSchedule::IndexStorage::IndexStorage(IndexStorage&& other) noexcept {
  ::new (static_cast<void*>(bytes_)) detail::TileIndex(std::move(*other));
}

TileProgramSchedule::IndexStorage& TileProgramSchedule::IndexStorage::operator=(
    const IndexStorage& other) {
  **this = *other;
  return *this;
}

TileProgramSchedule::IndexStorage& TileProgramSchedule::IndexStorage::operator=(
    IndexStorage&& other) noexcept {
  **this = std::move(*other);
  return *this;
}

TileProgramSchedule::IndexStorage::~IndexStorage() {
  (*this)->~TileIndex();
}

TileProgramSchedule TileProgramSchedule::from_parts(std::vector<ScheduledSenderRow> senders,
                                                    std::vector<ReceiveEvent> receive_events,
                                                    std::uint32_t event_cycles,
                                                    std::optional<ReceiveStream> receive_stream) {
  TileProgramSchedule schedule;
  schedule.senders_ = std::move(senders);
  schedule.receive_events_ = std::move(receive_events);
  schedule.event_cycles_ = event_cycles;
  schedule.receive_stream_ = receive_stream;
  schedule.rebuild_index();
  return schedule;
}

// The first control cycle at or after the start, read once for both cycles. A send placed in
// list order starts near the tile's latest controls, so the lookup gallops from the end.
bool TileProgramSchedule::has_control_at_send_start(std::uint32_t start_cycles) const {
  const auto found = detail::lower_bound_near_end(index_->controls, start_cycles);
  return found != index_->controls.end() &&
         (found->cycles == start_cycles ||
          (start_cycles != detail::CYCLES_LIMIT && found->cycles == start_cycles + 1));
}

// A send starts on `cycles` or the cycle before: a control there would have to be issued on or
// before the send word.
bool TileProgramSchedule::send_starts_at_or_before(std::uint32_t cycles) const {
  const std::uint32_t earliest = cycles == 0 ? 0 : cycles - 1;
  const auto found = detail::partition_point_near_end(
      index_->senders,
      [&](const detail::SenderSlot& slot) { return slot.start_cycles < earliest; });
  return found != index_->senders.end() && found->start_cycles <= cycles;
}

// A placed sender whose payload interval overlaps [start, end), or none.
const ScheduledSenderRow* TileProgramSchedule::overlapping_sender(std::uint32_t start,
                                                                  std::uint32_t end) const {
  if (!index_->senders_disjoint) {
    const auto found = std::ranges::find_if(
        senders_, [&](const ScheduledSenderRow& sender) { return overlaps(sender, start, end); });
    return found == senders_.end() ? nullptr : &*found;
  }
  // Disjoint intervals sorted by start are sorted by end too: the first one ending after
  // `start` is the only candidate. A new message lies after the placed ones, near the end.
  const auto found = detail::partition_point_near_end(
      index_->senders, [&](const detail::SenderSlot& slot) { return slot.end_cycles <= start; });
  if (found == index_->senders.end() || !(start < found->end_cycles && found->start_cycles < end))
    return nullptr;
  return &senders_[found->index];
}

void TileProgramSchedule::add_control(const ReceiveEvent& event) {
  auto& controls = index_->controls;
  auto found = detail::lower_bound_near_end(controls, event.cycles);
  if (found == index_->controls.end() || found->cycles != event.cycles)
    found = index_->controls.insert(found, ControlCycle{.cycles = event.cycles});
  const bool was_incompatible = incompatible(*found);
  if (is_pic(event.kind)) {
    ++found->pic;
  } else {
    ++found->xpic;
    if (event.kind == ReceiveEventKind::OrdinaryNeutral)
      ++found->ordinary_neutral;
  }
  index_->incompatible_cycles += static_cast<std::uint32_t>(incompatible(*found)) -
                                 static_cast<std::uint32_t>(was_incompatible);
}

void TileProgramSchedule::remove_control(const ReceiveEvent& event) {
  const auto found = detail::lower_bound_near_end(index_->controls, event.cycles);
  assert(found != index_->controls.end() && found->cycles == event.cycles &&
         "a removed control is indexed");
  const bool was_incompatible = incompatible(*found);
  if (is_pic(event.kind)) {
    --found->pic;
  } else {
    --found->xpic;
    if (event.kind == ReceiveEventKind::OrdinaryNeutral)
      --found->ordinary_neutral;
  }
  index_->incompatible_cycles -= static_cast<std::uint32_t>(was_incompatible) -
                                 static_cast<std::uint32_t>(incompatible(*found));
  if (found->pic == 0 && found->xpic == 0)
    index_->controls.erase(found);
}

void TileProgramSchedule::rebuild_index() {
  *index_ = detail::TileIndex{};
  for (const ReceiveEvent& event : receive_events_)
    add_control(event);
  index_->senders.reserve(senders_.size());
  for (std::size_t i = 0; i < senders_.size(); ++i) {
    index_->senders.push_back(detail::SenderSlot{senders_[i].start_cycles, senders_[i].end_cycles,
                                                 static_cast<std::uint32_t>(i)});
  }
  std::ranges::stable_sort(index_->senders, {}, &detail::SenderSlot::start_cycles);
  for (std::size_t i = 1; i < index_->senders.size(); ++i) {
    if (index_->senders[i - 1].end_cycles > index_->senders[i].start_cycles)
      index_->senders_disjoint = false;
  }
  index_->events = receive_events_;
  std::ranges::stable_sort(index_->events, {}, &ReceiveEvent::cycles);
  find_stream_teardown();
  rebuild_emission(Change{.first_event_cycles = 0, .sender_start = 0});
}

std::expected<std::vector<std::uint32_t>, ExchangeError> TileProgramSchedule::finish() const {
  return build_scheduled_program(senders_, receive_events_, event_cycles_);
}

std::ostream& operator<<(std::ostream& out, const TileProgramSchedule& schedule) {
  out << "TileProgramSchedule { senders: ";
  print_sequence(out, schedule.senders());
  out << ", receive_events: ";
  print_sequence(out, schedule.receive_events());
  out << ", event_cycles: " << schedule.event_cycles() << ", receive_stream: ";
  if (schedule.receive_stream()) {
    out << "Some(" << *schedule.receive_stream() << ')';
  } else {
    out << "None";
  }
  return out << " }";
}

}  // namespace ondrix_exchange
