/*
 * Exercises the logging library from both ends: events are sent through `enabled` and `dispatch`,
 * and consumers installed for the test record what reaches them. The installed consumers are
 * shared by the whole process, so each test holds its registrations in local variables and they
 * end with the test; a leftover one would disturb the tests after it. Filters and field rendering
 * are checked directly with tables. The concurrency tests number the events per thread, join the
 * threads and then check the recorded sequences.
 */
#include "ondrix/exchange/log.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <latch>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "ondrix/exchange/log_consumers.hpp"

namespace {

namespace logging = ondrix_exchange::logging;
using logging::Level;

// A printable value type, standing in for the library's own printable values.
struct Tile {
  std::uint16_t number;
};
// Serves both field forms: display and debug render a Tile alike, also inside a list. The library
// finds the operator by argument-dependent lookup, so it must stay in the namespace of Tile.
std::ostream& operator<<(std::ostream& out, Tile tile) {
  return out << "Tile(" << tile.number << ')';
}

// A field value that counts how often it is formatted.
struct CountingValue {
  // Not owned; the counter must outlive each formatting of the value. The pointer lets a const
  // value, or a copy of it, add to the same count.
  std::atomic<int>* formatted;
};
std::ostream& operator<<(std::ostream& out, const CountingValue& value) {
  ++*value.formatted;
  return out << "counted";
}

// Pairs a consumer with the registration that keeps it installed. The registration is declared
// last and so destroyed first: the consumer is uninstalled before this reference to it is dropped.
// The result of capture() must be kept in a variable, since a discarded one is uninstalled at
// once.
struct Capture {
  std::shared_ptr<logging::CapturingConsumer> consumer;
  logging::ConsumerRegistration registration;
};

// Creates and installs a recording consumer. With ThisThread scope the calling thread is the one
// listened to, because the consumer is constructed here.
Capture capture(std::string_view filter,
                logging::CaptureScope scope = logging::CaptureScope::AllThreads) {
  auto consumer = std::make_shared<logging::CapturingConsumer>(logging::Filter(filter), scope);
  auto registration = logging::install(consumer);
  return {std::move(consumer), std::move(registration)};
}

// The call-site pattern the library uses: nothing is built unless someone listens.
template <class Value>
void log_guarded(Level level, std::string_view target, const Value& value) {
  // The check must come before the event is built: display() renders the value to text while the
  // braces are evaluated, so an unguarded call would pay for formatting even with no listener.
  if (logging::enabled(level, target)) {
    logging::dispatch({level, target, "guarded event", {logging::display("value", value)}});
  }
}

// Turns a field's text into a number. A missing field fails the test, and missing or non-numeric
// text yields -1, because from_chars leaves `value` alone on failure. Thread numbers start at 0,
// so a -1 there is caught by the range check in expect_per_thread_order.
int parse_int(std::optional<std::string_view> text) {
  EXPECT_TRUE(text.has_value());
  int value = -1;
  if (text)
    std::from_chars(text->data(), text->data() + text->size(), value);
  return value;
}

TEST(Log, fields_render_in_display_and_debug_form) {
  const std::array<std::uint32_t, 2> words = {7, 0xffffffff};
  struct Case {
    logging::Field field;
    logging::FieldForm form;
    std::string_view value;
  };
  using logging::debug;
  using logging::display;
  constexpr auto DISPLAY = logging::FieldForm::Display;
  constexpr auto DEBUG = logging::FieldForm::Debug;
  // Display gives plain text, while Debug quotes and escapes strings and characters. The 8-bit
  // integers must come out as numbers, although an ostream would print them as characters. A
  // present optional renders as its bare value and an empty one as None. The raw string literals
  // hold the expected backslashes literally.
  const Case cases[] = {
      {display("n", 42), DISPLAY, "42"},
      {display("n", -7), DISPLAY, "-7"},
      {display("n", std::uint8_t{200}), DISPLAY, "200"},
      {display("n", std::numeric_limits<std::uint64_t>::max()), DISPLAY, "18446744073709551615"},
      {display("n", std::numeric_limits<std::int64_t>::min()), DISPLAY, "-9223372036854775808"},
      {display("flag", true), DISPLAY, "true"},
      {display("c", 'x'), DISPLAY, "x"},
      {display("text", "plain \"text\""), DISPLAY, "plain \"text\""},
      {display("text", std::string("owned")), DISPLAY, "owned"},
      {display("tile", Tile{5}), DISPLAY, "Tile(5)"},
      {debug("list", std::vector<std::uint16_t>{1, 2, 3}), DEBUG, "[1, 2, 3]"},
      {debug("list", std::vector<int>{}), DEBUG, "[]"},
      {debug("words", std::span<const std::uint32_t>(words)), DEBUG, "[7, 4294967295]"},
      {debug("nested", std::vector<std::vector<int>>{{1}, {}, {2, 3}}), DEBUG, "[[1], [], [2, 3]]"},
      {debug("names", std::vector<std::string>{"a", "b"}), DEBUG, R"(["a", "b"])"},
      {debug("tiles", std::array<Tile, 2>{Tile{1}, Tile{2}}), DEBUG, "[Tile(1), Tile(2)]"},
      {debug("text", "say \"hi\"\n"), DEBUG, R"("say \"hi\"\n")"},
      {debug("text", std::string_view("back\\slash\x01\t")), DEBUG, R"("back\\slash\x01\t")"},
      {debug("c", '\''), DEBUG, R"('\'')"},
      {debug("flag", false), DEBUG, "false"},
      {debug("n", std::uint8_t{7}), DEBUG, "7"},
      {debug("n", std::int16_t{-300}), DEBUG, "-300"},
      {debug("absent", std::optional<int>{}), DEBUG, "None"},
      {debug("present", std::optional<std::string>{"x"}), DEBUG, "\"x\""},
      {debug("tile", Tile{9}), DEBUG, "Tile(9)"},
  };
  for (const Case& c : cases) {
    // Several rows share a field name, so the trace narrows a failure down to a group and the
    // printed values identify the row.
    SCOPED_TRACE(c.field.name);
    EXPECT_EQ(c.field.form, c.form);
    EXPECT_EQ(c.field.value, c.value);
  }
  EXPECT_EQ(display("sender_logical", 3).name, "sender_logical");
}

TEST(Log, interested_consumer_receives_events_with_their_fields) {
  const Capture multicast = capture("ondrix_exchange=debug");
  const std::vector<std::uint16_t> receivers = {1, 2};
  if (logging::enabled(Level::Debug, "ondrix_exchange")) {
    logging::dispatch(
        {Level::Debug,
         "ondrix_exchange",
         "assembled multicast exchange",
         {logging::display("sender_logical", 3), logging::debug("receiver_logical", receivers),
          logging::display("count", 4u)}});
  }

  // A local copy of what was recorded, so the later clear() does not affect the comparisons made
  // on it.
  const std::vector<logging::Event> events = multicast.consumer->events();
  ASSERT_EQ(events.size(), 1u);
  const logging::Event expected{Level::Debug,
                                "ondrix_exchange",
                                "assembled multicast exchange",
                                {{"sender_logical", logging::FieldForm::Display, "3"},
                                 {"receiver_logical", logging::FieldForm::Debug, "[1, 2]"},
                                 {"count", logging::FieldForm::Display, "4"}}};
  EXPECT_EQ(events[0], expected);
  EXPECT_EQ(events[0].field_value("receiver_logical"), "[1, 2]");
  // An absent field gives nullopt, which differs from a field whose text is empty.
  EXPECT_EQ(events[0].field_value("schedule_offset"), std::nullopt);

  multicast.consumer->clear();
  EXPECT_TRUE(multicast.consumer->events().empty());
}

// With no consumer that wants Debug under "ondrix_exchange", the guarded call site must not
// format its fields at all.
TEST(Log, nothing_is_formatted_when_no_consumer_is_interested) {
  // Error is the least verbose level, so a filter that accepts anything at all for this target
  // accepts it. One question therefore detects any leftover filter consumer that matters here.
  ASSERT_FALSE(logging::enabled(Level::Error, "ondrix_exchange"))
      << "another test left a consumer installed";

  // A consumer created on another thread with ThisThread scope listens to that thread only.
  const auto elsewhere = [] {
    // Declared outside the thread so that the consumer survives it. The join makes the assignment
    // complete before the pointer is returned.
    std::shared_ptr<logging::CapturingConsumer> consumer;
    std::thread([&] {
      consumer = std::make_shared<logging::CapturingConsumer>(logging::Filter("trace"),
                                                              logging::CaptureScope::ThisThread);
    }).join();
    return consumer;
  };
  struct Case {
    std::string_view description;
    std::shared_ptr<logging::CapturingConsumer> consumer;  // null: nothing installed
  };
  const auto make = [](std::string_view filter) {
    return std::make_shared<logging::CapturingConsumer>(logging::Filter(filter));
  };
  // Each filter misses the call site for a different reason: target, name boundary, submodule,
  // level, no clause, or thread. The last consumer accepts Trace for all targets, so its thread
  // scope is what rejects the event.
  const Case cases[] = {
      {"no consumer", nullptr},
      {"another target", make("ondrix_target=trace")},
      {"a longer name, not a submodule", make("ondrix_exchangeX=trace")},
      {"a submodule only", make("ondrix_exchange::diagnostic=trace")},
      {"a less verbose level", make("ondrix_exchange=info")},
      {"an empty filter", make("")},
      {"another thread", elsewhere()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    std::atomic<int> formatted = 0;
    // Starts empty, which is the state the null row needs, and ends with the iteration, so no two
    // rows have consumers installed together.
    logging::ConsumerRegistration registration;
    if (c.consumer)
      registration = logging::install(c.consumer);
    EXPECT_FALSE(logging::enabled(Level::Debug, "ondrix_exchange"));
    // Goes through the real guard; the zero below shows that the value's output operator never
    // ran.
    log_guarded(Level::Debug, "ondrix_exchange", CountingValue{&formatted});
    EXPECT_EQ(formatted.load(), 0);
    if (c.consumer) {
      EXPECT_TRUE(c.consumer->events().empty());
    }
  }

  // The same call site with an interested consumer formats exactly once.
  std::atomic<int> formatted = 0;
  const Capture interested = capture("ondrix_exchange=debug");
  log_guarded(Level::Debug, "ondrix_exchange", CountingValue{&formatted});
  // Exactly one: the text is rendered when the field is built, and delivering the event does not
  // format it again.
  EXPECT_EQ(formatted.load(), 1);
  const auto events = interested.consumer->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field_value("value"), "counted");
}

TEST(Log, filter_matches_levels_and_targets) {
  struct Case {
    std::string_view filter;
    Level level;
    std::string_view target;
    bool wanted;
  };
  // A clause accepts its own level and the less verbose ones: debug lets Error through but not
  // Trace. It covers its target and names that continue with "::", so neither "ondrix_exchangeX"
  // nor "ondrix_exchange:" matches. A word without "=" is read as a level, which is why
  // "ondrix_exchange" alone is malformed and accepts nothing.
  const Case cases[] = {
      {"ondrix_exchange=debug", Level::Debug, "ondrix_exchange", true},
      {"ondrix_exchange=debug", Level::Error, "ondrix_exchange", true},
      {"ondrix_exchange=debug", Level::Trace, "ondrix_exchange", false},
      {"ondrix_exchange=debug", Level::Debug, "ondrix_exchange::diagnostic", true},
      {"ondrix_exchange=debug", Level::Debug, "ondrix_exchange::diagnostic::deep", true},
      {"ondrix_exchange=debug", Level::Debug, "ondrix_exchangeX", false},
      {"ondrix_exchange=debug", Level::Debug, "ondrix_exchange:", false},
      {"ondrix_exchange=debug", Level::Debug, "ondrix", false},
      {"ondrix_exchange=debug", Level::Debug, "", false},
      {"ondrix_exchange::diagnostic=trace", Level::Trace, "ondrix_exchange::diagnostic", true},
      {"ondrix_exchange::diagnostic=trace", Level::Error, "ondrix_exchange", false},
      // A bare level covers every target.
      {"debug", Level::Debug, "ondrix_target::topology", true},
      {"debug", Level::Trace, "ondrix_target::topology", false},
      {"warn", Level::Warn, "", true},
      // The most specific clause decides, in either direction.
      {"info,ondrix_exchange::diagnostic=trace", Level::Trace, "ondrix_exchange::diagnostic", true},
      {"info,ondrix_exchange::diagnostic=trace", Level::Debug, "ondrix_exchange", false},
      {"info,ondrix_exchange::diagnostic=trace", Level::Info, "ondrix_exchange", true},
      {"trace,ondrix_exchange=warn", Level::Info, "ondrix_exchange::diagnostic", false},
      {"trace,ondrix_exchange=warn", Level::Trace, "ondrix_exchangeX", true},
      // Of two clauses for one target the later counts.
      {"ondrix_exchange=trace,ondrix_exchange=error", Level::Warn, "ondrix_exchange", false},
      // Letter case of levels and blanks around names do not matter; target names are exact.
      {"ondrix_exchange=DEBUG", Level::Debug, "ondrix_exchange", true},
      {" ondrix_exchange = Debug , ", Level::Debug, "ondrix_exchange", true},
      {"Ondrix_Exchange=debug", Level::Debug, "ondrix_exchange", false},
      // Malformed clauses are skipped and the rest still count.
      {"ondrix_exchange=loud,ondrix_exchange::diagnostic=debug", Level::Error, "ondrix_exchange",
       false},
      {"ondrix_exchange=loud,ondrix_exchange::diagnostic=debug", Level::Debug,
       "ondrix_exchange::diagnostic", true},
      {"=debug", Level::Error, "ondrix_exchange", false},
      {"ondrix_exchange=", Level::Error, "ondrix_exchange", false},
      {"ondrix_exchange", Level::Error, "ondrix_exchange", false},
      {"a=b=c,,ondrix_exchange=info", Level::Info, "ondrix_exchange", true},
      {"", Level::Error, "ondrix_exchange", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.filter << "\" " << c.level << ' ' << c.target);
    // Asks the filter directly, with no consumer installed, so a failure here points at parsing or
    // matching and not at dispatch.
    EXPECT_EQ(logging::Filter(c.filter).wants(c.level, c.target), c.wanted);
  }
}

TEST(Log, filter_keeps_one_normalized_clause_per_target) {
  // Four clauses shrink to two: the unknown level drops "bogus", and the two clauses for
  // ondrix_exchange become one.
  const logging::Filter filter(" info, ondrix_exchange=DEBUG,bogus=x,ondrix_exchange=debug");
  // Equality ignores the order in which the clauses were written, and the printed form places the
  // bare level after the named target.
  EXPECT_EQ(filter, logging::Filter("ondrix_exchange=debug,info"));
  std::ostringstream printed;
  printed << filter;
  EXPECT_EQ(printed.str(), "ondrix_exchange=debug,info");
  // The most verbose level of any clause: of debug and info, debug.
  EXPECT_EQ(filter.max_level(), Level::Debug);

  // With all clauses malformed, the filter equals the default one, and its maximum is nullopt
  // because it wants no level.
  EXPECT_EQ(logging::Filter("nonsense,=trace,x="), logging::Filter());
  EXPECT_EQ(logging::Filter("nonsense").max_level(), std::nullopt);
  EXPECT_EQ(logging::parse_level("TrAcE"), Level::Trace);
  // Letter case is ignored but the name must match: "warn" is a level and "warning" is not.
  EXPECT_EQ(logging::parse_level("warning"), std::nullopt);
}

TEST(Log, dispatch_reaches_only_consumers_that_want_the_event) {
  const Capture exchange = capture("ondrix_exchange=debug");
  const Capture diagnostic = capture("ondrix_exchange::diagnostic=trace");
  // Calls dispatch without asking `enabled` first, so the selection seen below is made by dispatch
  // itself for each consumer.
  const auto emit = [](Level level, std::string_view target, std::string_view message) {
    logging::dispatch({level, target, message, {}});
  };
  emit(Level::Debug, "ondrix_exchange", "a");
  emit(Level::Trace, "ondrix_exchange", "b");
  emit(Level::Trace, "ondrix_exchange::diagnostic", "c");
  emit(Level::Debug, "ondrix_exchange::diagnostic", "d");
  emit(Level::Error, "ondrix_exchangeX", "e");
  emit(Level::Info, "ondrix_target", "f");

  const auto messages = [](const Capture& c) {
    std::vector<std::string_view> result;
    for (const auto& event : c.consumer->events())
      result.push_back(event.message);
    return result;
  };
  // Event "d" reaches both consumers: its target lies under ondrix_exchange, and a trace clause
  // also accepts Debug. Event "b" reaches neither, being too verbose for the first and outside the
  // submodule of the second. "e" and "f" match no clause.
  EXPECT_EQ(messages(exchange), (std::vector<std::string_view>{"a", "d"}));
  EXPECT_EQ(messages(diagnostic), (std::vector<std::string_view>{"c", "d"}));
}

TEST(Log, this_thread_capture_ignores_other_threads) {
  const Capture own = capture("ondrix_exchange=debug", logging::CaptureScope::ThisThread);
  // Checks both entry points on the foreign thread: `enabled` must say no, and an unguarded
  // dispatch must still not be recorded. The join finishes this before the thread that owns the
  // capture sends its own event.
  std::thread([] {
    EXPECT_FALSE(logging::enabled(Level::Debug, "ondrix_exchange"));
    logging::dispatch({Level::Debug, "ondrix_exchange", "from another thread", {}});
  }).join();
  logging::dispatch({Level::Debug, "ondrix_exchange", "from this thread", {}});
  const auto events = own.consumer->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "from this thread");
}

