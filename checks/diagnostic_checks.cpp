#include "diagnostic_checks.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <variant>

#include "ondrix/exchange/diagnostic/decoder.hpp"
#include "ondrix/exchange/receive_controls.hpp"
#include "ondrix/exchange/receive_event.hpp"
#include "ondrix/exchange/words.hpp"

namespace ondrix_exchange::diagnostic::tests {
namespace {

constexpr IncomingControl pic(std::uint32_t value) {
  return {IncomingControlStream::Pic, value};
}
constexpr IncomingControl xpic(std::uint32_t value) {
  return {IncomingControlStream::Xpic, value};
}

// The send of a decoded instruction; fails the check when the instruction is no send.
const Send& require_send(const DecodedPlanInstruction& instruction) {
  const auto* send = std::get_if<Send>(&instruction.operation);
  if (send == nullptr) {
    check_harness::fail_check("instruction at word " + std::to_string(instruction.word_offset) +
                              " must be a Send: " + check_harness::describe(instruction));
  }
  return *send;
}

}  // namespace

// A receiver row from the reference toolchain: an XPIC select, a delay, four SENDPICP pairs
// that each set a mux and a pointer, and the return.
CHECK_HARNESS_LOCATION(sdk_receiver_row_decodes_two_word_controls_as_single_instructions);
void sdk_receiver_row_decodes_two_word_controls_as_single_instructions() {
  constexpr std::array<std::uint32_t, 11> row = {0x64000082, 0x40a00032, 0xf6600000, 0x03014048,
                                                 0xf6600000, 0x03095000, 0xf6600000, 0x04016000,
                                                 0xf7200000, 0x19017000, 0x43a00000};
  constexpr std::uint32_t base_address = 0x60000;
  const PlanProgramDiagnostic diagnostic = CHECK_OK(diagnose_plan_program(row, base_address));

  CHECK_EQ(diagnostic.row_words, 11u);
  CHECK_EQ(diagnostic.event_cycles, 266u);
  CHECK_EQ(diagnostic.instructions.size(), std::size_t{7});
  for (const DecodedPlanInstruction& instruction : diagnostic.instructions) {
    CHECK(!std::holds_alternative<Unknown>(instruction.operation));
    CHECK_EQ(instruction.address,
             std::optional<std::uint32_t>(base_address + 4 * instruction.word_offset));
  }

  const auto& select = diagnostic.instructions[0];
  CHECK_EQ(select.operation, PlanOperation(xpic(0x82)));
  CHECK_EQ(select.address, std::optional<std::uint32_t>(0x60000));
  CHECK_EQ(select.start_cycle, 0u);
  CHECK_EQ(select.end_cycle, 1u);

  const auto& wait = diagnostic.instructions[1];
  CHECK_EQ(wait.operation, PlanOperation(Delay{}));
  CHECK_EQ(wait.start_cycle, 1u);
  CHECK_EQ(wait.end_cycle, 52u);

  // Each pair is one instruction at its first word; its data word gets no instruction.
  struct ExpectedPair {
    std::uint32_t word_offset;
    std::uint32_t address;
    std::uint32_t start_cycle;
    std::uint32_t words;
    IncomingControl mux;
    IncomingControl pointer;
  };
  constexpr std::array<ExpectedPair, 4> pairs = {{
      {2, 0x60008, 52, 52, xpic(0xc0), pic(0x14048)},
      {4, 0x60010, 104, 52, xpic(0xc2), pic(0x15000)},
      {6, 0x60018, 156, 52, xpic(0x100), pic(0x16000)},
      {8, 0x60020, 208, 58, xpic(0x640), pic(0x17000)},
  }};
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const ExpectedPair& expected = pairs[i];
    const DecodedPlanInstruction& instruction = diagnostic.instructions[2 + i];
    CHECK_EQ(instruction.word_offset, expected.word_offset);
    CHECK_EQ(instruction.address, std::optional<std::uint32_t>(expected.address));
    CHECK_EQ(instruction.start_cycle, expected.start_cycle);
    CHECK_EQ(instruction.end_cycle, expected.start_cycle + expected.words);
    CHECK_EQ(require_send(instruction),
             (Send{SendEncoding::PicPair, expected.words, 0, std::uint8_t{0},
                   SendControls{expected.mux, expected.pointer}}));
  }

  const auto& done = diagnostic.instructions[6];
  CHECK_EQ(done.operation, PlanOperation(Return{}));
  CHECK_EQ(done.word_offset, 10u);
  CHECK_EQ(done.start_cycle, 266u);
}

// A full-duplex SENDPICP pair: it restarts the payload at an absolute source address while it
// tears the mux down and moves the pointer.
CHECK_HARNESS_LOCATION(sdk_full_duplex_pair_decodes_absolute_send_restart);
void sdk_full_duplex_pair_decodes_absolute_send_restart() {
  constexpr std::array<std::uint32_t, 2> pair = {0xf54a0109, 0x19015000};
  const PlanProgramDiagnostic diagnostic = CHECK_OK(diagnose_plan_program(pair, std::nullopt));

  CHECK_EQ(diagnostic.row_words, 2u);
  CHECK_EQ(diagnostic.event_cycles, 43u);
  CHECK_EQ(diagnostic.instructions.size(), std::size_t{1});
  const DecodedPlanInstruction& instruction = diagnostic.instructions[0];
  CHECK_EQ(instruction.word_offset, 0u);
  CHECK_EQ(instruction.address, std::optional<std::uint32_t>());
  CHECK_EQ(instruction.start_cycle, 0u);
  CHECK_EQ(instruction.end_cycle, 43u);
  CHECK_EQ(require_send(instruction), (Send{SendEncoding::PicPair, 43, 0x14021, std::uint8_t{1},
                                            SendControls{xpic(TILE_MUX_EXCHANGE), pic(0x15000)}}));
}

// A pair that sets a mux and starts a paired format window at one cycle: the format flag lives
// in the pair's first word, not in its data word, and must come back in the PIC control.
CHECK_HARNESS_LOCATION(paired_control_decoder_preserves_the_pic_selector);
void paired_control_decoder_preserves_the_pic_selector() {
  constexpr std::uint32_t control_cycles = 54;
  const std::array<ReceiveEvent, 2> events = {{
      {control_cycles, delay_xpic(0, 0, 0), ReceiveEventKind::OrdinarySource},
      {control_cycles, delay_pic(0, 1, 1), ReceiveEventKind::Format},
  }};
  const SendControlPair encoded = CHECK_OK(encode_send_control_pair(0, 0, 0, events));
  CHECK_EQ(encoded, (SendControlPair{0xf8000000, 0x00000001}));

  const std::array<std::uint32_t, 2> words = {encoded.instruction, encoded.payload};
  const PlanProgramDiagnostic diagnostic = CHECK_OK(diagnose_plan_program(words, std::nullopt));
  CHECK_EQ(diagnostic.instructions.size(), std::size_t{1});
  const Send& send = require_send(diagnostic.instructions[0]);
  CHECK_EQ(send.encoding, SendEncoding::PicPair);
  CHECK_EQ(send.controls, (SendControls{xpic(0), pic(0x40001)}));
}

}  // namespace ondrix_exchange::diagnostic::tests
