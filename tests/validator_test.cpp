// Unit tests of the tile program validator: accepted encodings, each mismatch in the order the
// validator tests them, and the log event of a control mismatch.

#include "ondrix/exchange/diagnostic/validator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "ondrix/exchange/error.hpp"
#include "ondrix/exchange/log.hpp"
#include "ondrix/exchange/log_consumers.hpp"
#include "ondrix/exchange/program_emission.hpp"
#include "ondrix/exchange/receive_event.hpp"
#include "ondrix/exchange/tile_schedule.hpp"
#include "ondrix/exchange/words.hpp"

namespace ondrix_exchange::diagnostic {
namespace {

namespace logging = ondrix_exchange::logging;
using Kind = ReceiveEventKind;
using Words = std::vector<std::uint32_t>;

// Send word 0x7FEA0001 (64 words) and a 36-word send-off: a 100-word message.
constexpr Row HUNDRED_WORD_ROW = {
    ENTRY_SYNC_INSTRUCTION, 0x7FEA0001, 0x74600001, RETURN_INSTRUCTION, 0, 0, 0, 0, 0};

// The message at [10, 110), one source select (mux 5) at cycle 50, horizon 120.
TileProgramSchedule message_with_one_control() {
  return TileProgramSchedule::from_parts(
      {{HUNDRED_WORD_ROW, 10, 110}}, {{50, 0x64000005, Kind::OrdinarySource}}, 120, std::nullopt);
}

// 39 words, then a SENDPIC word carrying the mux selection with the other 61.
const Words FUSED_PROGRAM = {0x40A00009, 0x7CCA0001, 0x77900005, 0x40A00009, RETURN_INSTRUCTION};

ExchangeError schedule_text(std::string_view text) {
  return ExchangeError::schedule(text);
}

template <class T>
std::string printed(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// The debug form the log event gives one control: "(cycle, control)".
std::string timed(std::uint32_t cycle, IncomingControl control) {
  return "(" + std::to_string(cycle) + ", " + printed(control) + ")";
}

std::shared_ptr<logging::CapturingConsumer> capture_diagnostics(std::string_view filter) {
  return std::make_shared<logging::CapturingConsumer>(logging::Filter(filter),
                                                      logging::CaptureScope::ThisThread);
}

TEST(ValidatorAccepts, AControlFusedIntoTheMessage) {
  const auto decoded = validate_tile_program(0, message_with_one_control(), FUSED_PROGRAM);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(decoded->instructions.size(), 5u);
  EXPECT_EQ(decoded->event_cycles, 120u);
  // Payload runs [10, 49) as the send word and [49, 110) as the SENDPIC word.
  EXPECT_EQ(decoded->instructions[1].start_cycle, 10u);
  EXPECT_EQ(decoded->instructions[2].start_cycle, 49u);
  EXPECT_EQ(decoded->instructions[2].end_cycle, 110u);
}

TEST(ValidatorAccepts, TheSameScheduleEncodedEveryWayTheEmitterDoes) {
  // Whatever the emitter chooses (timed words, SENDPIC, SENDPICP, split sends), the program of
  // a schedule validates against it.
  for (std::uint32_t cycles = 1; cycles < 120; ++cycles) {
    SCOPED_TRACE(cycles);
    const TileProgramSchedule schedule = TileProgramSchedule::from_parts(
        {{HUNDRED_WORD_ROW, 10, 110}},
        {{cycles, 0x64000005, Kind::OrdinarySource}, {cycles, 0x60015000, Kind::Pointer}}, 120,
        std::nullopt);
    const auto program = schedule.finish();
    if (!program)
      continue;  // a control on the send's start, or a pair that cannot be aligned
    EXPECT_TRUE(validate_tile_program(0, schedule, *program).has_value());
  }
}

TEST(ValidatorAccepts, NoControlsOnEitherSideAndControlsOnlyPairs) {
  const TileProgramSchedule idle = TileProgramSchedule::from_parts({}, {}, 10, std::nullopt);
  EXPECT_TRUE(validate_tile_program(0, idle, Words{0x40A00009, RETURN_INSTRUCTION}).has_value());

  // Two controls on one cycle without a message: a SENDPICP pair with send control 0, which
  // sends nothing and so is no outgoing interval.
  const TileProgramSchedule pair_only = TileProgramSchedule::from_parts(
      {}, {{5, 0x64000005, Kind::OrdinarySource}, {5, 0x60015000, Kind::Pointer}}, 10,
      std::nullopt);
  const auto program = pair_only.finish();
  ASSERT_TRUE(program.has_value()) << program.error();
  ASSERT_TRUE(std::ranges::any_of(*program, is_send_control_pair));
  EXPECT_TRUE(validate_tile_program(0, pair_only, *program).has_value());
}

struct Mismatch {
  std::string_view name;
  Words program;
  ExchangeError error;
};

TEST(ValidatorRefuses, EachMismatchWithItsOwnError) {
  const std::vector<Mismatch> cases = {
      {"SENDPIC selects mux 6",
       {0x40A00009, 0x7CCA0001, 0x77900006, 0x40A00009, RETURN_INSTRUCTION},
       schedule_text("encoded incoming-control mismatch")},
      {"last delay one cycle short",
       {0x40A00009, 0x7CCA0001, 0x77900005, 0x40A00008, RETURN_INSTRUCTION},
       schedule_text("encoded tile horizon mismatch")},
      // The zero word has no advance, so the horizon still matches.
      {"a word after the return",
       {0x40A00009, 0x7CCA0001, 0x77900005, 0x40A00009, RETURN_INSTRUCTION, 0},
       schedule_text("unknown encoded exchange instruction")},
      // The payload runs [11, 111), the control still on cycle 50.
      {"payload one cycle late",
       {0x40A0000A, 0x7CAA0001, 0x77B00005, 0x40A00008, RETURN_INSTRUCTION},
       schedule_text("encoded sender interval mismatch")},
      // A one-cycle gap inside the message: [10, 48) and [49, 110).
      {"payload with a gap",
       {0x40A00009, 0x7CAA0001, 0x40A00000, 0x77900005, 0x40A00009, RETURN_INSTRUCTION},
       schedule_text("encoded sender interval mismatch")},
      {"a pair word without its second word",
       {0x40A00009, 0x7CCA0001, 0x77900005, 0x40A00009, 0xF0000000},
       schedule_text("truncated SENDPICP payload")},
      // Horizon and controls are checked first: a wrong horizon hides the wrong control.
      {"wrong control and wrong horizon",
       {0x40A00009, 0x7CCA0001, 0x77900006, 0x40A00008, RETURN_INSTRUCTION},
       schedule_text("encoded tile horizon mismatch")},
  };
  for (const Mismatch& test : cases) {
    SCOPED_TRACE(test.name);
    const auto result = validate_tile_program(0, message_with_one_control(), test.program);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), test.error);
  }
}

TEST(ValidatorRefuses, PayloadWithoutAScheduledSender) {
  // Controls and horizon match; the send word has no sender to belong to.
  const TileProgramSchedule schedule = TileProgramSchedule::from_parts(
      {}, {{120, 0x64000005, Kind::OrdinarySource}}, 130, std::nullopt);
  const Words program = {0x40A00009, 0x7FEA0001, 0x74600001,
                         0x64024005, 0x40A00009, RETURN_INSTRUCTION};
  const auto result = validate_tile_program(0, schedule, program);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), schedule_text("unexpected encoded outgoing interval"));
}