TEST(Log, registration_controls_how_long_a_consumer_is_installed) {
  auto consumer = std::make_shared<logging::CapturingConsumer>(logging::Filter("trace"));
  // Dispatches without a guard, so the number of recorded events depends only on whether the
  // consumer is installed.
  const auto emit = [] { logging::dispatch({Level::Trace, "ondrix_exchange", "event", {}}); };
  {
    logging::ConsumerRegistration outer;
    EXPECT_FALSE(outer.installed());
    {
      // The test keeps its own reference in `consumer`, so the recorded events remain readable
      // after the registration has let go of it.
      logging::ConsumerRegistration inner = logging::install(consumer);
      EXPECT_TRUE(inner.installed());
      // Moves the installation into the longer-lived variable. When `inner` is destroyed at the
      // end of its block it must leave the consumer installed.
      outer = std::move(inner);
      EXPECT_FALSE(inner.installed());  // NOLINT(bugprone-use-after-move): moved-from is empty
    }
    // The moved-from registration ended without uninstalling.
    EXPECT_TRUE(logging::enabled(Level::Trace, "ondrix_exchange"));
    emit();
    EXPECT_EQ(consumer->events().size(), 1u);

    // Assigning over an installed registration uninstalls what it held.
    auto other = std::make_shared<logging::CapturingConsumer>(logging::Filter("error"));
    // From here on only an error-level filter is installed, so the Trace event goes nowhere and
    // the first consumer's count stays at 1.
    outer = logging::install(other);
    emit();
    EXPECT_EQ(consumer->events().size(), 1u);
    EXPECT_FALSE(logging::enabled(Level::Trace, "ondrix_exchange"));
    EXPECT_TRUE(logging::enabled(Level::Error, "ondrix_exchange"));
    outer.reset();
    // A second reset on an empty registration has no effect.
    outer.reset();
    EXPECT_FALSE(outer.installed());
  }
  EXPECT_FALSE(logging::enabled(Level::Error, "ondrix_exchange"));
  emit();
  EXPECT_EQ(consumer->events().size(), 1u);
}

