/*
 * Carries log events from the code that logs to consumers installed at run time. An event has to
 * pass a process-wide level limit, then the consumer's own limit and its wants, before consume
 * sees it. install returns a registration that takes the consumer out again when it is reset or
 * destroyed, so the caller has to hold on to it. Filter turns clauses such as info,net=debug into
 * level rules from which a consumer can answer wants and max_level.
 */
#include "ondrix/exchange/log.hpp"

#include <algorithm>
#include <cassert>
#include <mutex>
#include <ostream>
#include <shared_mutex>
#include <utility>

namespace ondrix_exchange::logging {
namespace detail {

// The highest max_level among the installed consumers, where a larger number is more verbose. It
// starts at 0, below every level, so nothing gets through before the first install.
std::atomic<std::uint8_t> most_verbose_wanted{0};

namespace {

// The enclosing quote is a parameter so that only that one is escaped: an apostrophe inside a
// double-quoted text stays as it is.
void append_escaped(std::string& out, char value, char quote) {
  switch (value) {
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\\':
      out += "\\\\";
      return;
    default:
      break;
  }
  if (value == quote) {
    out += '\\';
    out += value;
    return;
  }
  // Plain char may be signed, and a byte such as 0xC3 would then be negative and count as a
  // control character. As unsigned it passes unchanged, which keeps UTF-8 text whole, while 0x1b
  // becomes \x1b.
  const auto byte = static_cast<unsigned char>(value);
  if (byte < 0x20 || byte == 0x7f) {
    constexpr std::string_view HEX_DIGITS = "0123456789abcdef";
    out += "\\x";
    out += HEX_DIGITS[byte >> 4];
    out += HEX_DIGITS[byte & 0xf];
    return;
  }
  out += value;
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  // Room for the text and its two quotes; escapes can still make the string grow further.
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  for (const char c : text)
    append_escaped(out, c, '"');
  out += '"';
}

void append_quoted_character(std::string& out, char value) {
  out += '\'';
  append_escaped(out, value, '\'');
  out += '\'';
}

}  // namespace detail

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  // Reached only by a value outside the enumerators, for example one made by a cast.
  return "LEVEL?";
}

// Ignores ASCII case and needs the whole name: Warn and WARN match, warning does not. Blanks are
// not skipped, so the caller trims first.
std::optional<Level> parse_level(std::string_view text) noexcept {
  constexpr Level LEVELS[] = {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace};
  const auto lower = [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  };
  for (const Level level : LEVELS) {
    const std::string_view name = level_name(level);
    // The sizes are compared first because std::equal reads as many characters of text as name
    // has.
    if (name.size() == text.size() &&
        std::equal(name.begin(), name.end(), text.begin(),
                   [&](char n, char t) { return lower(n) == lower(t); })) {
      return level;
    }
  }
  return std::nullopt;
}

std::ostream& operator<<(std::ostream& out, Level level) {
  return out << level_name(level);
}

std::ostream& operator<<(std::ostream& out, FieldForm form) {
  switch (form) {
    case FieldForm::Display:
      return out << "Display";
    case FieldForm::Debug:
      return out << "Debug";
  }
  return out << "FieldForm?";
}

std::ostream& operator<<(std::ostream& out, const Field& field) {
  return out << field.name << '=' << field.value;
}

// With duplicate names the first field wins. The view points into the event, so it must not
// outlive the event or a change of that field.
std::optional<std::string_view> Event::field_value(std::string_view name) const noexcept {
  for (const Field& field : fields) {
    if (field.name == name)
      return std::string_view(field.value);
  }
  return std::nullopt;
}

std::ostream& operator<<(std::ostream& out, const Event& event) {
  out << event.level << ' ' << event.target << ": " << event.message;
  for (const Field& field : event.fields)
    out << ' ' << field;
  return out;
}

// ---------------------------------------------------------------------------------------------
// The dispatcher.
//
// Installed consumers live in an immutable list that is replaced, never changed in place:
// installing or uninstalling builds a new list under the exclusive lock and swaps it in.
// `dispatch` copies the current list's pointer under the shared lock and calls the consumers
// after releasing it, so a consumer can be slow (or log) without holding anyone up, and an
// uninstall never waits for a consumer to finish. `most_verbose_wanted` is rewritten under the
// exclusive lock whenever the list changes; readers use it only to refuse early.

namespace {

struct Installed {
  std::uint64_t id;
  std::shared_ptr<Consumer> consumer;
  std::uint8_t max_level;  // 0: wants nothing
};
using ConsumerList = std::vector<Installed>;

struct Dispatcher {
  std::shared_mutex mutex;
  // Starts as an empty list and not as null, so readers can dereference it without a check.
  std::shared_ptr<const ConsumerList> consumers = std::make_shared<const ConsumerList>();
  // Ids start at 1 because 0 marks a registration that holds nothing.
  std::uint64_t next_id = 1;
};

Dispatcher& dispatcher() {
  // Never destroyed, so events logged during static destruction still find it.
  static Dispatcher* const instance = new Dispatcher;
  return *instance;
}

std::uint8_t most_verbose(const ConsumerList& list) {
  std::uint8_t most = 0;
  for (const Installed& installed : list)
    most = std::max(most, installed.max_level);
  return most;
}

// The returned pointer keeps the list and its consumers alive. A dispatch that took its copy
// before an uninstall can therefore still call the removed consumer afterwards.
std::shared_ptr<const ConsumerList> current_consumers() {
  Dispatcher& d = dispatcher();
  std::shared_lock lock(d.mutex);
  return d.consumers;
}

}  // namespace

namespace detail {

// Unlike dispatch, this calls wants with the shared lock held, so a wants implementation must not
// install or uninstall a consumer: the exclusive lock would wait for this one.
bool any_consumer_wants(Level level, std::string_view target) noexcept {
  Dispatcher& d = dispatcher();
  std::shared_lock lock(d.mutex);
  const auto wanted = static_cast<std::uint8_t>(level);
  return std::ranges::any_of(*d.consumers, [&](const Installed& installed) {
    return wanted <= installed.max_level && installed.consumer->wants(level, target);
  });
}

}  // namespace detail

void dispatch(const Event& event) noexcept {
  const auto wanted = static_cast<std::uint8_t>(event.level);
  // Refuses without taking the lock. Relaxed order is enough because the value guards no other
  // data; the list itself is read under the lock.
  if (wanted > detail::most_verbose_wanted.load(std::memory_order_relaxed))
    return;
  const std::shared_ptr<const ConsumerList> consumers = current_consumers();
  for (const Installed& installed : *consumers) {
    if (wanted > installed.max_level)
      continue;
    // The try block sits inside the loop so that one throwing consumer does not keep the event
    // from those after it.
    try {
      if (installed.consumer->wants(event.level, event.target)) {
        installed.consumer->consume(event);
      }
    } catch (...) {
      // Logging never turns into a failure of the operation that logs.
    }
  }
}

// max_level is asked once, before the lock is taken, and the answer is kept. A consumer that
// becomes more verbose later gets no more events for it unless it is installed again.
ConsumerRegistration install(std::shared_ptr<Consumer> consumer) {
  assert(consumer != nullptr && "install needs a consumer");
  const std::optional<Level> max_level = consumer->max_level();
  Dispatcher& d = dispatcher();
  std::unique_lock lock(d.mutex);
  // Works on a copy because a dispatch may be walking the current list without a lock.
  auto list = std::make_shared<ConsumerList>(*d.consumers);
  const std::uint64_t id = d.next_id++;
  list->push_back({id, std::move(consumer),
                   max_level ? static_cast<std::uint8_t>(*max_level) : std::uint8_t{0}});
  detail::most_verbose_wanted.store(most_verbose(*list), std::memory_order_relaxed);
  d.consumers = std::move(list);
  return ConsumerRegistration(id);
}

// The source is left with id 0, so its destructor uninstalls nothing.
ConsumerRegistration::ConsumerRegistration(ConsumerRegistration&& other) noexcept
    : id_(std::exchange(other.id_, 0)) {}

ConsumerRegistration& ConsumerRegistration::operator=(ConsumerRegistration&& other) noexcept {
  // Without this test a self-move would uninstall the consumer in reset and end up with id 0.
  if (this != &other) {
    reset();
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

ConsumerRegistration::~ConsumerRegistration() {
  reset();
}

// Clears the id before doing the work, so a second call, or the destructor after an explicit
// reset, returns at once.
void ConsumerRegistration::reset() noexcept {
  if (id_ == 0)
    return;
  const std::uint64_t id = std::exchange(id_, 0);
  // The removed consumer is released after the lock, in case its destructor is slow.
  std::shared_ptr<const ConsumerList> previous;
  Dispatcher& d = dispatcher();
  std::unique_lock lock(d.mutex);
  auto list = std::make_shared<ConsumerList>();
  list->reserve(d.consumers->size());
  for (const Installed& installed : *d.consumers) {
    if (installed.id != id)
      list->push_back(installed);
  }
  // Computed from the remaining consumers, so the limit drops again when the most verbose one
  // leaves.
  detail::most_verbose_wanted.store(most_verbose(*list), std::memory_order_relaxed);
  previous = std::exchange(d.consumers, std::move(list));
  lock.unlock();
}

// ---------------------------------------------------------------------------------------------
// Filter.

namespace {

std::string_view trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && blank(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && blank(text.back()))
    text.remove_suffix(1);
  return text;
}

// True when `target` is `prefix` itself or lies below it after "::".
bool covers(std::string_view prefix, std::string_view target) {
  // An empty prefix comes from a clause without a target, and its level applies to all targets.
  if (prefix.empty())
    return true;
  if (!target.starts_with(prefix))
    return false;
  // The prefix net covers net and net::tcp but not network.
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

}  // namespace

// Clauses without a valid level are skipped silently. The text info, net=debug, net=trace, x=loud
// leaves two directives: net at Trace, then the empty target at Info.
Filter::Filter(std::string_view clauses) {
  while (true) {
    const std::size_t comma = clauses.find(',');
    const std::string_view clause = trim(clauses.substr(0, comma));
    std::string_view target;
    std::optional<Level> level;
    if (const std::size_t equals = clause.find('='); equals == std::string_view::npos) {
      level = parse_level(clause);
    } else {
      target = trim(clause.substr(0, equals));
      level = parse_level(trim(clause.substr(equals + 1)));
      // A clause such as =debug is dropped; otherwise its empty target would set the level for
      // everything.
      if (target.empty())
        level.reset();
    }
    if (level) {
      // A later clause for the same target replaces the level of the earlier one, which keeps the
      // targets unique.
      const auto same_target = [&](const Directive& d) { return d.target == target; };
      if (auto it = std::ranges::find_if(directives_, same_target); it != directives_.end()) {
        it->level = *level;
      } else {
        directives_.push_back({std::string(target), *level});
      }
    }
    if (comma == std::string_view::npos)
      break;
    clauses.remove_prefix(comma + 1);
  }
  // Longest target first so that the first covering directive is the most specific; targets
  // are unique, so ties between equal lengths are broken by name only to keep `==` stable.
  std::ranges::sort(directives_, [](const Directive& a, const Directive& b) {
    if (a.target.size() != b.target.size())
      return a.target.size() > b.target.size();
    return a.target < b.target;
  });
}

// The first covering directive decides, even when it refuses. With net=error,info an Info event
// for net::tcp is turned down although the general level would let it through.
bool Filter::wants(Level level, std::string_view target) const noexcept {
  for (const Directive& directive : directives_) {
    if (covers(directive.target, target))
      return level <= directive.level;
  }
  return false;
}

// Looks at all directives, as a narrow one can be the most verbose. Without directives it yields
// nullopt, which install stores as 0.
std::optional<Level> Filter::max_level() const noexcept {
  std::optional<Level> most;
  for (const Directive& directive : directives_) {
    if (!most || directive.level > *most)
      most = directive.level;
  }
  return most;
}

// Writes clauses that the constructor reads back to the same directives, in sorted order and not
// in the order they were given.
std::ostream& operator<<(std::ostream& out, const Filter& filter) {
  bool first = true;
  for (const Filter::Directive& directive : filter.directives_) {
    if (!first)
      out << ',';
    first = false;
    if (!directive.target.empty())
      out << directive.target << '=';
    for (const char c : level_name(directive.level)) {
      out << static_cast<char>(c - 'A' + 'a');  // level names are upper-case letters only
    }
  }
  return out;
}

}  // namespace ondrix_exchange::logging