// --- the log event of a control mismatch ---------------------------------------------------

TEST(ValidatorLog, ControlMismatchReportsTheFirstDifference) {
  const auto capture = capture_diagnostics("ondrix_exchange::diagnostic=debug");
  const auto registration = logging::install(capture);
  const Words program = {0x40A00009, 0x7CCA0001, 0x77900006, 0x40A00009, RETURN_INSTRUCTION};
  const auto result = validate_tile_program(7, message_with_one_control(), program);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), schedule_text("encoded incoming-control mismatch"));

  const std::vector<logging::Event> events = capture->events();
  ASSERT_EQ(events.size(), 1u);
  const logging::Event& event = events.front();
  EXPECT_EQ(event.level, logging::Level::Debug);
  EXPECT_EQ(event.target, "ondrix_exchange::diagnostic");
  EXPECT_EQ(event.message, "encoded incoming controls differ from the phase schedule");
  std::vector<std::string_view> names;
  for (const logging::Field& field : event.fields)
    names.push_back(field.name);
  EXPECT_EQ(names, (std::vector<std::string_view>{"tile", "first_mismatch", "actual_len",
                                                  "expected_len", "actual", "expected",
                                                  "actual_window", "expected_window"}));
  const IncomingControl mux_5{IncomingControlStream::Xpic, 5};
  const IncomingControl mux_6{IncomingControlStream::Xpic, 6};
  EXPECT_EQ(event.field_value("tile"), "7");
  EXPECT_EQ(event.field_value("first_mismatch"), "0");
  EXPECT_EQ(event.field_value("actual_len"), "1");
  EXPECT_EQ(event.field_value("expected_len"), "1");
  EXPECT_EQ(event.field_value("actual"), timed(50, mux_6));
  EXPECT_EQ(event.field_value("expected"), timed(50, mux_5));
  EXPECT_EQ(event.field_value("actual_window"), "[" + timed(50, mux_6) + "]");
  EXPECT_EQ(event.field_value("expected_window"), "[" + timed(50, mux_5) + "]");
}

