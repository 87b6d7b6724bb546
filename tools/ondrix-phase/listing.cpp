/*
 * Turns decoded tile programs into text and reports what one tile does in a built phase. Both
 * render_listing and check_program_words run the decoder first; describe_instruction then chooses
 * the wording by the type of the operation and hands sends and controls to small formatters, which
 * cut bit fields out of the raw values. No state is kept between calls, so the map from physical
 * to logical tiles is passed down to whatever prints a mux. render_listing prints a word that is
 * no instruction as a .word line, so a caller that wants it refused runs check_program_words
 * first. render_tile_roles reads no program words: it works from the phase's description and its
 * placement.
 */
#include "listing.hpp"

#include <algorithm>
#include <cstdio>
#include <type_traits>
#include <variant>

#include <ondrix/exchange/words.hpp>

namespace ondrix_phase {
namespace {

namespace ox = ondrix_exchange;
namespace dx = ondrix_exchange::diagnostic;

// Control values: XPIC [13 paired | 12..0 mux], PIC [18 format | 17..0 pointer word or format].
constexpr ox::WordField XPIC_PAIRED{13, 1};
constexpr ox::WordField XPIC_MUX{0, 13};
constexpr ox::WordField PIC_FORMAT{18, 1};
constexpr ox::WordField PIC_VALUE{0, 18};
// A send control: bits 1..0 the route directions, bit 2 a 64-bit send.
constexpr ox::WordField SEND_DIRECTIONS{0, 2};
constexpr ox::WordField SEND_PAIRED{2, 1};

std::string hex(std::uint64_t value) {
  // The longest text is "0x", 16 digits and the terminator, 19 bytes in all.
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

// "9 (tile 274)", "neutral".
std::string mux_form(std::uint32_t value, const LogicalTiles& logical) {
  // The mux is cut out before any comparison because a paired control also has bit 13 set: 0x2009
  // is mux 9, not 8201.
  const std::uint32_t mux = XPIC_MUX.read(value);
  if (mux == ox::TILE_MUX_EXCHANGE)
    return "neutral";
  std::string form = std::to_string(mux);
  // The size test must come before the lookup. The map may be empty, as it is by default, or have
  // gaps, and the mux then stays a bare physical number.
  if (mux < logical.size() && logical[mux])
    form += " (tile " + std::to_string(*logical[mux]) + ")";
  return form;
}

// "9 (tile 274)", "neutral", "paired:9 (tile 274)" inside a send.
std::string xpic_value(std::uint32_t value, const LogicalTiles& logical) {
  const std::string source = mux_form(value, logical);
  return XPIC_PAIRED.read(value) ? "paired:" + source : source;
}

// "0x50000" (the byte address of a pointer), "format-start:1", "format-end".
std::string pic_value(std::uint32_t value) {
  // The operand counts 4-byte words when the format bit is clear, so 0x14000 prints as 0x50000.
  // With the bit set it is a format, where zero means the end.
  const std::uint32_t operand = PIC_VALUE.read(value);
  if (!PIC_FORMAT.read(value))
    return hex(std::uint64_t{operand} * 4);
  return operand == 0 ? "format-end" : "format-start:" + std::to_string(operand);
}

std::string control_form(const dx::IncomingControl& control, const LogicalTiles& logical) {
  return control.stream == dx::IncomingControlStream::Xpic
             ? "xpic=" + xpic_value(control.value, logical)
             : "pic=" + pic_value(control.value);
}

// Differs from control_form in wording only: pairing goes into the prefix here, so the mux comes
// from mux_form, as xpic_value would add "paired:" a second time.
std::string delay_control_form(const dx::IncomingControl& control, std::uint32_t advance,
                               const LogicalTiles& logical) {
  std::string form;
  if (control.stream == dx::IncomingControlStream::Xpic) {
    form = XPIC_PAIRED.read(control.value) ? "xpic paired mux=" : "xpic mux=";
    form += mux_form(control.value, logical);
  } else {
    const std::uint32_t operand = PIC_VALUE.read(control.value);
    if (!PIC_FORMAT.read(control.value))
      form = "pic pointer=" + hex(std::uint64_t{operand} * 4);
    else if (operand == 0)
      form = "pic format-end";
    else
      form = "pic format-start=" + std::to_string(operand);
  }
  return form + " after " + std::to_string(advance);
}

// "from 0x20000 dir 2", with " 64-bit" when the send counts 8-byte units.
std::string source_and_route(std::uint32_t word_address, std::uint8_t send_control) {
  // The paired bit sets the unit of the address: 0x8000 prints as 0x20000 for a 32-bit send, and
  // so does 0x4000 for a 64-bit one. The product is taken in 64 bits because a 32-bit operand
  // times 8 can overflow.
  const bool paired = SEND_PAIRED.read(send_control) != 0;
  return "from " + hex(std::uint64_t{word_address} * (paired ? 8u : 4u)) + " dir " +
         std::to_string(SEND_DIRECTIONS.read(send_control)) + (paired ? " 64-bit" : "");
}

std::string send_form(const dx::Send& send, const LogicalTiles& logical) {
  const std::string words = std::to_string(send.words) + (send.words == 1 ? " word" : " words");
  // A send without a control reads as direction 0 and 32-bit; for a sendpicp that means it is
  // shown as sending nothing.
  const std::uint8_t control = send.send_control.value_or(0);
  switch (send.encoding) {
    case dx::SendEncoding::Explicit:
      return "send " + words + ' ' + source_and_route(send.raw_operand, control);
    // The offset is printed as the raw operand, in decimal and unscaled, unlike the byte address
    // of an explicit send.
    case dx::SendEncoding::Offset:
      return "sendoff " + words + " offset " + std::to_string(send.raw_operand) + " dir " +
             std::to_string(SEND_DIRECTIONS.read(control)) +
             (SEND_PAIRED.read(control) ? " 64-bit" : "");
    case dx::SendEncoding::Pic: {
      std::string form = "sendpic " + words;
      for (const dx::IncomingControl& set : send.controls)
        form += ' ' + control_form(set, logical);
      return form;
    }
    case dx::SendEncoding::PicPair: {
      // A pair with no route sends nothing: only its advance and its two controls matter.
      std::string form =
          SEND_DIRECTIONS.read(control) == 0
              ? "sendpicp " + std::to_string(send.words) +
                    (send.words == 1 ? " cycle, no send," : " cycles, no send,")
              : "sendpicp " + words + ' ' + source_and_route(send.raw_operand, control);
      // PIC first, as the instruction's name reads; the decoder lists the XPIC control first.
      for (auto it = send.controls.span().rbegin(); it != send.controls.span().rend(); ++it)
        form += ' ' + control_form(*it, logical);
      return form;
    }
  }
  // Reached only by an encoding outside the cases above.
  return "send";
}

}  // namespace

// Inverts the card's map. For {2, 0} the result is {1, none, 0}: physical tile 2 is logical 0,
// physical 0 is logical 1, and physical 1 has no logical number.
LogicalTiles logical_tiles_of(std::span<const std::uint16_t> logical_to_physical) {
  LogicalTiles logical;
  for (std::size_t tile = 0; tile < logical_to_physical.size(); ++tile) {
    const std::uint16_t physical = logical_to_physical[tile];
    // Growing on demand accepts physical numbers in any order; the slots added in between stay
    // empty. If a physical tile appears twice, the later logical number wins.
    if (physical >= logical.size())
      logical.resize(std::size_t{physical} + 1);
    logical[physical] = static_cast<std::uint16_t>(tile);
  }
  return logical;
}

std::string describe_instruction(const dx::DecodedPlanInstruction& instruction,
                                 const LogicalTiles& logical) {
  // The advance is the length on the timeline, so a delay issued at 1 and ending at 31 prints as
  // 30.
  const std::uint32_t advance = instruction.end_cycle - instruction.start_cycle;
  return std::visit(
      [&](const auto& operation) -> std::string {
        using Operation = std::decay_t<decltype(operation)>;
        // The branches are resolved at compile time for each alternative of the variant. One not
        // named here falls to the last branch and must have a `word` member to compile.
        if constexpr (std::is_same_v<Operation, dx::Delay>)
          return "delay " + std::to_string(advance);
        else if constexpr (std::is_same_v<Operation, dx::IncomingControl>)
          return delay_control_form(operation, advance, logical);
        else if constexpr (std::is_same_v<Operation, dx::Send>)
          return send_form(operation, logical);
        else if constexpr (std::is_same_v<Operation, dx::Sync>)
          return "sync " + std::to_string(operation.identifier);
        else if constexpr (std::is_same_v<Operation, dx::Return>)
          return "return";
        else
          return ".word " + hex(operation.word);
      },
      instruction.operation);
}

std::expected<std::string, ox::ExchangeError> render_listing(std::span<const std::uint32_t> words,
                                                             const LogicalTiles& logical) {
  const auto diagnostic = dx::diagnose_plan_program(words, std::nullopt);
  if (!diagnostic)
    return std::unexpected(diagnostic.error());

  std::string text = counted(words.size(), "word", "words") + ", " +
                     counted(diagnostic->instructions.size(), "instruction", "instructions") +
                     ", " + counted(diagnostic->event_cycles, "cycle", "cycles") + '\n';
  char line[96];
  text += "offset   issue     end  words              instruction\n";
  for (std::size_t i = 0; i < diagnostic->instructions.size(); ++i) {
    const dx::DecodedPlanInstruction& instruction = diagnostic->instructions[i];
    // An instruction's width is the distance to the next one's offset, or to the end of the
    // program for the last, so the offsets must ascend.
    const std::size_t width =
        (i + 1 < diagnostic->instructions.size() ? diagnostic->instructions[i + 1].word_offset
                                                 : words.size()) -
        instruction.word_offset;
    std::string hex_words;
    for (std::size_t w = 0; w < width; ++w) {
      char word[12];
      std::snprintf(word, sizeof word, "%s%08x", w ? " " : "",
                    static_cast<unsigned>(words[instruction.word_offset + w]));
      hex_words += word;
    }
    // The column of 17 characters holds two words of 8 digits and the space between them; a single
    // word is padded so that the instructions line up.
    std::snprintf(line, sizeof line, "%6u %7u %7u  %-17s  ",
                  static_cast<unsigned>(instruction.word_offset),
                  static_cast<unsigned>(instruction.start_cycle),
                  static_cast<unsigned>(instruction.end_cycle), hex_words.c_str());
    text += line;
    // Appended outside the fixed buffer, so a long description is not cut at its 96 bytes.
    text += describe_instruction(instruction, logical);
    text += '\n';
  }
  return text;
}

std::expected<void, std::string> check_program_words(std::span<const std::uint32_t> words) {
  const auto diagnostic = dx::diagnose_plan_program(words, std::nullopt);
  if (!diagnostic)
    return std::unexpected("not a tile program: " + ox::to_string(diagnostic.error()));
  // Decoding can succeed and still yield unknown words, so each operation is checked too. The
  // first unknown one ends the search, and its offset and value go into the message.
  for (const dx::DecodedPlanInstruction& instruction : diagnostic->instructions) {
    if (std::holds_alternative<dx::Unknown>(instruction.operation))
      return std::unexpected("not a tile program: word " + std::to_string(instruction.word_offset) +
                             " (" + hex(words[instruction.word_offset]) + ") is no instruction");
  }
  return {};
}

namespace {

// "12 -> 11, 13"
std::string route(const PhaseTransfer& transfer) {
  std::string text = std::to_string(transfer.source) + " ->";
  for (std::size_t i = 0; i < transfer.receivers.size(); ++i)
    text += (i ? ", " : " ") + std::to_string(transfer.receivers[i]);
  return text;
}

}  // namespace

// The three roles are tested independently, so a tile can have several lines for one transfer. A
// tile beyond the recorded cycles is reported with 0.
std::string render_tile_roles(const PhaseDescription& description, const BuiltPhase& built,
                              std::uint16_t tile) {
  const auto& cycles = built.phase.tile_event_cycles;
  std::string text = "tile " + std::to_string(tile) + " in the phase: event cycles " +
                     std::to_string(tile < cycles.size() ? cycles[tile] : 0) + '\n';
  // Description and placement are matched by index, so the loop stops at the shorter of the two
  // lists.
  for (std::size_t index = 0;
       index < built.transfers.size() && index < description.transfers.size(); ++index) {
    const PhaseTransfer& transfer = description.transfers[index];
    const PlacedTransfer& placed = built.transfers[index];
    const std::string name = transfer_place(index) + ": " + route(transfer);
    if (transfer.source == tile) {
      // A transfer placed as several sends gets a line for each, and each names all the transfer's
      // receivers, not just those that send reaches.
      for (const PlacedSend& send : placed.sends) {
        text += "  sends    " + name + " at offset " + std::to_string(send.offset) + ", payload " +
                to_string(send.payload) + '\n';
      }
    }
    for (const PlacedReceive& receive : placed.receives) {
      if (receive.tile == tile) {
        text += "  receives " + name + ", mux on the source " + to_string(receive.source) +
                ", memory written " + to_string(receive.payload) + '\n';
      }
    }
    if (std::ranges::find(placed.reserved, tile) != placed.reserved.end()) {
      // A reserved tile gets one line per send of the transfer, each with that send's own horizon.
      for (const PlacedSend& send : placed.sends) {
        text += "  reserved " + name + " until cycle " + std::to_string(send.sender_horizon) + '\n';
      }
    }
  }
  return text;
}

}  // namespace ondrix_phase