// A consumer is not even asked about levels more verbose than its declared maximum.
TEST(Log, consumers_are_not_asked_beyond_their_most_verbose_level) {
  // Its wants() would accept Trace for this target, so the declared maximum of Debug is the only
  // thing that can keep Trace away. The counter is mutable because wants() is const.
  struct CountingWants final : logging::Consumer {
    mutable std::atomic<int> asked = 0;
    bool wants(Level, std::string_view target) const override {
      ++asked;
      return target == "ondrix_exchange";
    }
    std::optional<Level> max_level() const override { return Level::Debug; }
    void consume(const logging::Event&) override {}
  };
  const auto counting = std::make_shared<CountingWants>();
  const auto registration = logging::install(counting);
  EXPECT_FALSE(logging::enabled(Level::Trace, "ondrix_exchange"));
  logging::dispatch({Level::Trace, "ondrix_exchange", "too verbose", {}});
  // Neither `enabled` nor `dispatch` may have called wants() for the Trace event.
  EXPECT_EQ(counting->asked.load(), 0);

  // Another consumer that wants Trace elsewhere does not make this one answer for Trace.
  const Capture verbose = capture("ondrix_target=trace");
  EXPECT_FALSE(logging::enabled(Level::Trace, "ondrix_exchange"));
  logging::dispatch({Level::Trace, "ondrix_exchange", "too verbose", {}});
  EXPECT_EQ(counting->asked.load(), 0);

  EXPECT_TRUE(logging::enabled(Level::Debug, "ondrix_exchange"));
  // A question at a level within the maximum does reach the consumer, exactly once, which shows
  // that the zeros above were not caused by a consumer that was never asked.
  EXPECT_EQ(counting->asked.load(), 1);
}