TEST(ValidatorLog, WindowsHoldThreeControlsEachSideCutAtTheEnds) {
  // Eight sources at cycles 10, 20, ..., 80 as timed XPIC words; the program drops the last
  // one (its word becomes a plain delay of the same length), so actual is a prefix of expected.
  std::vector<ReceiveEvent> events;
  for (std::uint32_t i = 1; i <= 8; ++i)
    events.push_back({10 * i, delay_xpic(0, 0, i), Kind::OrdinarySource});
  const TileProgramSchedule schedule =
      TileProgramSchedule::from_parts({}, events, 90, std::nullopt);
  Words program = schedule.finish().value();
  const auto last_control = std::ranges::find(program, delay_xpic(9, 0, 8));
  ASSERT_NE(last_control, program.end());
  *last_control = delay(9);

  const auto capture = capture_diagnostics("ondrix_exchange=debug");
  const auto registration = logging::install(capture);
  const auto result = validate_tile_program(3, schedule, program);
  ASSERT_FALSE(result.has_value());
  ASSERT_EQ(capture->events().size(), 1u);
  const logging::Event event = capture->events().front();

  const auto control = [](std::uint32_t i) {
    return timed(10 * i, IncomingControl{IncomingControlStream::Xpic, i});
  };
  EXPECT_EQ(event.field_value("first_mismatch"), "7");
  EXPECT_EQ(event.field_value("actual_len"), "7");
  EXPECT_EQ(event.field_value("expected_len"), "8");
  EXPECT_EQ(event.field_value("actual"), "None");
  EXPECT_EQ(event.field_value("expected"), control(8));
  // Entries 4 to 7 (window [4, 8)); actual has only 4 to 6.
  EXPECT_EQ(event.field_value("actual_window"),
            "[" + control(5) + ", " + control(6) + ", " + control(7) + "]");
  EXPECT_EQ(event.field_value("expected_window"),
            "[" + control(5) + ", " + control(6) + ", " + control(7) + ", " + control(8) + "]");
}

TEST(ValidatorLog, NothingIsLoggedForConsumersThatDoNotWantDebug) {
  const auto capture = capture_diagnostics("ondrix_exchange=info");
  const auto registration = logging::install(capture);
  const Words program = {0x40A00009, 0x7CCA0001, 0x77900006, 0x40A00009, RETURN_INSTRUCTION};
  const auto result = validate_tile_program(0, message_with_one_control(), program);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), schedule_text("encoded incoming-control mismatch"));
  EXPECT_TRUE(capture->events().empty());
}

TEST(ValidatorLog, OtherMismatchesAreNotLogged) {
  const auto capture = capture_diagnostics("ondrix_exchange::diagnostic=debug");
  const auto registration = logging::install(capture);
  const Words program = {0x40A0000A, 0x7CAA0001, 0x77B00005, 0x40A00008, RETURN_INSTRUCTION};
  EXPECT_FALSE(validate_tile_program(0, message_with_one_control(), program).has_value());
  EXPECT_TRUE(capture->events().empty());
}

}  // namespace
}  // namespace ondrix_exchange::diagnostic
