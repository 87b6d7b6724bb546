/*
 * Provides two consumers that put a Filter in front of a sink, and a helper that installs one of
 * them from an environment variable. One keeps copies of events in memory, the other writes each
 * event as a line to a stream. Both guard their sink with a mutex because dispatch may call
 * consume from several threads at once.
 */
#include "ondrix/exchange/log_consumers.hpp"

#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>

namespace ondrix_exchange::logging {

std::ostream& operator<<(std::ostream& out, CaptureScope scope) {
  switch (scope) {
    case CaptureScope::AllThreads:
      return out << "AllThreads";
    case CaptureScope::ThisThread:
      return out << "ThisThread";
  }
  return out << "CaptureScope?";
}

// The owner is the thread that constructs the consumer, which need not be the one that installs
// it.
CapturingConsumer::CapturingConsumer(Filter filter, CaptureScope scope)
    : filter_(std::move(filter)), scope_(scope), owner_(std::this_thread::get_id()) {}

bool CapturingConsumer::wants(Level level, std::string_view target) const {
  switch (scope_) {
    case CaptureScope::AllThreads:
      break;
    case CaptureScope::ThisThread:
      if (std::this_thread::get_id() != owner_)
        return false;
      break;
  }
  return filter_.wants(level, target);
}

std::optional<Level> CapturingConsumer::max_level() const {
  return filter_.max_level();
}

void CapturingConsumer::consume(const Event& event) {
  std::lock_guard lock(mutex_);
  events_.push_back(event);
}

// Returns a copy made under the lock, so later events do not change the caller's vector.
std::vector<Event> CapturingConsumer::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

void CapturingConsumer::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

// Keeps only a pointer to the stream, which must outlive the consumer.
StreamConsumer::StreamConsumer(Filter filter, std::ostream& out)
    : filter_(std::move(filter)), out_(&out) {}

bool StreamConsumer::wants(Level level, std::string_view target) const {
  return filter_.wants(level, target);
}

std::optional<Level> StreamConsumer::max_level() const {
  return filter_.max_level();
}

void StreamConsumer::consume(const Event& event) {
  // Format outside the lock, write the whole line with one call under it.
  std::ostringstream line;
  line << event << '\n';
  const std::string text = std::move(line).str();
  std::lock_guard lock(mutex_);
  out_->write(text.data(), static_cast<std::streamsize>(text.size()));
  out_->flush();
}

// The caller must keep the registration, since dropping it uninstalls the consumer at once. An
// unset or empty variable, or one without a single valid clause, installs nothing.
std::optional<ConsumerRegistration> install_stderr_consumer_from_environment(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr || *value == '\0')
    return std::nullopt;
  Filter filter(value);
  if (!filter.max_level())
    return std::nullopt;
  return install(std::make_shared<StreamConsumer>(std::move(filter), std::cerr));
}

}  // namespace ondrix_exchange::logging
