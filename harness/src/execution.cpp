/*
 * Runs one check body on the calling thread and turns what happens into an outcome, captured text
 * and, for a benchmark, a timing line. The body's output goes through a stream buffer that either
 * keeps the text or passes finished lines to the console. The check context is opened around the
 * body so that assertions find that stream, and exceptions are caught inside it. Once the context
 * is closed, the stream is flushed and the remaining text is taken.
 */
#include "execution.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <ostream>
#include <streambuf>
#include <utility>

#if defined(__linux__)
#include <pthread.h>
#endif

#include "check_context.hpp"

namespace check_harness::detail {
namespace {

// A check's output: kept whole when captured, or handed to the console one complete line at a
// time so that lines of checks running side by side do not interleave.
class OutputBuffer : public std::streambuf {
 public:
  explicit OutputBuffer(ConsoleSink* direct) : direct_(direct) {}

  // The captured text; in direct mode whatever is left is written out and "" returned.
  std::string take() {
    forward_all();
    return std::exchange(text_, {});
  }

 protected:
  // The buffer sets up no put area, so single characters arrive here one by one. An eof argument
  // carries no character to store, and not_eof reports success for it.
  int_type overflow(int_type character) override {
    if (traits_type::eq_int_type(character, traits_type::eof()))
      return traits_type::not_eof(character);
    text_.push_back(traits_type::to_char_type(character));
    if (traits_type::to_char_type(character) == '\n')
      forward_lines();
    return character;
  }

  std::streamsize xsputn(const char* text, std::streamsize count) override {
    text_.append(text, static_cast<std::size_t>(count));
    // Searching only the new text is enough: in direct mode earlier newlines were already
    // forwarded, so text_ holds at most an unfinished line.
    if (direct_ != nullptr && std::memchr(text, '\n', static_cast<std::size_t>(count)) != nullptr) {
      forward_lines();
    }
    return count;
  }

  // A flush in direct mode also sends an unfinished line; when captured, the text stays in place.
  int sync() override {
    forward_all();
    return 0;
  }

 private:
  void forward_lines() {
    if (direct_ == nullptr)
      return;
    const std::size_t last = text_.rfind('\n');
    if (last == std::string::npos)
      return;
    // With "a\nb" pending, "a\n" is written and "b" waits for its newline or a flush.
    direct_->write(std::string_view(text_).substr(0, last + 1));
    text_.erase(0, last + 1);
  }

  void forward_all() {
    if (direct_ == nullptr || text_.empty())
      return;
    direct_->write(text_);
    text_.clear();
  }

  // Null selects capturing; otherwise the sink is borrowed and must outlive this buffer.
  ConsoleSink* direct_;
  std::string text_;
};

void describe_location(std::ostream& out, const CheckEntry& entry) {
  if (entry.location == nullptr)
    return;
  out << " (defined at " << entry.location->file_name() << ':' << entry.location->line() << ')';
}

// Runs `work`, turning an escaping exception into a failure notice on `out`.
template <class Work>
bool passes(const CheckEntry& entry, std::ostream& out, Work&& work) {
  try {
    work();
    return true;
  } catch (const CheckFailure&) {
    // fail_check already wrote the notice and the message.
  } catch (const std::exception& error) {
    out << "check '" << entry.name << '\'';
    describe_location(out, entry);
    out << " threw an exception: " << error.what() << '\n';
  } catch (...) {
    out << "check '" << entry.name << '\'';
    describe_location(out, entry);
    out << " threw an exception that is not a std::exception\n";
  }
  return false;
}

std::string with_thousands(double value) {
  std::string digits =
      std::to_string(static_cast<unsigned long long>(std::llround(std::max(value, 0.0))));
  // Working from the right keeps the remaining positions valid: 1234567 becomes 1234,567 and then
  // 1,234,567.
  for (std::size_t i = digits.size(); i > 3; i -= 3)
    digits.insert(i - 3, ",");
  return digits;
}

// Times the body: one calibrating call, then SAMPLES samples of enough calls to fill about a
// millisecond each. Reports the median time per call and half the spread of the samples.
std::string measure(void (*body)()) {
  using Clock = std::chrono::steady_clock;
  constexpr std::size_t SAMPLES = 10;
  constexpr std::chrono::nanoseconds SAMPLE_TARGET = std::chrono::milliseconds(1);
  constexpr long long MAX_ITERATIONS = 1'000'000;

  const auto calibration_start = Clock::now();
  body();
  // The floor of 1 ns prevents a division by zero below when the clock did not advance.
  const auto once = std::max<std::chrono::nanoseconds>(Clock::now() - calibration_start,
                                                       std::chrono::nanoseconds(1));
  // A 300 ns body gets 1,000,000 / 300 = 3333 calls per sample; a 5 ms body gives 0, raised to 1.
  const long long iterations = std::clamp<long long>(SAMPLE_TARGET / once, 1, MAX_ITERATIONS);

  std::array<double, SAMPLES> nanoseconds_per_call{};
  for (double& sample : nanoseconds_per_call) {
    const auto start = Clock::now();
    for (long long i = 0; i < iterations; ++i)
      body();
    const std::chrono::duration<double, std::nano> spent = Clock::now() - start;
    sample = spent.count() / static_cast<double>(iterations);
  }
  std::ranges::sort(nanoseconds_per_call);
  // With an even number of samples, the median is the mean of the two middle ones, sorted indexes
  // 4 and 5.
  const double median =
      (nanoseconds_per_call[SAMPLES / 2 - 1] + nanoseconds_per_call[SAMPLES / 2]) / 2;
  const double spread = (nanoseconds_per_call.back() - nanoseconds_per_call.front()) / 2;
  return with_thousands(median) + " ns/iter (+/- " + with_thousands(spread) + ")";
}

}  // namespace

Execution execute(const CheckEntry& entry, Mode mode, Capture capture, ConsoleSink& console) {
  OutputBuffer buffer(capture == Capture::Direct ? &console : nullptr);
  std::ostream out(&buffer);
  Execution execution;
  {
    const CheckContext context{entry.name, &out};
    // The inner block ends the scope before the stream and buffer it points to are finished with
    // and destroyed.
    const CheckScope scope(context);
    const bool passed = passes(entry, out, [&] {
      switch (mode) {
        case Mode::Test:
          entry.body();
          return;
        case Mode::Measure:
          // If the body throws, this assignment is not reached and the measurement stays empty.
          execution.measurement = measure(entry.body);
          return;
      }
    });
    if (!passed) {
      execution.outcome = Outcome::Failed;
    } else if (mode == Mode::Measure) {
      execution.outcome = Outcome::Measured;
    }
  }
  out.flush();
  execution.output = buffer.take();
  return execution;
}

void name_current_thread(std::string_view name) {
#if defined(__linux__)
  constexpr std::size_t MAX_THREAD_NAME_BYTES = 15;
  const std::string cut(name.substr(0, MAX_THREAD_NAME_BYTES));
  // pthread_setname_np rejects a longer name instead of shortening it, and the string copy
  // supplies the terminating null a string_view may lack.
  pthread_setname_np(pthread_self(), cut.c_str());
#else
  (void)name;
#endif
}

}  // namespace check_harness::detail
