/*
 * Reads instruction rows into timings by walking the words between the entry and the first return
 * and adding up the cycles each one advances. For a receive row the walk collects control events,
 * which are then folded into one cycle per role and decide the mode. For a sender row it finds the
 * span from the first payload send to the end of the last. The functions with a base take a timing
 * that was read before and move it by an offset, without looking at the row again.
 */
#include "ondrix/exchange/row_timing.hpp"

#include <algorithm>
#include <cstddef>
#include <ios>
#include <limits>
#include <ostream>
#include <string_view>

#include "ondrix/exchange/receive_controls.hpp"
#include "value_support.hpp"

namespace ondrix_exchange {
namespace {

using detail::checked_add;

// The scanned part of a row: positions 1 .. end-1, where `end` is the first return word.
struct RowFrame {
  std::size_t end = 0;
};

// The caller's error texts, so that receive and sender rows share the frame check but report a bad
// frame in their own terms.
struct FrameMessages {
  std::string_view entry;
  std::string_view return_word;
};

[[nodiscard]] std::expected<RowFrame, ExchangeError> row_frame(const Row& row,
                                                               FrameMessages messages) {
  if (row[0] != ENTRY_SYNC_INSTRUCTION)
    return schedule_error(messages.entry);
  const auto found = std::ranges::find(row, RETURN_INSTRUCTION);
  if (found == row.end())
    return schedule_error(messages.return_word);
  return RowFrame{static_cast<std::size_t>(found - row.begin())};
}

// Folds one event into the role fields; the first broken rule names the error.
[[nodiscard]] std::expected<void, ExchangeError> fold_event(ReceiveRowTiming& timing,
                                                            const ReceiveEvent& event) {
  // A role may occur once per row: a second event finds its slot filled and is refused, so a
  // recorded cycle is never overwritten.
  const auto set_once = [&](std::optional<std::uint32_t>& slot,
                            std::string_view message) -> std::expected<void, ExchangeError> {
    if (slot)
      return schedule_error(message);
    slot = event.cycles;
    return {};
  };
  switch (event.kind) {
    case ReceiveEventKind::OrdinarySource:
    case ReceiveEventKind::PairedSource:
      return set_once(timing.source_cycles, "multiple receive sources");
    case ReceiveEventKind::OrdinaryNeutral:
    case ReceiveEventKind::PairedNeutral:
      return set_once(timing.neutral_cycles, "multiple receive teardowns");
    case ReceiveEventKind::Pointer: {
      auto set = set_once(timing.pointer_cycles, "multiple receive pointers");
      // The address is the PIC value times four, so a value of 0x100 gives 0x400. It is stored
      // only when the pointer cycle was, which keeps the two present or absent together.
      if (set)
        timing.pointer_address = field::PIC_VALUE.read(event.instruction) << 2;
      return set;
    }
    case ReceiveEventKind::Format:
      // Values 1 and 2 share the start slot, so a row that holds both fails as having two format
      // starts.
      switch (field::PIC_VALUE.read(event.instruction)) {
        case 0:
          return set_once(timing.format_end_cycles, "multiple paired format ends");
        case 1:
        case 2:
          return set_once(timing.format_start_cycles, "multiple paired format starts");
        default:
          return schedule_error("paired receive format value");
      }
  }
  return {};
}

[[nodiscard]] bool is_paired_xpic(ReceiveEventKind kind) {
  return kind == ReceiveEventKind::PairedSource || kind == ReceiveEventKind::PairedNeutral;
}

// Reads the role fields, so all events must be folded first. A format start or any paired XPIC
// control makes the row Paired64. A format end alone does not: such a row is judged as ordinary
// and needs both a source and a teardown.
[[nodiscard]] std::expected<void, ExchangeError> decide_mode(ReceiveRowTiming& timing) {
  const bool paired = timing.format_start_cycles.has_value() ||
                      std::ranges::any_of(timing.events, is_paired_xpic, &ReceiveEvent::kind);
  if (!paired) {
    timing.mode = ReceiveMode::Ordinary;
    if (!timing.source_cycles || !timing.neutral_cycles) {
      return schedule_error("incomplete ordinary receive mux");
    }
    return {};
  }
  timing.mode = ReceiveMode::Paired64;
  // Only the format window is required here; a paired row may lack a source or a teardown, and
  // those fields then stay empty.
  if (!timing.format_start_cycles || !timing.format_end_cycles) {
    return schedule_error("incomplete paired receive format");
  }
  return {};
}

// When the sum overflows, `cycles` keeps its old value.
[[nodiscard]] std::expected<void, ExchangeError> shift(std::uint32_t& cycles,
                                                       std::uint32_t offset) {
  const auto moved = checked_add(cycles, offset);
  if (!moved)
    return schedule_error("receive offset overflow");
  cycles = *moved;
  return {};
}

// A role the row does not have stays empty, and that is no error.
[[nodiscard]] std::expected<void, ExchangeError> shift(std::optional<std::uint32_t>& cycles,
                                                       std::uint32_t offset) {
  if (!cycles)
    return {};
  return shift(*cycles, offset);
}

void print_optional(std::ostream& out, std::string_view name,
                    const std::optional<std::uint32_t>& value) {
  out << ", " << name << ": ";
  if (value) {
    out << "Some(" << *value << ')';
  } else {
    out << "None";
  }
}

}  // namespace

std::expected<ReceiveRowTiming, ExchangeError> receive_row_timing(const Row& row,
                                                                  std::uint32_t schedule_offset) {
  const auto frame = row_frame(row, {"receive row entry", "receive row return"});
  if (!frame)
    return fail(frame.error());

  ReceiveRowTiming timing;
  // Counting starts with the word after the entry, so the entry itself adds no cycles.
  std::uint32_t cycles = schedule_offset;
  const auto advance_by = [&cycles](std::uint32_t word) -> std::expected<void, ExchangeError> {
    const auto next = checked_add(cycles, instruction_advance(word));
    if (!next)
      return schedule_error("receive event horizon overflow");
    cycles = *next;
    return {};
  };

  for (std::size_t cursor = 1; cursor < frame->end;) {
    const std::uint32_t word = row[cursor];
    if (is_send_control_pair(word)) {
      if (cursor + 1 >= row.size())
        return schedule_error("truncated SENDPICP payload");
      const std::uint32_t payload = row[cursor + 1];
      // Both controls of a pair take effect one cycle after the pair begins, however far the word
      // advances the counter in total: a pair met at cycle 10 gives two events at 11. This has to
      // be worked out before advance_by moves `cycles`.
      const auto control_cycles = checked_add(cycles, 1);
      if (!control_cycles)
        return schedule_error("receive event horizon overflow");
      const std::uint32_t paired = send_control_field::PAYLOAD_XPIC_PAIRED.read(payload);
      const std::uint32_t mux = send_control_field::PAYLOAD_XPIC_MUX.read(payload);
      timing.events.push_back(
          {*control_cycles, delay_xpic(0, paired, mux), xpic_event_kind(paired, mux)});
      const std::uint32_t pic_selector = send_control_field::PAIR_PIC_SELECTOR.read(word);
      // fold_event reads PIC_VALUE from the stored instruction, so the pair's PIC half is rebuilt
      // as a plain delay word carrying the payload's value. Storing the pair word itself would
      // give it the wrong field.
      timing.events.push_back(
          {*control_cycles,
           delay_pic(0, pic_selector, send_control_field::PAYLOAD_PIC.read(payload)),
           pic_selector != 0 ? ReceiveEventKind::Format : ReceiveEventKind::Pointer});
      if (auto moved = advance_by(word); !moved)
        return fail(moved.error());
      // Steps over the payload as well, which is data and must not be decoded as an instruction.
      cursor += 2;
      continue;
    }
    // Here the advance comes before the event, because a delay control takes effect when its delay
    // is over. At cycle 10, a word that advances 5 gives an event at 15.
    if (auto moved = advance_by(word); !moved)
      return fail(moved.error());
    if (const auto kind = delay_control_kind(word))
      timing.events.push_back({cycles, word, *kind});
    cursor += 1;
  }

  // Folding starts after the whole walk, so an overflow anywhere in the row is reported ahead of a
  // repeated role.
  for (const ReceiveEvent& event : timing.events) {
    if (auto folded = fold_event(timing, event); !folded)
      return fail(folded.error());
  }
  if (auto mode = decide_mode(timing); !mode)
    return fail(mode.error());
  // The return word is not counted: the horizon is the cycle reached after the last word before
  // it.
  timing.horizon_cycles = cycles;
  return timing;
}

// Shifts a copy, so the base stays as it was and a failure part way leaves nothing half moved.
// Mode, instructions and pointer address do not depend on the offset and are kept.
std::expected<ReceiveRowTiming, ExchangeError> receive_row_timing_from_base(
    const ReceiveRowTiming& base, std::uint32_t offset) {
  ReceiveRowTiming timing = base;
  for (ReceiveEvent& event : timing.events) {
    if (auto moved = shift(event.cycles, offset); !moved)
      return fail(moved.error());
  }
  // The list holds pointers so that the copy's own fields change. A cycle field added to the
  // timing must join it, or it would stay at the base's position.
  for (std::optional<std::uint32_t>* cycles :
       {&timing.neutral_cycles, &timing.source_cycles, &timing.format_start_cycles,
        &timing.format_end_cycles, &timing.pointer_cycles}) {
    if (auto moved = shift(*cycles, offset); !moved)
      return fail(moved.error());
  }
  if (auto moved = shift(timing.horizon_cycles, offset); !moved)
    return fail(moved.error());
  return timing;
}

std::expected<SenderRowTiming, ExchangeError> sender_row_timing(const Row& row,
                                                                std::uint32_t schedule_offset) {
  const auto frame = row_frame(row, {"sender row entry", "sender row return"});
  if (!frame)
    return fail(frame.error());

  std::optional<std::uint32_t> start_cycles;
  std::uint32_t end_cycles = 0;
  std::uint32_t cycles = schedule_offset;
  for (std::size_t cursor = 1; cursor < frame->end;) {
    const std::uint32_t word = row[cursor];
    // Kept apart from `cycles` because a send needs both ends of its word: the cycle before it for
    // the start and the one after it for the end.
    const auto next = checked_add(cycles, instruction_advance(word));
    if (!next)
      return schedule_error("sender event horizon overflow");
    if (is_payload_send(word)) {
      // The send word's control routes every chunk the emission cuts from the message: one
      // without a route direction would put nothing on the fabric for the receivers.
      if (!is_send_off(word) && field::SEND_ROUTE.read(word) == 0)
        return schedule_error("sender payload route");
      // The first send fixes the start and each later one moves the end, so gaps between sends lie
      // inside the interval: sends over 10 to 14 and 20 to 23 give 10 to 23.
      if (!start_cycles)
        start_cycles = cycles;
      end_cycles = *next;
    }
    cycles = *next;
    // The second word of a SENDPICP pair is data: it is stepped over, never read as a word.
    cursor += is_send_control_pair(word) ? 2 : 1;
  }
  // A sender row without any payload send is refused instead of yielding an empty interval.
  if (!start_cycles)
    return schedule_error("sender payload");
  return SenderRowTiming{*start_cycles, end_cycles, cycles};
}

// The reader's cycle counter only grows, so one of its steps leaves 32 bits exactly when the
// horizon does.
std::expected<SenderRowTiming, ExchangeError> sender_row_timing_from_base(
    const SenderRowTiming& base, std::uint32_t offset) {
  const auto horizon = checked_add(base.horizon_cycles, offset);
  if (!horizon)
    return schedule_error("sender event horizon overflow");
  // These two sums need no check of their own: in a timing read from a row, neither start nor end
  // lies past the horizon, so they fit whenever it does.
  return SenderRowTiming{base.start_cycles + offset, base.end_cycles + offset, *horizon};
}

std::expected<ScheduledSenderTiming, ExchangeError> scheduled_sender_timing(
    const Row& row, std::uint32_t schedule_offset) {
  const auto timing = sender_row_timing(row, schedule_offset);
  if (!timing)
    return fail(timing.error());
  return ScheduledSenderTiming{timing->start_cycles, timing->end_cycles, timing->horizon_cycles};
}

std::ostream& operator<<(std::ostream& out, const SenderRowTiming& timing) {
  return out << "SenderRowTiming { start_cycles: " << timing.start_cycles
             << ", end_cycles: " << timing.end_cycles
             << ", horizon_cycles: " << timing.horizon_cycles << " }";
}

std::ostream& operator<<(std::ostream& out, const ScheduledSenderTiming& timing) {
  return out << "ScheduledSenderTiming { payload_start: " << timing.payload_start
             << ", payload_end: " << timing.payload_end << ", horizon: " << timing.horizon << " }";
}

std::ostream& operator<<(std::ostream& out, const ScheduledSenderRow& row) {
  // The row's words print in hexadecimal and the cycles in decimal; the saved flags keep either
  // choice from reaching the caller's later output.
  const auto flags = out.flags();
  out << "ScheduledSenderRow { row: [" << std::hex;
  for (std::size_t i = 0; i < row.row.size(); ++i) {
    out << (i == 0 ? "0x" : ", 0x") << row.row[i];
  }
  out << std::dec << "], start_cycles: " << row.start_cycles << ", end_cycles: " << row.end_cycles
      << " }";
  out.flags(flags);
  return out;
}

std::ostream& operator<<(std::ostream& out, const ReceiveRowTiming& timing) {
  out << "ReceiveRowTiming { mode: " << timing.mode << ", events: [";
  for (std::size_t i = 0; i < timing.events.size(); ++i) {
    out << (i == 0 ? "" : ", ") << timing.events[i];
  }
  out << ']';
  print_optional(out, "neutral_cycles", timing.neutral_cycles);
  print_optional(out, "source_cycles", timing.source_cycles);
  print_optional(out, "format_start_cycles", timing.format_start_cycles);
  print_optional(out, "format_end_cycles", timing.format_end_cycles);
  print_optional(out, "pointer_cycles", timing.pointer_cycles);
  out << ", horizon_cycles: " << timing.horizon_cycles;
  // Only the address needs hexadecimal, so the flags are saved just around it.
  const auto flags = out.flags();
  out << ", pointer_address: ";
  if (timing.pointer_address) {
    out << "Some(0x" << std::hex << *timing.pointer_address << ')';
  } else {
    out << "None";
  }
  out.flags(flags);
  return out << " }";
}

}  // namespace ondrix_exchange
