// Unit tests of the exchange instruction decoder: word classes, timeline and address
// bookkeeping, errors, control keys, debug forms and encode -> decode round trips.

#include "ondrix/exchange/diagnostic/decoder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ondrix/exchange/error.hpp"
#include "ondrix/exchange/receive_controls.hpp"
#include "ondrix/exchange/receive_event.hpp"
#include "ondrix/exchange/words.hpp"

namespace ondrix_exchange::diagnostic {
namespace {

using Stream = IncomingControlStream;
using Words = std::vector<std::uint32_t>;

// The value includes the format flag at bit 18, so pic(0x40001) stands for a field of 1 with the
// flag set.
constexpr IncomingControl pic(std::uint32_t value) {
  return {Stream::Pic, value};
}
// The value includes the paired flag at bit 13, so xpic(0x2640) is 0x2000 | 0x640.
constexpr IncomingControl xpic(std::uint32_t value) {
  return {Stream::Xpic, value};
}

// Controls default to none, as the Explicit and Offset forms expect. The Pic form passes
// std::nullopt for send_control, which is different from a control of 0.
Send send(SendEncoding encoding, std::uint32_t words, std::uint32_t raw_operand,
          std::optional<std::uint8_t> send_control, SendControls controls = {}) {
  return {encoding, words, raw_operand, send_control, controls};
}

// Goes through operator<<, so the debug-form tests check the same text that a failed assertion
// would show.
template <class T>
std::string printed(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// Expected errors are compared as whole ExchangeError values, which ties the tests to the exact
// message text.
ExchangeError schedule(std::string_view text) {
  return ExchangeError::schedule(text);
}

// --- every word class --------------------------------------------------------------------

struct GoldenCase {
  Words words;  // the instruction's words; the decoder reads the first (and a pair's second)
  PlanOperation operation;
  // Cycles the instruction adds to the timeline; zero for return, sync and unknown words.
  std::uint32_t advance;
  // Words to step over to reach the next instruction: two for a pair, one for the rest.
  std::uint32_t width;
};

// Delay and send words store one less than their cycle count, so a zero field still advances by 1.
// For 0x61d14000 the low 19 bits are the control value 0x14000 and the seven bits above them hold
// 58, giving an advance of 59. For 0x64008640 the low 14 bits are 0x640 and the bits above them
// hold 2, giving 3. Each delay form has a row with its fields full, to catch a mask that is one
// bit short.
std::vector<GoldenCase> golden_cases() {
  using enum SendEncoding;
  // In 0xf54a0109 the low three bits give send control 1, the next 18 give 0x14021, and the six
  // from bit 21 hold 42 for 43 words. Its data word 0x19015000 splits at bit 18 into XPIC 0x640
  // and PIC 0x15000, while the PIC format flag sits in bit 27 of the first word, as the 0xf8000000
  // row shows. The long Offset count is split in two: in 0x766fc001 bits 14 to 19 hold 63 and bits
  // 21 to 26 hold 51, so it is 63 * 64 + 51 + 1 = 4084.
  return {
      // words                      operation                                 advance width
      {{0x43a00000}, Return{}, 0, 1},
      {{0x40a00000}, Delay{}, 1, 1},
      {{0x40a00086}, Delay{}, 135, 1},
      {{0x40a7ffff}, Delay{}, 524288, 1},
      {{0x61800000}, pic(0), 49, 1},
      {{0x61d14000}, pic(0x14000), 59, 1},
      {{0x61a40001}, pic(0x40001), 53, 1},  // format flag kept in bit 18
      {{0x63ffffff}, pic(0x7ffff), 128, 1},
      {{0x641c0000}, xpic(0), 113, 1},
      {{0x64008640}, xpic(0x640), 3, 1},
      {{0x64002000}, xpic(0x2000), 1, 1},  // paired flag kept in bit 13
      {{0x67ffffff}, xpic(0x3fff), 4096, 1},
      {{0xf54a0109, 0x19015000}, send(PicPair, 43, 0x14021, 1, {xpic(1600), pic(0x15000)}), 43, 2},
      {{0xf8000000, 0x00000001}, send(PicPair, 1, 0, 0, {xpic(0), pic(0x40001)}), 1, 2},
      {{0xf0000000, 0x00000000}, send(PicPair, 1, 0, 0, {xpic(0), pic(0)}), 1, 2},
      {{0xffffffff, 0xffffffff},
       send(PicPair, 64, 0x3ffff, 7, {xpic(0x3fff), pic(0x7ffff)}),
       64,
       2},
      {{0x70195000}, send(Pic, 1, 0x15000, std::nullopt, {pic(0x15000)}), 1, 1},
      {{0x70100640}, send(Pic, 1, 0x640, std::nullopt, {xpic(0x640)}), 1, 1},
      {{0x70140640}, send(Pic, 1, 0x640, std::nullopt, {xpic(0x2640)}), 1, 1},
      {{0x701d5000}, send(Pic, 1, 0x15000, std::nullopt, {pic(0x55000)}), 1, 1},
      // An XPIC operand keeps only the mux bits; raw_operand still shows all 18 bits.
      {{0x77f3e640}, send(Pic, 64, 0x3e640, std::nullopt, {xpic(0x640)}), 64, 1},
      {{0x782a03cb}, send(Explicit, 2, 82041, 3), 2, 1},
      {{0x7fe00002}, send(Explicit, 64, 0, 2), 64, 1},
      {{0x7fffffff}, send(Explicit, 64, 0x3ffff, 7), 64, 1},
      {{0x70000002}, send(Offset, 1, 0, 2), 1, 1},
      {{0x766fc001}, send(Offset, 4084, 0, 1), 4084, 1},
      {{0x77effffb}, send(Offset, 4096, 0x7ff, 3), 4096, 1},
      {{0x41800003}, Sync{3}, 0, 1},
      {{0x41800000}, Sync{0}, 0, 1},
      {{0x418000ff}, Sync{255}, 0, 1},
      {{0x00000000}, Unknown{0}, 0, 1},
      {{0x41800100}, Unknown{0x41800100}, 0, 1},  // one past the sync identifiers
      {{0x43a00001}, Unknown{0x43a00001}, 0, 1},  // next to the return word
      {{0x40a80000}, Unknown{0x40a80000}, 0, 1},  // delay opcode with bit 19 set
      {{0x68000000}, Unknown{0x68000000}, 0, 1},  // opcode after the XPIC delay
      {{0x80000000}, Unknown{0x80000000}, 0, 1},
  };
}

TEST(DecoderWordClasses, golden_words_decode_to_their_operation_advance_and_width) {
  for (const GoldenCase& c : golden_cases()) {
    // Names the failing row by its first word, since all rows share the same assertions.
    SCOPED_TRACE(testing::Message() << "word 0x" << std::hex << c.words[0]);
    const auto decoded = decode_operation(c.words, 0);
    // ASSERT rather than EXPECT, because the lines below dereference the result. A failure here
    // ends the whole test and leaves the later rows unchecked.
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(decoded->operation, c.operation);
    EXPECT_EQ(decoded->advance, c.advance);
    EXPECT_EQ(decoded->width, c.width);
  }
}

// The decoder's advance is the one the timing readers and the emitters use.
TEST(DecoderWordClasses, advance_agrees_with_instruction_advance) {
  for (const GoldenCase& c : golden_cases()) {
    const auto decoded = decode_operation(c.words, 0);
    ASSERT_TRUE(decoded.has_value());
    // instruction_advance gets only the first word, so this also shows that a pair's cycle count
    // does not depend on its data word.
    EXPECT_EQ(decoded->advance, instruction_advance(c.words[0])) << std::hex << c.words[0];
  }
}

TEST(DecoderWordClasses, decodes_the_instruction_at_the_given_offset) {
  const Words words = {0x41800003, 0x40a00006, 0xf54a0109, 0x19015000, 0x43a00000};
  // The offset counts words, not instructions or bytes: the pair fills words 2 and 3. The decoder
  // does not check that an offset starts an instruction, which the read at 3 relies on.
  const auto pair = decode_operation(words, 2);
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(pair->operation,
            PlanOperation(send(SendEncoding::PicPair, 43, 0x14021, 1, {xpic(1600), pic(0x15000)})));
  EXPECT_EQ(pair->width, 2u);

  // Read on its own, the pair's data word is just a word.
  const auto data = decode_operation(words, 3);
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(data->operation, PlanOperation(Unknown{0x19015000}));
}

TEST(DecoderWordClasses, truncated_pair_fails) {
  // The pair needs its second word even though the first one already holds the count. The checks
  // below repeat this at a non-zero offset and through the whole-program entry, with and without a
  // base address, and expect the same error each time.
  const Words lone_pair_word = {0xf54a0109};
  EXPECT_EQ(decode_operation(lone_pair_word, 0).error(), schedule("truncated SENDPICP payload"));

  const Words pair_word_last = {0x41800003, 0x40a00006, 0xf54a0109};
  EXPECT_EQ(decode_operation(pair_word_last, 2).error(), schedule("truncated SENDPICP payload"));
  EXPECT_EQ(diagnose_plan_program(pair_word_last, std::nullopt).error(),
            schedule("truncated SENDPICP payload"));
  EXPECT_EQ(diagnose_plan_program(pair_word_last, 0x60000).error(),
            schedule("truncated SENDPICP payload"));
}

// --- whole programs -------------------------------------------------------------------------

DecodedPlanInstruction at(std::uint32_t word_offset, std::optional<std::uint32_t> address,
                          std::uint32_t start_cycle, std::uint32_t end_cycle,
                          PlanOperation operation) {
  // Arguments follow the member order of the aggregate, so the two offsets and the two cycles must
  // not be swapped.
  return {word_offset, address, start_cycle, end_cycle, std::move(operation)};
}

TEST(DecoderProgram, reference_receiver_row_places_pairs_at_their_first_word) {
  using enum SendEncoding;
  const Words row = {0x64000082, 0x40a00032, 0xf6600000, 0x03014048, 0xf6600000, 0x03095000,
                     0xf6600000, 0x04016000, 0xf7200000, 0x19017000, 0x43a00000};
  // Each start is the previous end: 1 + 51 + 52 + 52 + 52 + 58 + 0 = 266. Addresses are the base
  // plus four times the word offset, so the pair at word 8 is at 0x60020. The seven instructions
  // cover eleven words because four of them are pairs.
  const PlanProgramDiagnostic expected{
      {
          at(0, 0x60000, 0, 1, xpic(0x82)),
          at(1, 0x60004, 1, 52, Delay{}),
          at(2, 0x60008, 52, 104, send(PicPair, 52, 0, 0, {xpic(0xc0), pic(0x14048)})),
          at(4, 0x60010, 104, 156, send(PicPair, 52, 0, 0, {xpic(0xc2), pic(0x15000)})),
          at(6, 0x60018, 156, 208, send(PicPair, 52, 0, 0, {xpic(0x100), pic(0x16000)})),
          at(8, 0x60020, 208, 266, send(PicPair, 58, 0, 0, {xpic(0x640), pic(0x17000)})),
          at(10, 0x60028, 266, 266, Return{}),
      },
      266,
      11,
  };
  EXPECT_EQ(diagnose_plan_program(row, 0x60000), expected);
}

TEST(DecoderProgram, without_base_address_no_instruction_has_an_address) {
  const Words row = {0x41800003, 0x64000000, 0xf0600801, 0x00154000, 0x64008640,
                     0x43a00000, 0,          0,          0};
  const auto diagnostic = diagnose_plan_program(row, std::nullopt);
  ASSERT_TRUE(diagnostic.has_value());
  // Decoding does not stop at the return word. The three zero words after it come out as Unknown
  // with no cycles, and they still count towards the nine row words.
  const PlanProgramDiagnostic expected{
      {
          at(0, std::nullopt, 0, 0, Sync{3}),
          at(1, std::nullopt, 0, 1, xpic(0)),
          at(2, std::nullopt, 1, 5,
             send(SendEncoding::PicPair, 4, 0x100, 1, {xpic(5), pic(0x14000)})),
          at(4, std::nullopt, 5, 8, xpic(0x640)),
          at(5, std::nullopt, 8, 8, Return{}),
          at(6, std::nullopt, 8, 8, Unknown{0}),
          at(7, std::nullopt, 8, 8, Unknown{0}),
          at(8, std::nullopt, 8, 8, Unknown{0}),
      },
      8,
      9,
  };
  EXPECT_EQ(*diagnostic, expected);
}

// A pair's data word is stepped over even when it looks like another pair word.
TEST(DecoderProgram, pair_data_word_is_never_decoded_as_an_instruction) {
  // If the second word were decoded as a pair, it would take the delay as its data and hide it.
  // Stepping by the width puts the delay at word 2, address 0x100 + 8, starting after the pair's
  // single cycle.
  const Words words = {0xf0000000, 0xf0000000, 0x40a00001};
  const auto diagnostic = diagnose_plan_program(words, 0x100);
  ASSERT_TRUE(diagnostic.has_value());
  // Stops the test before instructions[1] is read from a list that is too short.
  ASSERT_EQ(diagnostic->instructions.size(), 2u);
  EXPECT_EQ(diagnostic->instructions[1].word_offset, 2u);
  EXPECT_EQ(diagnostic->instructions[1].address, 0x108u);
  EXPECT_EQ(diagnostic->instructions[1].start_cycle, 1u);
  EXPECT_EQ(diagnostic->event_cycles, 3u);
  EXPECT_EQ(diagnostic->row_words, 3u);
}

TEST(DecoderProgram, empty_input_has_no_instructions) {
  // Both entries are spelled as optionals so that the braced list has one element type. The high
  // base must be accepted here because no word needs an address.
  for (const auto base :
       {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{0xfffffffc}}) {
    const auto diagnostic = diagnose_plan_program({}, base);
    ASSERT_TRUE(diagnostic.has_value());
    // The outer parentheses keep the macro from splitting the braced value at its commas.
    EXPECT_EQ(*diagnostic, (PlanProgramDiagnostic{{}, 0, 0}));
  }
}

TEST(DecoderProgram, address_may_reach_the_last_word_of_the_address_space) {
  // Only the start of an instruction has to fit in 32 bits. A word at 0xfffffffc is accepted
  // although it ends at 2^32, but the second of two words would start there and is refused.
  const Words one_word = {0x43a00000};
  const auto last = diagnose_plan_program(one_word, 0xfffffffc);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->instructions.at(0).address, 0xfffffffcu);

  const Words two_words = {0x40a00000, 0x43a00000};
  EXPECT_EQ(diagnose_plan_program(two_words, 0xfffffffc).error(),
            schedule("diagnostic row address overflow"));
  EXPECT_EQ(diagnose_plan_program(two_words, 0xfffffff8)->instructions.at(1).address, 0xfffffffcu);
  // Without a base the same words have no address to overflow.
  EXPECT_TRUE(diagnose_plan_program(two_words, std::nullopt).has_value());
}

// Longest plain delays up to the last 32-bit cycle: 8191 x 524288 + 524287 = 0xffffffff.
Words delays_to_the_last_cycle() {
  // The encoder takes one less than the cycles, so 0x7ffff means 524288 and 524286 means 524287.
  // The plain delays alone end 524288 cycles short of 2^32, and the last word brings the total to
  // 0xffffffff.
  Words words(8191, encode_exchange_delay(0x7ffff));
  words.push_back(encode_exchange_delay(524286));
  return words;
}

TEST(DecoderProgram, event_horizon_may_reach_the_last_cycle) {
  Words words = delays_to_the_last_cycle();
  words.push_back(RETURN_INSTRUCTION);  // advance 0 at the horizon is fine
  const auto diagnostic = diagnose_plan_program(words, std::nullopt);
  ASSERT_TRUE(diagnostic.has_value());
  EXPECT_EQ(diagnostic->event_cycles, 0xffffffffu);
  // The return starts and ends on the last cycle, so the limit itself is inclusive.
  EXPECT_EQ(diagnostic->instructions.back().start_cycle, 0xffffffffu);
  EXPECT_EQ(diagnostic->instructions.back().end_cycle, 0xffffffffu);
}

TEST(DecoderProgram, event_horizon_beyond_32_bits_fails) {
  // Three instruction forms overrun the horizon, by one cycle for the delay and the pair and by
  // 4096 for the send. The pair carries its data word, since without it the truncation error would
  // be expected instead.
  for (const Words& tail :
       {Words{encode_exchange_delay(0)}, Words{0xf0000000, 0}, Words{send_off(4095, 0, 0)}}) {
    Words words = delays_to_the_last_cycle();
    words.insert(words.end(), tail.begin(), tail.end());
    EXPECT_EQ(diagnose_plan_program(words, std::nullopt).error(),
              schedule("diagnostic event horizon overflow"))
        << std::hex << tail[0];
  }
}

// --- control keys and debug forms --------------------------------------------------------------

TEST(DecoderControlKey, orders_pic_before_xpic_then_by_value) {
  // The key is the stream's rank followed by the value, flags included, with PIC ranked 0 and XPIC
  // 1.
  EXPECT_EQ(control_key(xpic(0x640)), (std::pair<std::uint8_t, std::uint32_t>{1, 0x640}));
  EXPECT_EQ(control_key(pic(0x40001)), (std::pair<std::uint8_t, std::uint32_t>{0, 0x40001}));

  // The largest PIC value is in the list next to XPIC 0, so a sort by value alone would give a
  // different order.
  std::vector<IncomingControl> controls = {xpic(0x640), pic(0x7ffff), xpic(0), pic(0x15000)};
  // The empty braces select the default less-than, and control_key is the projection it compares.
  std::ranges::sort(controls, {}, control_key);
  EXPECT_EQ(controls,
            (std::vector<IncomingControl>{pic(0x15000), pic(0x7ffff), xpic(0), xpic(0x640)}));
}

TEST(DecoderDebugForm, operations_print_by_their_names) {
  // Numbers are expected in decimal, even those written in hex here: 0x40001 prints as 262145 and
  // 0x15000 as 86016. A bare control prints its name twice, once for the operation and once for
  // the value inside it.
  const struct {
    PlanOperation operation;
    std::string text;
  } cases[] = {
      {Delay{}, "Delay"},
      {pic(0x40001), "IncomingControl(IncomingControl { stream: Pic, value: 262145 })"},
      {send(SendEncoding::PicPair, 43, 0x14021, 1, {xpic(1600), pic(0x15000)}),
       "Send { encoding: PicPair, words: 43, raw_operand: 81953, send_control: Some(1), "
       "controls: [IncomingControl { stream: Xpic, value: 1600 }, "
       "IncomingControl { stream: Pic, value: 86016 }] }"},
      {send(SendEncoding::Pic, 1, 0x640, std::nullopt, {xpic(0x640)}),
       "Send { encoding: Pic, words: 1, raw_operand: 1600, send_control: None, "
       "controls: [IncomingControl { stream: Xpic, value: 1600 }] }"},
      {send(SendEncoding::Offset, 4084, 0, 1),
       "Send { encoding: Offset, words: 4084, raw_operand: 0, send_control: Some(1), "
       "controls: [] }"},
      {Sync{3}, "Sync(3)"},
      {Return{}, "Return"},
      {Unknown{0}, "Unknown(0)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(printed(c.operation), c.text);

  // An optional prints as Some(...) or None, and the address is decimal as well: 0x60008 is
  // 393224.
  EXPECT_EQ(printed(at(2, 0x60008, 52, 104, Return{})),
            "DecodedPlanInstruction { word_offset: 2, address: Some(393224), start_cycle: 52, "
            "end_cycle: 104, operation: Return }");
  EXPECT_EQ(printed(PlanProgramDiagnostic{{at(0, std::nullopt, 0, 0, Unknown{0})}, 0, 1}),
            "PlanProgramDiagnostic { instructions: [DecodedPlanInstruction { word_offset: 0, "
            "address: None, start_cycle: 0, end_cycle: 0, operation: Unknown(0) }], "
            "event_cycles: 0, row_words: 1 }");
}

// --- round trips: encode -> decode gives back the operands -------------------------------------

DecodedOperation decode_one(std::uint32_t word) {
  // Suits one-word instructions only, since a pair word on its own is reported as truncated.
  const Words words = {word};
  auto decoded = decode_operation(words, 0);
  // ASSERT cannot be used in a function that returns a value. The failure is recorded here, and
  // value_or then supplies a default so the caller can go on without reading an absent result.
  EXPECT_TRUE(decoded.has_value()) << std::hex << word;
  return decoded.value_or(DecodedOperation{});
}

TEST(DecoderRoundTrip, delays_give_back_their_operands) {
  for (const std::uint32_t cycles : {0u, 1u, 0x7fffeu, 0x7ffffu}) {
    // Both encoders have to produce words that decode alike, and the decoded advance is one more
    // than the argument.
    for (const std::uint32_t word : {encode_exchange_delay(cycles), delay(cycles)}) {
      EXPECT_EQ(decode_one(word), (DecodedOperation{Delay{}, cycles + 1, 1}));
    }
  }
  for (const std::uint32_t a : {0u, 1u, 127u}) {
    for (const std::uint32_t b : {0u, 1u}) {
      for (const std::uint32_t c : {0u, 1u, 0x14000u, 0x3ffffu}) {
        // The second argument becomes bit 18 above the 18-bit third one: b = 1 with c = 0x14000
        // gives 0x54000. The first argument reaches 127, the top of its seven bits, for an advance
        // of 128.
        const DecodedOperation expected{pic((b << 18) | c), a + 1, 1};
        EXPECT_EQ(decode_one(encode_exchange_delay_pic(a, b, c)), expected);
        EXPECT_EQ(decode_one(delay_pic(a, b, c)), expected);
      }
    }
  }
  for (const std::uint32_t a : {0u, 1u, 4095u}) {
    for (const std::uint32_t b : {0u, 1u}) {
      for (const std::uint32_t c : {0u, 1u, TILE_MUX_EXCHANGE, 0x1fffu}) {
        // Here the flag is bit 13 above a 13-bit value, so b = 1 with c = 0x1fff gives 0x3fff. The
        // count field is wider than the PIC one and reaches 4095.
        const DecodedOperation expected{xpic((b << 13) | c), a + 1, 1};
        EXPECT_EQ(decode_one(encode_exchange_delay_xpic(a, b, c)), expected);
        EXPECT_EQ(decode_one(delay_xpic(a, b, c)), expected);
      }
    }
  }
}

TEST(DecoderRoundTrip, sends_give_back_their_operands) {
  // Counts stop at 63 because the Explicit form has six bits for them. The zero and full values of
  // each operand would show one field spilling into its neighbour.
  for (const std::uint32_t count_minus_one : {0u, 1u, 63u}) {
    for (const std::uint32_t direction : {0u, 3u, 7u}) {
      for (const std::uint32_t base_word : {0u, 82041u, 0x3ffffu}) {
        const auto word = encode_send(count_minus_one, direction, base_word);
        ASSERT_TRUE(word.has_value());
        EXPECT_EQ(decode_one(*word),
                  (DecodedOperation{send(SendEncoding::Explicit, count_minus_one + 1, base_word,
                                         static_cast<std::uint8_t>(direction)),
                                    count_minus_one + 1, 1}));
      }
    }
  }
  // 63 and 64 lie on either side of the point where the count no longer fits its lower six bits
  // and the upper part comes into use.
  for (const std::uint32_t count_minus_one : {0u, 63u, 64u, 4083u, 4095u}) {
    for (const std::uint32_t direction : {0u, 3u, 7u}) {
      for (const std::uint32_t offset : {0u, 1u, 0x7ffu}) {
        EXPECT_EQ(decode_one(send_off(count_minus_one, direction, offset)),
                  (DecodedOperation{send(SendEncoding::Offset, count_minus_one + 1, offset,
                                         static_cast<std::uint8_t>(direction)),
                                    count_minus_one + 1, 1}));
      }
    }
  }
}

// Receive controls as the emitters carry them: the event's delay word, its value in a SENDPIC
// word and in a SENDPICP pair all decode to the same control.
struct ControlCase {
  ReceiveEvent event;
  IncomingControl control;
};

// The third argument covers the ends of its field and the second sets the flag, so delay_xpic(0,
// 1, 5) must decode to xpic(0x2005). The leading 9 is the same in each event and no expected
// control depends on it.
std::vector<ControlCase> control_cases() {
  using enum ReceiveEventKind;
  return {
      {{9, delay_xpic(0, 0, 0), OrdinarySource}, xpic(0)},
      {{9, delay_xpic(0, 0, 0x1fff), OrdinarySource}, xpic(0x1fff)},
      {{9, delay_xpic(0, 0, TILE_MUX_EXCHANGE), OrdinaryNeutral}, xpic(0x640)},
      {{9, delay_xpic(0, 1, 5), PairedSource}, xpic(0x2005)},
      {{9, delay_xpic(0, 1, TILE_MUX_EXCHANGE), PairedNeutral}, xpic(0x2640)},
      {{9, delay_pic(0, 0, 0), Pointer}, pic(0)},
      {{9, delay_pic(0, 0, 0x3ffff), Pointer}, pic(0x3ffff)},
      {{9, delay_pic(0, 1, 0), Format}, pic(0x40000)},
      {{9, delay_pic(0, 1, 2), Format}, pic(0x40002)},
  };
}

TEST(DecoderRoundTrip, send_control_word_gives_back_its_control_and_count) {
  for (const ControlCase& c : control_cases()) {
    SCOPED_TRACE(testing::Message() << c.event);
    EXPECT_EQ(decode_one(c.event.instruction).operation, PlanOperation(c.control));
    // The lowest and highest values of the six-bit count, decoded as 1 and 64 words.
    for (const std::uint32_t count_minus_one : {0u, 63u}) {
      const auto word = encode_send_control(count_minus_one, c.event);
      ASSERT_TRUE(word.has_value());
      // Kept in a named variable because get_if returns a pointer into it.
      const DecodedOperation decoded = decode_one(*word);
      const auto* decoded_send = std::get_if<Send>(&decoded.operation);
      // Stops before the dereferences below if the word decoded to something other than a send.
      ASSERT_NE(decoded_send, nullptr);
      EXPECT_EQ(decoded_send->encoding, SendEncoding::Pic);
      EXPECT_EQ(decoded_send->words, count_minus_one + 1);
      // This form has no send control, so the decoder must report it as absent and not as 0.
      EXPECT_EQ(decoded_send->send_control, std::nullopt);
      EXPECT_EQ(decoded_send->controls, SendControls{c.control});
      EXPECT_EQ(decoded.advance, count_minus_one + 1);
    }
  }
}

TEST(DecoderRoundTrip, send_control_pair_gives_back_both_controls_and_its_operands) {
  // Sorting the cases by stream gives five XPIC and four PIC controls, so the loops below try
  // twenty combinations, each in both orders.
  std::vector<ControlCase> xpics;
  std::vector<ControlCase> pics;
  for (const ControlCase& c : control_cases())
    (is_xpic(c.event.kind) ? xpics : pics).push_back(c);

  for (const ControlCase& x : xpics) {
    for (const ControlCase& p : pics) {
      // The pair takes its events in either order and always decodes XPIC first.
      for (const bool pic_first : {false, true}) {
        const std::vector<ReceiveEvent> events =
            pic_first ? std::vector{p.event, x.event} : std::vector{x.event, p.event};
        // Count, base and send control are at their maximum, so the low 27 bits of the first word
        // are all ones. The controls must still come back unchanged, including the PIC format flag
        // that sits directly above the count.
        const auto pair = encode_send_control_pair(63, 0x3ffff, 7, events);
        ASSERT_TRUE(pair.has_value()) << x.event << ' ' << p.event;
        const Words words = {pair->instruction, pair->payload};
        const auto decoded = decode_operation(words, 0);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(*decoded,
                  (DecodedOperation{
                      send(SendEncoding::PicPair, 64, 0x3ffff, 7, {x.control, p.control}), 64, 2}))
            << x.event << ' ' << p.event;
      }
    }
  }
  // The opposite extreme, with the operands all zero: the pair still carries both controls and
  // still counts as one word.
  const auto controls_only = encode_send_control_pair(0, 0, 0,
                                                      std::vector{
                                                          xpics.front().event,
                                                          pics.front().event,
                                                      });
  ASSERT_TRUE(controls_only.has_value());
  const Words words = {controls_only->instruction, controls_only->payload};
  EXPECT_EQ(decode_operation(words, 0)->operation,
            PlanOperation(send(SendEncoding::PicPair, 1, 0, 0,
                               {xpics.front().control, pics.front().control})));
}

}  // namespace
}  // namespace ondrix_exchange::diagnostic
