/*
 * Checks that an encoded tile program does what its schedule asks for. The words are decoded, and
 * the decoded instructions are reduced to two flat lists: controls at their effect cycles, and
 * outgoing intervals. Controls must equal those of the schedule's receive events once both lists
 * are sorted, so a duplicate or missing control counts as a difference. Sends are checked in both
 * directions against the sender rows, because several instructions may make up one row. The first
 * failing check decides the error.
 */
#include "ondrix/exchange/diagnostic/validator.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <optional>
#include <ostream>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "ondrix/exchange/log.hpp"
#include "ondrix/exchange/receive_event.hpp"
#include "ondrix/exchange/row_timing.hpp"
#include "ondrix/exchange/words.hpp"

namespace ondrix_exchange::diagnostic {
namespace {

namespace logging = ondrix_exchange::logging;

// Up to this many controls before and after the first difference go into the log event.
constexpr std::size_t MISMATCH_CONTEXT = 3;

// An incoming control at the cycle on which it takes effect.
struct TimedControl {
  std::uint32_t cycle = 0;
  IncomingControl control;

  friend bool operator==(const TimedControl&, const TimedControl&) = default;
};

std::ostream& operator<<(std::ostream& out, const TimedControl& timed) {
  return out << '(' << timed.cycle << ", " << timed.control << ')';
}

// By cycle, then PIC before XPIC, then by value; equal keys are equal entries.
[[nodiscard]] bool control_order(const TimedControl& left, const TimedControl& right) {
  return std::tuple(left.cycle, control_key(left.control)) <
         std::tuple(right.cycle, control_key(right.control));
}

// A run of outgoing payload, [start_cycle, end_cycle).
struct OutgoingInterval {
  std::uint32_t start_cycle = 0;
  std::uint32_t end_cycle = 0;
};

// The event kind picks both the stream and the field the value is read from. The event's cycle is
// used unshifted, so it must already be the cycle of effect.
[[nodiscard]] TimedControl expected_control(const ReceiveEvent& event) {
  if (is_xpic(event.kind)) {
    return {event.cycles,
            {IncomingControlStream::Xpic, field::XPIC_CONTROL.read(event.instruction)}};
  }
  return {event.cycles, {IncomingControlStream::Pic, field::PIC_CONTROL.read(event.instruction)}};
}

// What the program does: its controls at their effect cycles and its outgoing intervals. A
// SENDPICP pair with send control 0 only carries controls and sends nothing.
void collect_program_effects(const PlanProgramDiagnostic& decoded,
                             std::vector<TimedControl>& actual_controls,
                             std::vector<OutgoingInterval>& actual_sends) {
  // Operations other than these two leave no trace here, which is why the caller rejects unknown
  // instructions before collecting.
  for (const DecodedPlanInstruction& instruction : decoded.instructions) {
    if (const auto* control = std::get_if<IncomingControl>(&instruction.operation)) {
      // A standalone control counts from the end of its instruction: one spanning [10, 11) is
      // recorded at cycle 11.
      actual_controls.push_back({instruction.end_cycle, *control});
    } else if (const auto* send = std::get_if<Send>(&instruction.operation)) {
      // Carried controls take effect one cycle after the send starts, however long it runs: a send
      // over [10, 14) records them at 11, not 14.
      for (const IncomingControl& carried : send->controls)
        actual_controls.push_back({instruction.start_cycle + 1, carried});
      if (send->send_control != std::uint8_t{0})
        actual_sends.push_back({instruction.start_cycle, instruction.end_cycle});
    }
  }
}

// The window is sized for the longer list, so both ends are clamped: [4, 8) on five entries gives
// [4, 5), and a window past the end gives an empty span. With begin <= end on entry, the
// subtraction cannot wrap.
[[nodiscard]] std::span<const TimedControl> clipped(std::span<const TimedControl> controls,
                                                    std::size_t begin, std::size_t end) {
  begin = std::min(begin, controls.size());
  end = std::min(end, controls.size());
  return controls.subspan(begin, end - begin);
}

// Empty when one list is a prefix of the other, since the first difference then lies just past the
// shorter list.
[[nodiscard]] std::optional<TimedControl> entry_at(std::span<const TimedControl> controls,
                                                   std::size_t index) {
  if (index < controls.size())
    return controls[index];
  return std::nullopt;
}

void log_control_mismatch(std::size_t tile, std::span<const TimedControl> actual,
                          std::span<const TimedControl> expected) {
  // Checked first so that the search and the event are not built when nobody listens.
  if (!logging::enabled(logging::Level::Debug, VALIDATOR_LOG_TARGET))
    return;
  const auto difference = std::ranges::mismatch(actual, expected);
  const auto first_mismatch = static_cast<std::size_t>(difference.in1 - actual.begin());
  // The comparison keeps the unsigned subtraction from wrapping near the front. A mismatch at 5 in
  // lists of 20 gives the window [2, 9); one at 1 gives [0, 5).
  const std::size_t window_start =
      first_mismatch > MISMATCH_CONTEXT ? first_mismatch - MISMATCH_CONTEXT : 0;
  const std::size_t window_end =
      std::min(first_mismatch + MISMATCH_CONTEXT + 1, std::max(actual.size(), expected.size()));
  logging::dispatch({
      logging::Level::Debug,
      VALIDATOR_LOG_TARGET,
      CONTROL_MISMATCH_MESSAGE,
      {
          logging::display("tile", tile),
          logging::display("first_mismatch", first_mismatch),
          logging::display("actual_len", actual.size()),
          logging::display("expected_len", expected.size()),
          logging::debug("actual", entry_at(actual, first_mismatch)),
          logging::debug("expected", entry_at(expected, first_mismatch)),
          logging::debug("actual_window", clipped(actual, window_start, window_end)),
          logging::debug("expected_window", clipped(expected, window_start, window_end)),
      },
  });
}

// Every scheduled sender is covered exactly by a gap-free run of outgoing intervals. The
// intervals follow the program, so they are sorted and do not overlap.
[[nodiscard]] bool senders_are_covered(std::span<const ScheduledSenderRow> senders,
                                       std::span<const OutgoingInterval> sends) {
  for (const ScheduledSenderRow& sender : senders) {
    // Skips the intervals that end by the row's start. For a row [10, 20) and sends [4, 10), [10,
    // 14), [14, 20), this lands on [10, 14).
    auto covering = std::ranges::partition_point(sends, [&](const OutgoingInterval& interval) {
      return interval.end_cycle <= sender.start_cycles;
    });
    // The run has to begin exactly with the row, so a send already under way at its start fails. A
    // row of zero length fails as well, since no interval can start both at its start and before
    // its end.
    if (covering == sends.end() || covering->start_cycle >= sender.end_cycles ||
        covering->start_cycle != sender.start_cycles) {
      return false;
    }
    // End of the gap-free run so far; in the example it goes from 14 to 20.
    std::uint32_t reached = covering->end_cycle;
    for (++covering; covering != sends.end() && covering->start_cycle < sender.end_cycles;
         ++covering) {
      if (covering->start_cycle != reached)
        return false;
      reached = covering->end_cycle;
    }
    // Catches a run that stops short and also one that overshoots: a last send of [14, 22) leaves
    // 22 against a row end of 20.
    if (reached != sender.end_cycles)
      return false;
  }
  return true;
}

// Every outgoing interval lies inside some scheduled sender: among the senders that start at or
// before it, the latest end reaches its end.
[[nodiscard]] bool sends_belong_to_senders(std::span<const ScheduledSenderRow> senders,
                                           std::span<const OutgoingInterval> sends) {
  struct Reach {
    std::uint32_t start_cycles;
    std::uint32_t latest_end;
  };
  std::vector<Reach> reaches;
  reaches.reserve(senders.size());
  for (const ScheduledSenderRow& sender : senders)
    reaches.push_back({sender.start_cycles, sender.end_cycles});
  std::ranges::sort(reaches, {}, &Reach::start_cycles);
  // Turns each end into a running maximum, so one lookup per interval is enough even when rows
  // overlap. Rows [0, 30) and [10, 20) become ends 30 and 30, and a send [12, 25) is accepted
  // thanks to the first row.
  for (std::size_t i = 1; i < reaches.size(); ++i)
    reaches[i].latest_end = std::max(reaches[i].latest_end, reaches[i - 1].latest_end);
  return std::ranges::all_of(sends, [&](const OutgoingInterval& interval) {
    // The entry before this one is the last row starting at or before the interval, ties included;
    // at the very beginning there is no such row and the interval fails.
    const auto after =
        std::ranges::upper_bound(reaches, interval.start_cycle, {}, &Reach::start_cycles);
    return after != reaches.begin() && std::prev(after)->latest_end >= interval.end_cycle;
  });
}

}  // namespace

// Returns the decoded program on success, so the caller need not decode again. The tile number is
// used only in the log event.
std::expected<PlanProgramDiagnostic, ExchangeError> validate_tile_program(
    std::size_t tile, const TileProgramSchedule& schedule, std::span<const std::uint32_t> words) {
  auto decoded = diagnose_plan_program(words, std::nullopt);
  if (!decoded)
    return fail(decoded.error());
  if (decoded->event_cycles != schedule.event_cycles())
    return schedule_error("encoded tile horizon mismatch");
  if (std::ranges::any_of(decoded->instructions, [](const DecodedPlanInstruction& instruction) {
        return std::holds_alternative<Unknown>(instruction.operation);
      })) {
    return schedule_error("unknown encoded exchange instruction");
  }

  std::vector<TimedControl> actual_controls;
  std::vector<OutgoingInterval> actual_sends;
  actual_controls.reserve(schedule.receive_events().size());
  actual_sends.reserve(decoded->instructions.size());
  collect_program_effects(*decoded, actual_controls, actual_sends);

  std::vector<TimedControl> expected_controls;
  expected_controls.reserve(schedule.receive_events().size());
  for (const ReceiveEvent& event : schedule.receive_events())
    expected_controls.push_back(expected_control(event));
  // Collection follows program order, which need not match the order of receive events within a
  // cycle; sorting both sides removes that difference.
  std::ranges::sort(actual_controls, control_order);
  std::ranges::sort(expected_controls, control_order);
  if (actual_controls != expected_controls) {
    log_control_mismatch(tile, actual_controls, expected_controls);
    return schedule_error("encoded incoming-control mismatch");
  }

  if (!senders_are_covered(schedule.senders(), actual_sends))
    return schedule_error("encoded sender interval mismatch");
  // Coverage alone would let through sends that lie outside the rows, so the reverse direction is
  // tested too.
  if (!sends_belong_to_senders(schedule.senders(), actual_sends))
    return schedule_error("unexpected encoded outgoing interval");
  return std::move(*decoded);
}

}  // namespace ondrix_exchange::diagnostic
