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
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace ondrix_exchange::logging {

// Ordered from most to least severe; a consumer that wants Debug also wants Info and above.
enum class Level : std::uint8_t { Error = 1, Warn, Info, Debug, Trace };

enum class FieldForm : std::uint8_t { Display, Debug };

struct Field {
  std::string_view name;
  FieldForm form = FieldForm::Display;
  std::string value;  // already rendered in `form`
  friend bool operator==(const Field&, const Field&) = default;
};

struct Event {
  Level level = Level::Info;
  std::string_view target;   // a string literal, e.g. "ondrix_exchange::diagnostic"
  std::string_view message;  // a string literal
  std::vector<Field> fields;
};

// Renders `value` in display form (numbers as decimal, strings as they are).
template <class T>
Field display(std::string_view name, const T& value);
// Renders `value` in debug form (sequences as "[1, 2, 3]", strings quoted).
template <class T>
Field debug(std::string_view name, const T& value);

// True when at least one installed consumer wants events of this level and target.
[[nodiscard]] bool enabled(Level level, std::string_view target) noexcept;
// Hands the event to every consumer that wants it.
void dispatch(const Event& event);

// Filter: "target=level" clauses separated by commas, e.g. "ondrix_exchange=debug"; a target
// matches itself and its submodules ("ondrix_exchange" covers "ondrix_exchange::diagnostic").
// A bare level ("debug") applies to every target.
class Filter;

class Consumer {
 public:
  virtual ~Consumer() = default;
  [[nodiscard]] virtual bool wants(Level level, std::string_view target) const = 0;
  virtual void consume(const Event& event) = 0;
};

}  // namespace ondrix_exchange::logging
