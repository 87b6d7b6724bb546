// The check-facing side of the check harness: registry entries and assertions.
//
// A check is a function without arguments or result. An assertion that fails stops the
// check at once (it throws CheckFailure, which only the harness catches) and leaves its
// message in the check's captured output.
//
//   void my_check() {
//     CHECK(1 + 1 == 2);
//     CHECK_EQ(encode(3), 0x40a00003u);
//     auto value = CHECK_OK(fallible(7));   // "this result must be a value"
//   }
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <ranges>
#include <source_location>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace check_harness {

enum class CheckKind : std::uint8_t { Test, Benchmark };

// One registry entry. `location` points at the source location recorded at the check's
// definition (see CHECK_HARNESS_LOCATION below).
struct CheckEntry {
  std::string_view name;
  bool ignored = false;
  CheckKind kind = CheckKind::Test;
  const std::source_location* location = nullptr;
  void (*body)() = nullptr;
};

// Thrown by a failed assertion; carries the message already written to the captured output.
struct CheckFailure {
  std::string message;
};

// Writes a failure notice and `message` to the check's output, then stops the check.
[[noreturn]] void fail_check(std::string message,
                             std::source_location where = std::source_location::current());

// The stream a check writes its output to: captured per check by the harness (shown for a
// failed check, or for every check with `--show-output`), or passed straight to the console
// with `--no-capture`. Outside a running check it is the standard output.
[[nodiscard]] std::ostream& output();

namespace detail {

template <class T>
concept Streamable = requires(std::ostream& out, const T& value) {
  out << value;
};

template <class T>
void describe_into(std::ostream& out, const T& value);

template <class T>
void describe_range(std::ostream& out, const T& range) {
  out << '[';
  bool first = true;
  for (const auto& element : range) {
    if (!first)
      out << ", ";
    first = false;
    describe_into(out, element);
  }
  out << ']';
}

template <class T>
void describe_into(std::ostream& out, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    out << (value ? "true" : "false");
  } else if constexpr (std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::int8_t>) {
    out << static_cast<int>(value);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    out << value << " (0x" << std::hex << value << std::dec << ')';
  } else if constexpr (Streamable<T>) {
    out << value;
  } else if constexpr (std::ranges::range<T>) {
    describe_range(out, value);
  } else {
    out << "<unprintable>";
  }
}

template <class T>
void describe_into(std::ostream& out, const std::optional<T>& value) {
  if (value) {
    out << "Some(";
    describe_into(out, *value);
    out << ')';
  } else {
    out << "None";
  }
}

template <class T, class E>
void describe_into(std::ostream& out, const std::expected<T, E>& value) {
  if (value) {
    out << "Ok(";
    if constexpr (!std::is_void_v<T>)
      describe_into(out, *value);
    out << ')';
  } else {
    out << "Err(";
    describe_into(out, value.error());
    out << ')';
  }
}

}  // namespace detail

// A readable form of any value: its stream form, or its elements for a range.
template <class T>
std::string describe(const T& value) {
  std::ostringstream out;
  detail::describe_into(out, value);
  return out.str();
}

template <class L, class R>
void check_equal(const L& left, const R& right, std::string_view left_text,
                 std::string_view right_text,
                 std::source_location where = std::source_location::current()) {
  if (left == right)
    return;
  std::string message = "assertion `left == right` failed: ";
  message += left_text;
  message += " == ";
  message += right_text;
  message += "\n  left: " + describe(left) + "\n right: " + describe(right);
  fail_check(std::move(message), where);
}

inline void check_condition(bool condition, std::string_view text,
                            std::source_location where = std::source_location::current()) {
  if (condition)
    return;
  fail_check("assertion failed: " + std::string(text), where);
}

// Returns the value of `result`, or fails the check showing its error.
template <class T, class E>
decltype(auto) require_value(std::expected<T, E>&& result, std::string_view text,
                             std::source_location where = std::source_location::current()) {
  if (!result) {
    fail_check("this result must be a value: " + std::string(text) +
                   "\n error: " + describe(result.error()),
               where);
  }
  if constexpr (!std::is_void_v<T>)
    return std::move(*result);
}
template <class T, class E>
decltype(auto) require_value(std::expected<T, E>& result, std::string_view text,
                             std::source_location where = std::source_location::current()) {
  if (!result) {
    fail_check("this result must be a value: " + std::string(text) +
                   "\n error: " + describe(result.error()),
               where);
  }
  if constexpr (!std::is_void_v<T>)
    return *result;
}

}  // namespace check_harness

#define CHECK(condition) ::check_harness::check_condition(static_cast<bool>(condition), #condition)
#define CHECK_EQ(left, right) ::check_harness::check_equal((left), (right), #left, #right)
#define CHECK_OK(expression) ::check_harness::require_value((expression), #expression)
// Records where a check is defined: put `CHECK_HARNESS_LOCATION(name);` before `void name()`.
#define CHECK_HARNESS_LOCATION(name) \
  const std::source_location name##_location = std::source_location::current()
// Declares a check and its recorded location, for the area headers the registry includes.
#define CHECK_HARNESS_DECLARE(name) \
  void name();                      \
  extern const std::source_location name##_location
