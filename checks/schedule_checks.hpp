// Built-in checks of the tile schedule and program emission, with the helpers they share.
//
// The checks place receives and sends on one tile and read back, from the emitted program, which
// controls it performs and when: a relay tile's receive-then-send timeline, receive streams that
// cut over between sources and addresses, and receive controls fused into a tile's own send.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <span>
#include <vector>

#include "check_harness/check.hpp"
#include "ondrix/exchange/error.hpp"
#include "ondrix/exchange/receive_event.hpp"
#include "ondrix/exchange/topology.hpp"

namespace ondrix_exchange::tests {

// A control reduced to what the checks compare: Pointer (format folded in) with its 18-bit
// value, or OrdinaryNeutral / OrdinarySource (paired kinds folded in) with the 13-bit mux.
struct ControlSignature {
  ReceiveEventKind kind = ReceiveEventKind::OrdinarySource;
  std::uint32_t value = 0;

  friend bool operator==(const ControlSignature&, const ControlSignature&) = default;
};
std::ostream& operator<<(std::ostream& out, const ControlSignature& signature);

// The signature of a delay word: a PIC delay is a Pointer, any other word an XPIC selection.
[[nodiscard]] ControlSignature receive_control_signature(std::uint32_t word);
// The signature of a SENDPIC word: selector (bits 19..18) 2 or 3 is a Pointer, else XPIC.
[[nodiscard]] ControlSignature send_control_signature(std::uint32_t word);

// One receive of a stream into one tile: its source and the words skipped before its data
// (0: it writes on where the previous receive stopped).
struct StreamReceive {
  std::uint16_t source = 0;
  std::uint32_t address_gap_words = 0;
};

// Counts of the incoming controls of a receive stream.
struct StreamControlCounts {
  std::size_t teardowns = 0;       // neutral-mux selections
  std::size_t xpic_controls = 0;   // source selections and teardowns
  std::size_t pointer_writes = 0;  // pointer sets

  friend bool operator==(const StreamControlCounts&, const StreamControlCounts&) = default;
};
std::ostream& operator<<(std::ostream& out, const StreamControlCounts& counts);

// The incoming controls the program performs, decoded, whichever instruction carries each.
[[nodiscard]] std::expected<StreamControlCounts, ExchangeError> performed_stream_controls(
    std::span<const std::uint32_t> program);

// A receive stream placed on one tile and the program emitted for it.
struct ReceiverStreamOutcome {
  // From the placements: one teardown per run of back-to-back source intervals, one source
  // selection per receive, one pointer write per run of contiguous addresses.
  StreamControlCounts expected;
  // Decoded from the program, whichever instruction carries each control.
  StreamControlCounts performed;
  std::uint32_t schedule_event_cycles = 0;
  std::uint32_t program_event_cycles = 0;
  std::vector<std::uint32_t> program;
};

// Places the receives in order on `receiver`, each the receiver row of a `words`-word multicast
// from its source, patched to its address (the first at `first_byte_address`) and appended at
// its earliest receiver offset from 0; then finishes the tile and counts its controls.
[[nodiscard]] std::expected<ReceiverStreamOutcome, ExchangeError> place_receiver_stream(
    const Topology& topology, std::uint16_t receiver, std::uint32_t words,
    std::uint32_t first_byte_address, std::span<const StreamReceive> receives);

CHECK_HARNESS_DECLARE(encoder_places_receive_then_send_on_one_event_timeline);
CHECK_HARNESS_DECLARE(randomized_mixed_role_programs_fuse_receive_controls_into_sends);
CHECK_HARNESS_DECLARE(randomized_receiver_streams_schedule_source_and_pointer_cutovers);

}  // namespace ondrix_exchange::tests