TEST(Log, a_throwing_consumer_does_not_stop_the_others) {
  struct Throwing final : logging::Consumer {
    bool wants(Level, std::string_view) const override { return true; }
    void consume(const logging::Event&) override { throw std::runtime_error("full"); }
  };
  // Installed before the recording consumer, so a dispatch that went in installation order and
  // gave up at the exception would leave the recording empty. The exception must not reach the
  // caller either, as it would fail the test.
  const auto throwing = logging::install(std::make_shared<Throwing>());
  const Capture after = capture("debug");
  logging::dispatch({Level::Debug, "ondrix_exchange", "survives", {}});
  EXPECT_EQ(after.consumer->events().size(), 1u);
}

// Checks that each thread's events arrived complete and in the order the thread sent them.
// `contiguous_only`: the consumer may have been installed for part of the run, so each thread's
// events need only be one unbroken run of indices.
void expect_per_thread_order(const std::vector<logging::Event>& events, int threads, int per_thread,
                             bool contiguous_only) {
  // Groups the indices by emitting thread and keeps the recorded order within each group. The
  // order between threads is arbitrary and is not checked.
  std::map<int, std::vector<int>> indices;
  for (const auto& event : events) {
    indices[parse_int(event.field_value("thread"))].push_back(
        parse_int(event.field_value("index")));
  }
  // A failing ASSERT returns from this helper only, so the caller goes on to its next statement.
  if (!contiguous_only) {
    ASSERT_EQ(indices.size(), static_cast<std::size_t>(threads));
  }
  for (const auto& [thread, seen] : indices) {
    SCOPED_TRACE(testing::Message() << "thread " << thread);
    // Also rejects the -1 that parse_int gives for a missing or unreadable thread field.
    ASSERT_GE(thread, 0);
    ASSERT_LT(thread, threads);
    if (!contiguous_only) {
      ASSERT_EQ(seen.size(), static_cast<std::size_t>(per_thread));
    }
    // One step of exactly 1 between neighbours excludes loss, duplicates and reordering: 5, 6, 8
    // fails at 8. Together with the size check and a first index of 0, this proves the full run
    // from 0 to per_thread - 1.
    for (std::size_t i = 1; i < seen.size(); ++i)
      ASSERT_EQ(seen[i], seen[i - 1] + 1);
    if (!contiguous_only) {
      EXPECT_EQ(seen.front(), 0);
    }
  }
}

