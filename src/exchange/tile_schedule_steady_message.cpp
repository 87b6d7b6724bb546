// The steady-offset analysis of a tile schedule inside a placed message: a receive whose
// controls lie in the message, and a message that carries placed controls (see
// tile_schedule_steady.cpp for the segments around them).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "ondrix/exchange/program_emission.hpp"
#include "ondrix/exchange/receive_controls.hpp"
#include "ondrix/exchange/tile_schedule.hpp"
#include "ondrix/exchange/words.hpp"
#include "tile_schedule_internal.hpp"

namespace ondrix_exchange {
namespace {

using detail::CYCLES_LIMIT;
using detail::steady_split_at;

}  // namespace

// --- a receive inside a message --------------------------------------------------------------
//
// A receive whose controls lie inside a placed message M emits as: M's payload up to one cycle
// before its first control group (from M's start the send word of at most 64 words, after a
// placed group that group's chunk, then send-offs of 4096, one chunk split in two when a pair
// needs an even word index), each group's SENDPIC word or SENDPICP pair with the payload chunk
// up to the next group, and send-offs for the rest of M. Moving the receive one cycle later
// keeps the groups' spacing, so only three word counts can change: the chunks in front of the
// first group, the last group's own chunk (64 words while 64 cycles remain, else the rest of M,
// or up to a placed group after it) and the send-offs after it. A pair also carries its absolute
// source address, which grows with the offset and must stay encodable. While all of that stays,
// M emits the same number of words with the same outcome, and the program after M is the same.
// Placed groups among the receive's own split it into parts counted alike (steady_split_at).
//
//   M.start ~~ d words ~~ [group 1] ... [group k | 64 words] ~~ r words ~~ M.end

namespace {

constexpr std::uint64_t SEND_WORDS = 64;        // a send word's and a control's longest chunk
constexpr std::uint64_t SEND_OFF_WORDS = 4096;  // a send-off word's longest chunk

}  // namespace

std::optional<detail::SteadyOffsets> TileProgramSchedule::steady_receive_in_message(
    std::span<const ReceiveEvent> moving, const detail::EmissionCursor& cursor) const {
  const detail::SenderSlot& message = index_->senders[cursor.sender_index];
  const std::uint32_t first_cycles = moving.front().cycles;
  const std::uint32_t last_cycles = moving.back().cycles;
  if (first_cycles <= message.start_cycles || last_cycles > message.end_cycles)
    return std::nullopt;
  const auto events = std::span<const ReceiveEvent>(index_->events);
  const auto from_cursor = events.subspan(cursor.event_index);
  const auto position = [&](std::uint32_t cycles) {
    return static_cast<std::size_t>(
        std::ranges::lower_bound(from_cursor, cycles, {}, &ReceiveEvent::cycles) - events.begin());
  };
  const std::size_t in_message = position(message.start_cycles);
  const std::size_t after = position(first_cycles);
  const bool placed_after = after < events.size() && events[after].cycles <= message.end_cycles;
  if (placed_after && events[after].cycles <= last_cycles) {
    return steady_split_at(moving, events[after].cycles,
                           [&](auto part) { return steady_receive_in_message(part, cursor); });
  }
  const auto payload = sender_payload(senders_[message.index].row);
  if (!payload || payload->payload_words != message.end_cycles - message.start_cycles)
    return std::nullopt;
  const std::uint64_t initial_source = field::SEND_BASE.read(payload->initial_instruction);

  std::uint64_t steady = CYCLES_LIMIT;
  for (std::size_t group = 0; group < moving.size();) {
    std::size_t group_end = group + 1;
    while (group_end < moving.size() && moving[group_end].cycles == moving[group].cycles)
      ++group_end;
    if (group_end - group > 2)
      return std::nullopt;
    if (group_end - group == 2) {
      // The pair restarts the payload at the words sent before it.
      const std::uint64_t source =
          initial_source + (moving[group].cycles - 1 - message.start_cycles);
      const std::uint64_t maximum = send_control_field::PAIR_SOURCE.maximum();
      if (source > maximum)
        return std::nullopt;
      steady = std::min(steady, maximum - source + 1);
    }
    group = group_end;
  }

  // The payload in front of the first group: from M's start, one send word of up to 64 words,
  // then send-offs; after a placed group in M, its 64-word chunk (64 cycles or more away, so
  // that it keeps them), then send-offs. Two words at least, so that one of them can be split
  // for a pair's even word index.
  //
  // Closer than 66 cycles behind the placed group, the placed group's chunk reaches the
  // receive's first group (one cycle short when that is a pair left on an odd word index, a
  // choice that holds from two cycles apart on): its word count stays one while the chunk grows
  // up to 64 words, and the receive's group follows at once.
  std::uint64_t gap_start = message.start_cycles;
  std::uint64_t first_chunk = SEND_WORDS;
  if (in_message < after) {
    const std::uint64_t placed_cycles = events[after - 1].cycles;
    const std::uint64_t apart = first_cycles - placed_cycles;
    if (placed_cycles == 0 || apart < 2 || apart == SEND_WORDS + 1)
      return std::nullopt;
    gap_start = placed_cycles - 1 + SEND_WORDS;
    first_chunk = SEND_OFF_WORDS;
    if (apart <= SEND_WORDS)
      steady = std::min(steady, SEND_WORDS + 1 - apart);
  }
  if (first_cycles - 1 > gap_start) {
    const std::uint64_t before = first_cycles - 1 - gap_start;
    if (before < 2)
      return std::nullopt;
    if (before <= first_chunk) {
      steady = std::min(steady, first_chunk - before + 1);
    } else {
      const std::uint64_t rest = before - first_chunk;
      const std::uint64_t chunks = (rest + SEND_OFF_WORDS - 1) / SEND_OFF_WORDS;
      steady = std::min(steady, chunks * SEND_OFF_WORDS - rest + 1);
    }
  } else if (gap_start == message.start_cycles) {
    return std::nullopt;
  }
  if (placed_after) {
    // The last group's chunk runs towards the placed group after it, which comes closer: from
    // 66 cycles apart on, the 64-word chunk and send-offs of 4096 words up to the placed group
    // (two words at least, for a pair's even word index); closer than 65, the chunk reaches it
    // (one cycle short for a pair left on an odd word index).
    const std::uint64_t apart = events[after].cycles - last_cycles;
    if (apart <= SEND_WORDS) {
      if (apart < 2)
        return std::nullopt;
      steady = std::min(steady, apart - 1);
    } else {
      if (apart < SEND_WORDS + 2)
        return std::nullopt;
      const std::uint64_t between = apart - SEND_WORDS;
      const std::uint64_t chunks = (between + SEND_OFF_WORDS - 1) / SEND_OFF_WORDS;
      const std::uint64_t fewest = chunks > 1 ? (chunks - 1) * SEND_OFF_WORDS + 1 : 2;
      steady = std::min(steady, between - fewest + 1);
    }
    return detail::SteadyOffsets{.count = static_cast<std::uint32_t>(steady), .periodic = false};
  }
  // Short of 64 cycles the chunk is the rest of M, one word however long.
  const std::uint64_t available = std::uint64_t{message.end_cycles} - (last_cycles - 1);
  if (available < SEND_WORDS)
    return detail::SteadyOffsets{.count = static_cast<std::uint32_t>(std::min(steady, available)),
                                 .periodic = false};
  steady = std::min(steady, available - SEND_WORDS + 1);
  const std::uint64_t rest = available - SEND_WORDS;
  if (rest > 0) {
    const std::uint64_t chunks = (rest + SEND_OFF_WORDS - 1) / SEND_OFF_WORDS;
    steady = std::min(steady, rest - (chunks - 1) * SEND_OFF_WORDS);
  }
  return detail::SteadyOffsets{.count = static_cast<std::uint32_t>(steady), .periodic = false};
}

// A message that carries placed controls: moving it one cycle later moves its start towards the
// first group and its end away from the last, the groups' spacing stays. The same three word
// counts decide as for a receive inside a message (above): the payload in front of the first
// group (from the message's start, a send word of up to 64 words then send-offs), the last
// group's chunk (the rest of the message up to 64 words) and the send-offs after it; a pair's
// source address falls with the offset and stays encodable.
std::optional<std::uint32_t> TileProgramSchedule::steady_controls_in_sender(
    const Row& row, const SenderRowTiming& timing, std::size_t inside,
    std::size_t inside_end) const {
  const auto payload = sender_payload(row);
  if (!payload || payload->payload_words != timing.end_cycles - timing.start_cycles)
    return std::nullopt;
  const std::uint64_t initial_source = field::SEND_BASE.read(payload->initial_instruction);
  const auto controls =
      std::span<const ReceiveEvent>(index_->events).subspan(inside, inside_end - inside);
  if (controls.front().cycles <= timing.start_cycles)
    return std::nullopt;
  for (std::size_t group = 0; group < controls.size();) {
    std::size_t group_end = group + 1;
    while (group_end < controls.size() && controls[group_end].cycles == controls[group].cycles)
      ++group_end;
    if (group_end - group > 2)
      return std::nullopt;
    if (group_end - group == 2 &&
        initial_source + (controls[group].cycles - 1 - timing.start_cycles) >
            send_control_field::PAIR_SOURCE.maximum())
      return std::nullopt;
    group = group_end;
  }
  std::uint64_t steady = CYCLES_LIMIT;
  // The payload in front of the first group shrinks; two words at least, so that one of them
  // can be split for a pair's even word index.
  const std::uint64_t before = controls.front().cycles - 1 - timing.start_cycles;
  if (before < 2)
    return std::nullopt;
  if (before <= SEND_WORDS) {
    steady = before - 1;
  } else {
    const std::uint64_t rest = before - SEND_WORDS;
    const std::uint64_t chunks = (rest + SEND_OFF_WORDS - 1) / SEND_OFF_WORDS;
    steady = rest - (chunks - 1) * SEND_OFF_WORDS;
  }
  // The rest of the message after the last group grows: its chunk up to 64 words, then
  // send-offs of 4096.
  const std::uint64_t available = std::uint64_t{timing.end_cycles} - (controls.back().cycles - 1);
  if (available < SEND_WORDS) {
    steady = std::min(steady, SEND_WORDS - available + 1);
  } else {
    const std::uint64_t rest = available - SEND_WORDS;
    const std::uint64_t chunks = (rest + SEND_OFF_WORDS - 1) / SEND_OFF_WORDS;
    steady = std::min(steady, rest == 0 ? 1 : chunks * SEND_OFF_WORDS - rest + 1);
  }
  return static_cast<std::uint32_t>(steady);
}

}  // namespace ondrix_exchange
