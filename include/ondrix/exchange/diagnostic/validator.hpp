// The tile program validator: checks an emitted tile program against the schedule it came from.
//
// The program is decoded and must (1) last exactly the schedule's event_cycles, (2) hold only
// known exchange words, (3) perform exactly the scheduled incoming controls on their cycles,
// whichever instruction carries each, and (4) send payload that covers each scheduled sender
// interval without a gap and nothing else. Controls compare by cycle and value, outgoing
// intervals by their cycles, so the same schedule may be encoded with timed delay words, SENDPIC
// words or SENDPICP pairs, and a message may be split into any run of send instructions.
//
// A control mismatch is also logged at debug level under `ondrix_exchange::diagnostic` with the
// controls around the first difference; the event is only formatted when a consumer wants it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "ondrix/exchange/diagnostic/decoder.hpp"
#include "ondrix/exchange/error.hpp"
#include "ondrix/exchange/tile_schedule.hpp"

namespace ondrix_exchange::diagnostic {

// The log target and message of a control mismatch.
inline constexpr std::string_view VALIDATOR_LOG_TARGET = "ondrix_exchange::diagnostic";
inline constexpr std::string_view CONTROL_MISMATCH_MESSAGE =
    "encoded incoming controls differ from the phase schedule";

// The decoded program (without base address) when it matches `schedule`. `tile` only labels the
// log event. Errors, in the order tested: the decoder's, "encoded tile horizon mismatch",
// "unknown encoded exchange instruction", "encoded incoming-control mismatch", "encoded sender
// interval mismatch", "unexpected encoded outgoing interval".
[[nodiscard]] std::expected<PlanProgramDiagnostic, ExchangeError> validate_tile_program(
    std::size_t tile, const TileProgramSchedule& schedule, std::span<const std::uint32_t> words);

}  // namespace ondrix_exchange::diagnostic