// Sends `count` events with indices rising from 0, each guarded like a library call site.
// expect_per_thread_order relies on these two field names and on the step of 1.
void emit_numbered(int thread, int count) {
  for (int index = 0; index < count; ++index) {
    if (logging::enabled(Level::Debug, "ondrix_exchange::concurrency")) {
      logging::dispatch({Level::Debug,
                         "ondrix_exchange::concurrency",
                         "numbered event",
                         {logging::display("thread", thread), logging::display("index", index)}});
    }
  }
}

TEST(Log, concurrent_emitters_lose_no_event) {
  constexpr int THREADS = 8;
  constexpr int PER_THREAD = 1000;
  const Capture all = capture("ondrix_exchange=debug");
  {
    // Declared before the threads so that it is destroyed after them: the jthread destructors join
    // at the end of the block while the latch still exists.
    std::latch start(THREADS);
    std::vector<std::jthread> emitters;
    for (int t = 0; t < THREADS; ++t) {
      // The thread number is captured by value, since the loop variable changes while the threads
      // run.
      emitters.emplace_back([&start, t] {
        // Holds each thread until all have arrived, so that the emitters overlap instead of
        // running one after another.
        start.arrive_and_wait();
        emit_numbered(t, PER_THREAD);
      });
    }
  }
  // Read after the block has joined the emitters, so the recording is complete: 8 * 1000 events.
  const auto events = all.consumer->events();
  ASSERT_EQ(events.size(), static_cast<std::size_t>(THREADS * PER_THREAD));
  expect_per_thread_order(events, THREADS, PER_THREAD, /*contiguous_only=*/false);
}

