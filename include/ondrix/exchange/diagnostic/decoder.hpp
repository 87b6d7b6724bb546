// The exchange instruction decoder: encoded words back to operations placed on a tile's timeline.
//
// The decoder reads a row, a reference row or a whole emitted tile program and tells, for every
// instruction, at which word it stands, at which tile address it would sit and between which
// cycles it runs. The three encodings of a receive control (a PIC or XPIC delay word, a SENDPIC
// word, a SENDPICP pair) decode to one `IncomingControl` value, so controls compare whatever
// instruction carried them. A word the decoder does not recognise becomes `Unknown`; it never
// fails on one.
//
// Timeline of a decoded instruction, half-open [start_cycle, end_cycle):
//   - a delay word's control takes effect at `end_cycle`;
//   - the controls of a SENDPIC word or a SENDPICP pair take effect at `start_cycle` + 1;
//   - a send's payload occupies one word per cycle from `start_cycle` to `end_cycle`.
//
//   auto diagnostic = diagnose_plan_program(program, /*base_address=*/0x60000);
//   for (const DecodedPlanInstruction& instruction : diagnostic->instructions) {
//     if (const auto* send = std::get_if<Send>(&instruction.operation)) { ... }
//   }
#pragma once

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <iosfwd>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "ondrix/exchange/error.hpp"

namespace ondrix_exchange::diagnostic {

enum class IncomingControlStream : std::uint8_t { Pic = 0, Xpic = 1 };

// One receive control, normalised over the word that carried it.
//   Xpic: 14 bits, [13 selector (paired receive) | 12..0 mux].
//   Pic:  19 bits, [18 selector (format) | 17..0 pointer or format value].
struct IncomingControl {
  IncomingControlStream stream = IncomingControlStream::Pic;
  std::uint32_t value = 0;

  friend constexpr bool operator==(const IncomingControl&, const IncomingControl&) = default;
};

// The controls a send instruction sets: none, one (SENDPIC) or two (SENDPICP, XPIC first).
// A fixed-capacity sequence, so decoding a program allocates only its instruction list.
class SendControls {
 public:
  static constexpr std::size_t CAPACITY = 2;

  constexpr SendControls() = default;
  // At most CAPACITY controls.
  constexpr SendControls(std::initializer_list<IncomingControl> controls) {
    for (const IncomingControl& control : controls)
      push_back(control);
  }

  constexpr void push_back(IncomingControl control) {
    assert(size_ < CAPACITY && "a send instruction sets at most two controls");
    controls_[size_++] = control;
  }

  [[nodiscard]] constexpr std::size_t size() const { return size_; }
  [[nodiscard]] constexpr bool empty() const { return size_ == 0; }
  [[nodiscard]] constexpr const IncomingControl& operator[](std::size_t index) const {
    return controls_[index];
  }
  [[nodiscard]] constexpr const IncomingControl* begin() const { return controls_.data(); }
  [[nodiscard]] constexpr const IncomingControl* end() const { return controls_.data() + size_; }
  [[nodiscard]] constexpr std::span<const IncomingControl> span() const {
    return {controls_.data(), size_};
  }

  friend constexpr bool operator==(const SendControls& left, const SendControls& right) {
    if (left.size_ != right.size_)
      return false;
    for (std::size_t i = 0; i < left.size_; ++i) {
      if (!(left.controls_[i] == right.controls_[i]))
        return false;
    }
    return true;
  }

 private:
  std::array<IncomingControl, CAPACITY> controls_{};
  std::size_t size_ = 0;
};

// Which word form carried a send.
enum class SendEncoding : std::uint8_t {
  Explicit = 0,  // send word
  Offset = 1,    // send-off word
  Pic = 2,       // SENDPIC word
  PicPair = 3,   // SENDPICP pair
};

// The alternatives of PlanOperation.

// A plain delay word; its length is the instruction's cycles.
struct Delay {
  friend constexpr bool operator==(const Delay&, const Delay&) = default;
};

struct Send {
  SendEncoding encoding = SendEncoding::Explicit;
  // Payload words sent, equal to the instruction's advance.
  std::uint32_t words = 0;
  // The operand field as encoded: the 18-bit source word address (Explicit, PicPair), the
  // 11-bit offset (Offset) or the 18-bit control operand (Pic).
  std::uint32_t raw_operand = 0;
  // Bits 2..0 of the word; absent for Pic, whose word has no send control.
  std::optional<std::uint8_t> send_control;
  SendControls controls;

