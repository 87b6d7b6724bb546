// Log consumers: one that keeps events for tests to inspect and one that writes lines.
//
//   auto capture = std::make_shared<logging::CapturingConsumer>(
//       logging::Filter("ondrix_exchange=debug"), logging::CaptureScope::ThisThread);
//   const auto registration = logging::install(capture);
//   ...                                    // code under test logs
//   const auto events = capture->events();  // a copy, in the order they arrived
//
// Checks run side by side on worker threads and all log to the same dispatcher, so a check
// that asserts on events captures with CaptureScope::ThisThread and sees only its own.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>
#include <vector>

#include "ondrix/exchange/log.hpp"

namespace ondrix_exchange::logging {

enum class CaptureScope : std::uint8_t {
  AllThreads,  // events dispatched on any thread
  ThisThread,  // only events dispatched on the thread that created the consumer
};
std::ostream& operator<<(std::ostream& out, CaptureScope scope);

// Keeps a copy of every event its filter (and scope) wants. Thread-safe.
class CapturingConsumer final : public Consumer {
 public:
  explicit CapturingConsumer(Filter filter, CaptureScope scope = CaptureScope::AllThreads);

  [[nodiscard]] bool wants(Level level, std::string_view target) const override;
  [[nodiscard]] std::optional<Level> max_level() const override;
  void consume(const Event& event) override;

  // The captured events in the order they arrived.
  [[nodiscard]] std::vector<Event> events() const;
  void clear();

 private:
  Filter filter_;
  CaptureScope scope_;
  std::thread::id owner_;
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

// Writes each wanted event as one line (the form of `operator<<(std::ostream&, const Event&)`)
// to a stream it does not own; lines from different threads do not interleave.
class StreamConsumer final : public Consumer {
 public:
  // `out` must outlive the consumer's installation.
  StreamConsumer(Filter filter, std::ostream& out);

  [[nodiscard]] bool wants(Level level, std::string_view target) const override;
  [[nodiscard]] std::optional<Level> max_level() const override;
  void consume(const Event& event) override;

 private:
  Filter filter_;
  std::mutex mutex_;
  std::ostream* out_;
};

// Installs a StreamConsumer on the standard error stream with the filter read from the
// environment variable `variable` (e.g. ONDRIX_LOG=ondrix_exchange=debug). Nothing is
// installed when the variable is unset, empty, or holds no usable clause.
[[nodiscard]] std::optional<ConsumerRegistration> install_stderr_consumer_from_environment(
    const char* variable);

}  // namespace ondrix_exchange::logging