TEST(Log, install_and_uninstall_while_others_emit) {
  constexpr int THREADS = 4;
  constexpr int PER_THREAD = 3000;
  // Stays installed throughout, so `enabled` is true for each numbered event whatever the
  // transient consumers do. It must end up with all 4 * 3000 events.
  const Capture permanent = capture("ondrix_exchange=debug");
  std::vector<std::shared_ptr<logging::CapturingConsumer>> transient;
  // Set to the full count before any thread starts, so the installing thread cannot see zero until
  // each emitter has finished.
  std::atomic<int> running = THREADS;
  {
    // One place more than there are emitters, for the thread that installs and uninstalls.
    std::latch start(THREADS + 1);
    std::vector<std::jthread> threads;
    for (int t = 0; t < THREADS; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        emit_numbered(t, PER_THREAD);
        --running;
      });
    }
    threads.emplace_back([&] {
      start.arrive_and_wait();
      // Alternate filters so the most verbose wanted level keeps changing as well.
      for (int round = 0; running.load() > 0; ++round) {
        // Both filters accept the numbered events, so a transient consumer can miss events only
        // before its installation or after its removal.
        auto consumer = std::make_shared<logging::CapturingConsumer>(
            logging::Filter(round % 2 == 0 ? "ondrix_exchange::concurrency=debug" : "trace"));
        auto registration = logging::install(consumer);
        std::this_thread::yield();
        // Uninstalls first and then keeps the consumer, so its recording can be examined after the
        // run. The vector is touched by this thread alone until the join at the end of the block.
        registration.reset();
        transient.push_back(std::move(consumer));
      }
    });
  }

  const auto events = permanent.consumer->events();
  ASSERT_EQ(events.size(), static_cast<std::size_t>(THREADS * PER_THREAD));
  expect_per_thread_order(events, THREADS, PER_THREAD, /*contiguous_only=*/false);
  ASSERT_FALSE(transient.empty());
  std::size_t seen_by_transient = 0;
  for (const auto& consumer : transient) {
    const auto captured = consumer->events();
    seen_by_transient += captured.size();
    // A transient consumer may have seen any stretch of the run, even nothing, so only gaps within
    // a thread's stretch are failures.
    expect_per_thread_order(captured, THREADS, PER_THREAD, /*contiguous_only=*/true);
  }
  // These counts depend on thread scheduling, so they go into the test report and are not compared
  // with fixed numbers.
  RecordProperty("transient_consumers", static_cast<int>(transient.size()));
  RecordProperty("events_seen_by_transient_consumers", static_cast<int>(seen_by_transient));
  // Only the permanent consumer is left, so Trace is refused on the fast path again.
  EXPECT_FALSE(logging::enabled(Level::Trace, "ondrix_exchange"));
}