  friend constexpr bool operator==(const Send&, const Send&) = default;
};

struct Sync {
  std::uint8_t identifier = 0;
  friend constexpr bool operator==(const Sync&, const Sync&) = default;
};

struct Return {
  friend constexpr bool operator==(const Return&, const Return&) = default;
};

// Any other word, kept unchanged.
struct Unknown {
  std::uint32_t word = 0;
  friend constexpr bool operator==(const Unknown&, const Unknown&) = default;
};

// One decoded instruction. A PIC or XPIC delay word decodes to its IncomingControl, whose
// control takes effect at the instruction's end_cycle.
using PlanOperation = std::variant<Delay, IncomingControl, Send, Sync, Return, Unknown>;

struct DecodedPlanInstruction {
  // Index of the instruction's first word in the input.
  std::uint32_t word_offset = 0;
  // base_address + 4 * word_offset, when a base address was given.
  std::optional<std::uint32_t> address;
  // Issue cycle and the issue cycle of the next instruction (start plus advance).
  std::uint32_t start_cycle = 0;
  std::uint32_t end_cycle = 0;
  PlanOperation operation;

  friend bool operator==(const DecodedPlanInstruction&, const DecodedPlanInstruction&) = default;
};

struct PlanProgramDiagnostic {
  // In word order; a SENDPICP pair is one instruction.
  std::vector<DecodedPlanInstruction> instructions;
  // Total advance of the input: the end_cycle of the last instruction, 0 for an empty input.
  std::uint32_t event_cycles = 0;
  // Number of input words.
  std::uint32_t row_words = 0;

  friend bool operator==(const PlanProgramDiagnostic&, const PlanProgramDiagnostic&) = default;
};

// The instruction whose first word is words[offset]: what it does, by how many cycles it moves
// the timeline and how many words (1 or 2) it occupies.
struct DecodedOperation {
  PlanOperation operation;
  std::uint32_t advance = 0;
  std::uint32_t width = 1;

  friend bool operator==(const DecodedOperation&, const DecodedOperation&) = default;
};

// Decodes the instruction at words[offset]; `offset` must lie inside `words`.
// Fails with "truncated SENDPICP payload" when a SENDPICP first word is the last input word.
[[nodiscard]] std::expected<DecodedOperation, ExchangeError> decode_operation(
    std::span<const std::uint32_t> words, std::size_t offset);

// Decodes every instruction of `words` and places it on the timeline from cycle 0.
// Fails with "truncated SENDPICP payload", "diagnostic event horizon overflow" (the running
// cycle count leaves 32 bits) or "diagnostic row address overflow" (an address leaves 32 bits).
[[nodiscard]] std::expected<PlanProgramDiagnostic, ExchangeError> diagnose_plan_program(
    std::span<const std::uint32_t> words, std::optional<std::uint32_t> base_address);

// The sort key of a control: its stream number (Pic 0, Xpic 1) and its value.
[[nodiscard]] constexpr std::pair<std::uint8_t, std::uint32_t> control_key(
    IncomingControl control) {
  return {static_cast<std::uint8_t>(control.stream), control.value};
}

// Debug forms, e.g. `Send { encoding: PicPair, words: 43, raw_operand: 81953,
// send_control: Some(1), controls: [IncomingControl { stream: Xpic, value: 1600 }, ...] }`.
std::ostream& operator<<(std::ostream& out, IncomingControlStream stream);
std::ostream& operator<<(std::ostream& out, const IncomingControl& control);
std::ostream& operator<<(std::ostream& out, const SendControls& controls);
std::ostream& operator<<(std::ostream& out, SendEncoding encoding);
std::ostream& operator<<(std::ostream& out, const Delay& operation);
std::ostream& operator<<(std::ostream& out, const Send& operation);
std::ostream& operator<<(std::ostream& out, const Sync& operation);
std::ostream& operator<<(std::ostream& out, const Return& operation);
std::ostream& operator<<(std::ostream& out, const Unknown& operation);
std::ostream& operator<<(std::ostream& out, const PlanOperation& operation);
std::ostream& operator<<(std::ostream& out, const DecodedOperation& decoded);
std::ostream& operator<<(std::ostream& out, const DecodedPlanInstruction& instruction);
std::ostream& operator<<(std::ostream& out, const PlanProgramDiagnostic& diagnostic);

}  // namespace ondrix_exchange::diagnostic
