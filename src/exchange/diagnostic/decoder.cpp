/*
 * Turns the raw words of an exchange program back into typed operations with their timing, and
 * prints the results in a nested debug form. decode_operation tests one word against the known
 * patterns in a fixed order and hands sends to helpers that fill in a Send. Each result carries an
 * advance in cycles and a width in words. diagnose_plan_program walks a program with these two
 * numbers, the width moving the word offset and the advance moving the clock. Unrecognised words
 * are listed as Unknown, while a cut-off pair or a 32-bit overflow ends the walk with an error.
 */
#include "ondrix/exchange/diagnostic/decoder.hpp"

#include <cassert>
#include <limits>
#include <ostream>
#include <type_traits>
#include <utility>

#include "ondrix/exchange/words.hpp"

namespace ondrix_exchange::diagnostic {
namespace {

// The SENDPIC and SENDPICP layouts of words.hpp, which their encoders place too, so a value
// decodes to what was encoded.
namespace control_field = send_control_field;

// Sync words are SYNC_OPCODE plus an 8-bit identifier.
constexpr WordField SYNC_IDENTIFIER{0, 8};

// Bytes per instruction word in tile memory.
constexpr std::uint64_t WORD_BYTES = 4;

// Joins a selector and a value that were read from separate fields into one control value. The two
// are ORed together, so the value must not reach into the selector's bits.
constexpr IncomingControl pic_control(std::uint32_t selector, std::uint32_t value) {
  return {IncomingControlStream::Pic, field::PIC_SELECTOR.place(selector) | value};
}
constexpr IncomingControl xpic_control(std::uint32_t selector, std::uint32_t mux) {
  return {IncomingControlStream::Xpic, field::XPIC_SELECTOR.place(selector) | mux};
}

// The field stores the count less one, so a send always has at least one word: a stored 0 means 1
// word and a stored 7 means 8.
constexpr std::uint32_t send_words(std::uint32_t word) {
  return field::SEND_COUNT.read(word) + 1;
}

constexpr DecodedOperation single(PlanOperation operation, std::uint32_t advance) {
  return {std::move(operation), advance, 1};
}

// A SENDPIC word carries one control; its stream and selector share the two selector bits.
DecodedOperation decode_send_control(std::uint32_t word) {
  // Selectors below the base belong to the XPIC stream and are used unchanged. The rest belong to
  // PIC and count from the base, so a selector equal to the base becomes PIC selector 0.
  const std::uint32_t selector = control_field::SENDPIC_SELECTOR.read(word);
  const IncomingControl control =
      selector < control_field::SENDPIC_PIC_SELECTOR_BASE
          ? xpic_control(selector, field::XPIC_MUX.read(word))
          : pic_control(selector - control_field::SENDPIC_PIC_SELECTOR_BASE,
                        field::PIC_VALUE.read(word));
  Send send{SendEncoding::Pic,
            send_words(word),
            control_field::SENDPIC_OPERAND.read(word),
            std::nullopt,
            {control}};
  // Read before send is moved away in the next statement. A send advances the clock by one cycle
  // for each word it sends.
  const std::uint32_t advance = send.words;
  return single(std::move(send), advance);
}

// A SENDPICP pair: the first word sends from an absolute address, the second holds the XPIC
// control in its upper bits and the PIC value in its lower bits.
DecodedOperation decode_send_control_pair(std::uint32_t word, std::uint32_t payload) {
  // The XPIC control comes whole from the payload word and needs no assembly. The PIC control is
  // split, with its selector in the first word and its value in the payload, so pic_control joins
  // them.
  Send send{
      SendEncoding::PicPair,
      send_words(word),
      control_field::PAIR_SOURCE.read(word),
      static_cast<std::uint8_t>(control_field::PAIR_SEND_CONTROL.read(word)),
      {IncomingControl{IncomingControlStream::Xpic, control_field::PAYLOAD_XPIC.read(payload)},
       pic_control(control_field::PAIR_PIC_SELECTOR.read(word),
                   control_field::PAYLOAD_PIC.read(payload))}};
  const std::uint32_t advance = send.words;
  // The width of 2 makes the caller step over the payload, which would otherwise be decoded as an
  // instruction of its own.
  return {std::move(send), advance, 2};
}

DecodedOperation decode_explicit_send(std::uint32_t word) {
  Send send{SendEncoding::Explicit,
            send_words(word),
            field::SEND_BASE.read(word),
            static_cast<std::uint8_t>(field::SEND_CONTROL.read(word)),
            {}};
  const std::uint32_t advance = send.words;
  return single(std::move(send), advance);
}

// The twelve-bit count - 1 of a send-off word is split over two fields.
DecodedOperation decode_send_off(std::uint32_t word) {
  // The high field supplies the bits above SEND_COUNT. A high part of 1 with a low part of 0 gives
  // 2 to the power of SEND_COUNT's width, and the send then has one word more than that.
  const std::uint32_t count_minus_one =
      (field::SEND_OFF_COUNT_HIGH.read(word) << field::SEND_COUNT.width) |
      field::SEND_COUNT.read(word);
  Send send{SendEncoding::Offset,
            count_minus_one + 1,
            field::SEND_OFF_OFFSET.read(word),
            static_cast<std::uint8_t>(field::SEND_CONTROL.read(word)),
            {}};
  const std::uint32_t advance = send.words;
  return single(std::move(send), advance);
}

}  // namespace

// Decodes the operation that starts at offset, which must lie inside words and must not point at
// the payload of a pair, as a payload cannot be told from an instruction. The first matching
// pattern wins, so a new test has to be placed with the later ones in mind. A missing payload is
// the only error.
std::expected<DecodedOperation, ExchangeError> decode_operation(
    std::span<const std::uint32_t> words, std::size_t offset) {
  assert(offset < words.size() && "decode_operation needs an offset inside the words");
  const std::uint32_t word = words[offset];

  if (word == RETURN_INSTRUCTION)
    return single(Return{}, 0);
  if ((word & DELAY_MASK) == DELAY_OPCODE) {
    // The field holds the cycles less one, so a stored 9 waits 10 cycles and no delay is shorter
    // than 1.
    return single(Delay{}, field::DELAY_CYCLES.read(word) + 1);
  }
  if ((word & OPCODE_MASK) == DELAY_PIC_OPCODE) {
    return single(IncomingControl{IncomingControlStream::Pic, field::PIC_CONTROL.read(word)},
                  field::PIC_ADVANCE.read(word) + 1);
  }
  if ((word & OPCODE_MASK) == DELAY_XPIC_OPCODE) {
    return single(IncomingControl{IncomingControlStream::Xpic, field::XPIC_CONTROL.read(word)},
                  field::XPIC_ADVANCE.read(word) + 1);
  }
  if (is_send_control_pair(word)) {
    // Checked before the payload is read, since a pair that begins in the last word would read
    // past the end of the span.
    if (offset + 1 == words.size())
      return schedule_error("truncated SENDPICP payload");
    return decode_send_control_pair(word, words[offset + 1]);
  }
  if (is_send_control(word))
    return decode_send_control(word);
  if ((word & LONG_OPCODE_MASK) == SEND_OPCODE)
    return decode_explicit_send(word);
  if (is_send_off(word))
    return decode_send_off(word);
  // With the identifier bits cleared, all the other bits must match the opcode exactly.
  // SYNC_OPCODE + 5 therefore decodes to Sync with identifier 5. It adds no cycles.
  if ((word & ~SYNC_IDENTIFIER.mask()) == SYNC_OPCODE) {
    return single(Sync{static_cast<std::uint8_t>(SYNC_IDENTIFIER.read(word))}, 0);
  }
  // An unmatched word is a result and not an error, so a listing can go on past it. It counts as
  // zero cycles, so later start cycles do not include any time it might take.
  return single(Unknown{word}, 0);
}

// Lists the operations with their offsets and cycles. A 4-cycle delay followed by a SENDPICP pair
// of 8 words gives offset 0 for cycles 0 to 4 and offset 1 for cycles 4 to 12, with event_cycles
// 12 and row_words 3. Without a base address the entries have no address.
std::expected<PlanProgramDiagnostic, ExchangeError> diagnose_plan_program(
    std::span<const std::uint32_t> words, std::optional<std::uint32_t> base_address) {
  constexpr std::uint64_t MAXIMUM = std::numeric_limits<std::uint32_t>::max();
  // The casts of sizes and offsets to 32 bits below rely on this limit.
  assert(words.size() <= MAXIMUM && "a program longer than 2^32 words has no word offsets");

  PlanProgramDiagnostic diagnostic;
  diagnostic.row_words = static_cast<std::uint32_t>(words.size());
  diagnostic.instructions.reserve(words.size());

  std::uint32_t cycle = 0;
  std::size_t offset = 0;
  while (offset < words.size()) {
    auto decoded = decode_operation(words, offset);
    if (!decoded)
      return fail(decoded.error());

    // Added in 64 bits so that the check can see an overflow. A cycle of 4294967295 plus 1 would
    // wrap to 0 in 32 bits and make time run backwards.
    const std::uint64_t end = std::uint64_t{cycle} + decoded->advance;
    if (end > MAXIMUM)
      return schedule_error("diagnostic event horizon overflow");

    std::optional<std::uint32_t> address;
    if (base_address) {
      // The address of the operation's first word: base 1000 and offset 3 give 1012. WORD_BYTES is
      // 64 bits wide, so the sum cannot wrap before it is compared with the limit.
      const std::uint64_t byte_address = *base_address + WORD_BYTES * offset;
      if (byte_address > MAXIMUM)
        return schedule_error("diagnostic row address overflow");
      address = static_cast<std::uint32_t>(byte_address);
    }

    diagnostic.instructions.push_back({static_cast<std::uint32_t>(offset), address, cycle,
                                       static_cast<std::uint32_t>(end),
                                       std::move(decoded->operation)});
    cycle = static_cast<std::uint32_t>(end);
    offset += decoded->width;
  }
  // The end of the last operation, or 0 for an empty program.
  diagnostic.event_cycles = cycle;
  return diagnostic;
}

// Debug forms.

std::ostream& operator<<(std::ostream& out, IncomingControlStream stream) {
  // The switch has no default, so compilers can warn when an enumerator is added but not handled.
  // A value outside the enumeration falls through and is printed as its number.
  switch (stream) {
    case IncomingControlStream::Pic:
      return out << "Pic";
    case IncomingControlStream::Xpic:
      return out << "Xpic";
  }
  return out << "IncomingControlStream(" << static_cast<unsigned>(stream) << ')';
}

std::ostream& operator<<(std::ostream& out, const IncomingControl& control) {
  return out << "IncomingControl { stream: " << control.stream << ", value: " << control.value
             << " }";
}

std::ostream& operator<<(std::ostream& out, const SendControls& controls) {
  out << '[';
  const char* separator = "";
  for (const IncomingControl& control : controls) {
    out << separator << control;
    separator = ", ";
  }
  return out << ']';
}

std::ostream& operator<<(std::ostream& out, SendEncoding encoding) {
  switch (encoding) {
    case SendEncoding::Explicit:
      return out << "Explicit";
    case SendEncoding::Offset:
      return out << "Offset";
    case SendEncoding::Pic:
      return out << "Pic";
    case SendEncoding::PicPair:
      return out << "PicPair";
  }
  return out << "SendEncoding(" << static_cast<unsigned>(encoding) << ')';
}

std::ostream& operator<<(std::ostream& out, const Delay&) {
  return out << "Delay";
}

std::ostream& operator<<(std::ostream& out, const Send& operation) {
  out << "Send { encoding: " << operation.encoding << ", words: " << operation.words
      << ", raw_operand: " << operation.raw_operand << ", send_control: ";
  // The control is a byte, which a stream would print as a character, hence the cast to unsigned.
  if (operation.send_control) {
    out << "Some(" << static_cast<unsigned>(*operation.send_control) << ')';
  } else {
    out << "None";
  }
  return out << ", controls: " << operation.controls << " }";
}

std::ostream& operator<<(std::ostream& out, const Sync& operation) {
  return out << "Sync(" << static_cast<unsigned>(operation.identifier) << ')';
}

std::ostream& operator<<(std::ostream& out, const Return&) {
  return out << "Return";
}

std::ostream& operator<<(std::ostream& out, const Unknown& operation) {
  return out << "Unknown(" << operation.word << ')';
}

// Prints whichever alternative is held through its own operator. The lambda spells out its return
// type because a deduced one would drop the reference, and a stream cannot be copied.
std::ostream& operator<<(std::ostream& out, const PlanOperation& operation) {
  return std::visit(
      [&out](const auto& alternative) -> std::ostream& {
        // The IncomingControl operation wraps the control value of the same name.
        if constexpr (std::is_same_v<std::decay_t<decltype(alternative)>, IncomingControl>) {
          return out << "IncomingControl(" << alternative << ')';
        } else {
          return out << alternative;
        }
      },
      operation);
}

std::ostream& operator<<(std::ostream& out, const DecodedOperation& decoded) {
  return out << "DecodedOperation { operation: " << decoded.operation
             << ", advance: " << decoded.advance << ", width: " << decoded.width << " }";
}

std::ostream& operator<<(std::ostream& out, const DecodedPlanInstruction& instruction) {
  out << "DecodedPlanInstruction { word_offset: " << instruction.word_offset << ", address: ";
  if (instruction.address) {
    out << "Some(" << *instruction.address << ')';
  } else {
    out << "None";
  }
  return out << ", start_cycle: " << instruction.start_cycle
             << ", end_cycle: " << instruction.end_cycle << ", operation: " << instruction.operation
             << " }";
}

// Prints the whole listing on one line, with the instructions separated by commas and an empty
// program shown as empty brackets.
std::ostream& operator<<(std::ostream& out, const PlanProgramDiagnostic& diagnostic) {
  out << "PlanProgramDiagnostic { instructions: [";
  const char* separator = "";
  for (const DecodedPlanInstruction& instruction : diagnostic.instructions) {
    out << separator << instruction;
    separator = ", ";
  }
  return out << "], event_cycles: " << diagnostic.event_cycles
             << ", row_words: " << diagnostic.row_words << " }";
}

}  // namespace ondrix_exchange::diagnostic