TEST(Log, stream_consumer_writes_one_line_per_wanted_event) {
  // Declared before the registration so that the stream outlives the installed consumer that
  // writes to it.
  std::ostringstream out;
  const auto registration = logging::install(
      std::make_shared<logging::StreamConsumer>(logging::Filter("ondrix_exchange=debug"), out));
  const std::vector<std::uint16_t> receivers = {1, 2};
  logging::dispatch(
      {Level::Debug,
       "ondrix_exchange",
       "assembled multicast exchange",
       {logging::display("sender_logical", 3), logging::debug("receiver_logical", receivers)}});
  logging::dispatch({Level::Trace, "ondrix_exchange", "too verbose", {}});
  logging::dispatch({Level::Warn,
                     "ondrix_exchange::diagnostic",
                     "no fields here",
                     {logging::debug("name", "x")}});
  // A line consists of level, target, message and then name=value pairs. The debug form keeps its
  // quotes, and the Trace event leaves no line.
  EXPECT_EQ(out.str(),
            "DEBUG ondrix_exchange: assembled multicast exchange sender_logical=3 "
            "receiver_logical=[1, 2]\n"
            "WARN ondrix_exchange::diagnostic: no fields here name=\"x\"\n");
}

TEST(Log, stderr_consumer_installs_only_for_a_usable_environment_filter) {
  constexpr const char* VARIABLE = "ONDRIX_LOG_UNIT_TEST_FILTER";
  ASSERT_EQ(::unsetenv(VARIABLE), 0);
  // An unset variable yields no registration at all, not an empty one.
  EXPECT_FALSE(logging::install_stderr_consumer_from_environment(VARIABLE).has_value());
  // A variable that is set but has no valid clause must behave like an unset one.
  for (const char* unusable : {"", "nonsense", "=debug"}) {
    SCOPED_TRACE(unusable);
    ASSERT_EQ(::setenv(VARIABLE, unusable, 1), 0);
    EXPECT_FALSE(logging::install_stderr_consumer_from_environment(VARIABLE).has_value());
  }

  ASSERT_EQ(::setenv(VARIABLE, "ondrix_exchange::diagnostic=debug", 1), 0);
  // The variable is removed right after this call while the checks below still find the filter
  // active, so the environment is read during installation and not again later.
  auto registration = logging::install_stderr_consumer_from_environment(VARIABLE);
  ::unsetenv(VARIABLE);
  ASSERT_TRUE(registration.has_value());
  EXPECT_TRUE(registration->installed());
  EXPECT_TRUE(logging::enabled(Level::Debug, "ondrix_exchange::diagnostic"));
  EXPECT_FALSE(logging::enabled(Level::Debug, "ondrix_exchange"));
  // This resets the optional, not the registration inside it. Destroying the contained
  // registration is what uninstalls the consumer.
  registration.reset();
  EXPECT_FALSE(logging::enabled(Level::Debug, "ondrix_exchange::diagnostic"));
}

}  // namespace
