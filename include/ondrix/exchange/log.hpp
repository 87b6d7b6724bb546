// Structured logging: events with a level, a target, a message and named fields.
//
// A process-wide dispatcher accepts events from any thread and hands each to the consumers
// that want its level and target. `enabled` is a cheap check made before any formatting, so
// an event nobody wants costs no allocation:
//
//   namespace logging = ondrix_exchange::logging;
//   if (logging::enabled(logging::Level::Debug, "ondrix_exchange")) {
//     logging::dispatch({logging::Level::Debug, "ondrix_exchange", "assembled multicast exchange",
//                        {logging::display("count", count), logging::debug("receivers", list)}});
//   }
//
// Consumers (log_consumers.hpp has the capturing and the standard-error ones) are installed
// with `install` and stay installed as long as the returned registration lives.
#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ondrix/exchange/detail/log_fields.hpp"

namespace ondrix_exchange::logging {

// Ordered from most to least severe; a consumer that wants Debug also wants Info and above.
enum class Level : std::uint8_t { Error = 1, Warn, Info, Debug, Trace };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
[[nodiscard]] std::string_view level_name(Level level) noexcept;
// Reads a level name in any letter case ("debug", "Debug", "DEBUG").
[[nodiscard]] std::optional<Level> parse_level(std::string_view text) noexcept;
std::ostream& operator<<(std::ostream& out, Level level);

enum class FieldForm : std::uint8_t { Display, Debug };
std::ostream& operator<<(std::ostream& out, FieldForm form);

struct Field {
  std::string_view name;  // a string literal
  FieldForm form = FieldForm::Display;
  std::string value;  // already rendered in `form`
  friend bool operator==(const Field&, const Field&) = default;
};
// Prints `name=value`.
std::ostream& operator<<(std::ostream& out, const Field& field);

struct Event {
  Level level = Level::Info;
  std::string_view target;   // a string literal, e.g. "ondrix_exchange::diagnostic"
  std::string_view message;  // a string literal
  std::vector<Field> fields;

  // The rendered value of the first field called `name`, if there is one.
  [[nodiscard]] std::optional<std::string_view> field_value(std::string_view name) const noexcept;
  friend bool operator==(const Event&, const Event&) = default;
};
// Prints the one-line form the standard-error consumer writes:
// `DEBUG ondrix_exchange: assembled multicast exchange sender_logical=3 receivers=[1, 2]`.
std::ostream& operator<<(std::ostream& out, const Event& event);

// Renders `value` in display form: integers in decimal, booleans as true/false, strings as
// they are, anything else through its operator<<.
template <class T>
[[nodiscard]] Field display(std::string_view name, const T& value) {
  Field field{name, FieldForm::Display, {}};
  detail::append_display(field.value, value);
  return field;
}
// Renders `value` in debug form: sequences as "[1, 2, 3]" with debug-form elements, strings
// quoted and escaped, integers in decimal, booleans as true/false, an empty optional as
// "None" and a present one as its value, anything else through its operator<<.
template <class T>
[[nodiscard]] Field debug(std::string_view name, const T& value) {
  Field field{name, FieldForm::Debug, {}};
  detail::append_debug(field.value, value);
  return field;
}

// A receiver of events. `wants` and `max_level` are asked often, from any thread, and must be
// cheap; `consume` may be called from several threads at once. None of them may install or
// uninstall consumers.
class Consumer {
 public:
  virtual ~Consumer() = default;
  [[nodiscard]] virtual bool wants(Level level, std::string_view target) const = 0;
  // The most verbose level `wants` can accept for any target, or nothing when it accepts
  // none. Read once at install; it lets `enabled` refuse more verbose events without asking.
  [[nodiscard]] virtual std::optional<Level> max_level() const { return Level::Trace; }
  virtual void consume(const Event& event) = 0;
};

// Keeps a consumer installed; destroying or resetting it uninstalls the consumer. An event
// dispatched on another thread while the consumer is being uninstalled may still reach it.
class ConsumerRegistration {
 public:
  ConsumerRegistration() = default;
  ConsumerRegistration(ConsumerRegistration&& other) noexcept;
  ConsumerRegistration& operator=(ConsumerRegistration&& other) noexcept;
  ConsumerRegistration(const ConsumerRegistration&) = delete;
  ConsumerRegistration& operator=(const ConsumerRegistration&) = delete;
  ~ConsumerRegistration();

  // Uninstalls the consumer now; does nothing when nothing is installed.
  void reset() noexcept;
  [[nodiscard]] bool installed() const noexcept { return id_ != 0; }

 private:
  friend ConsumerRegistration install(std::shared_ptr<Consumer> consumer);
  explicit ConsumerRegistration(std::uint64_t id) noexcept : id_(id) {}
  std::uint64_t id_ = 0;  // 0: nothing installed
};

// Adds `consumer` (not null) to the dispatcher until the registration ends.
[[nodiscard]] ConsumerRegistration install(std::shared_ptr<Consumer> consumer);

namespace detail {
// The most verbose level any installed consumer may want; 0 when none is installed.
extern std::atomic<std::uint8_t> most_verbose_wanted;
[[nodiscard]] bool any_consumer_wants(Level level, std::string_view target) noexcept;
}  // namespace detail

// True when at least one installed consumer wants events of this level and target. When no
// consumer may want the level this is one relaxed atomic load.
[[nodiscard]] inline bool enabled(Level level, std::string_view target) noexcept {
  if (static_cast<std::uint8_t>(level) >
      detail::most_verbose_wanted.load(std::memory_order_relaxed)) {
    return false;
  }
  return detail::any_consumer_wants(level, target);
}
// Hands the event to every consumer that wants it. A consumer that throws loses the event;
// the exception goes no further.
void dispatch(const Event& event) noexcept;

// Which events a consumer wants: "target=level" clauses separated by commas, such as
// "ondrix_exchange=debug,ondrix_exchange::diagnostic=trace". A clause's target covers itself
// and every target below it after "::" ("ondrix_exchange" covers "ondrix_exchange::diagnostic"
// but not "ondrix_exchangeX"); a bare level ("debug") covers every target. The most specific
// covering clause decides; of two clauses with the same target the later one counts. Levels
// are read in any letter case, blanks around names are ignored, and malformed clauses are
// skipped. An empty filter wants nothing.
class Filter {
 public:
  Filter() = default;
  explicit Filter(std::string_view clauses);

  [[nodiscard]] bool wants(Level level, std::string_view target) const noexcept;
  // The most verbose level of any clause, or nothing when there is no clause.
  [[nodiscard]] std::optional<Level> max_level() const noexcept;

  friend bool operator==(const Filter&, const Filter&) = default;
  // Prints the clauses it kept, most specific first, e.g. "ondrix_exchange=debug,info".
  friend std::ostream& operator<<(std::ostream& out, const Filter& filter);

 private:
  struct Directive {
    std::string target;  // empty: every target
    Level level;
    friend bool operator==(const Directive&, const Directive&) = default;
  };
  std::vector<Directive> directives_;  // longest target first, one per target
};

}  // namespace ondrix_exchange::logging
