// Field rendering for the structured log: how `display` and `debug` turn a value into text.
//
// Private to log.hpp, and installed with it because log.hpp's field builders (`display`, `debug`)
// are templates that expand these in the caller; not for direct use. Everything appends to one
// string so a field costs one allocation for plain values; only types printed through their own
// operator<< go through a string stream.
#pragma once

#include <charconv>
#include <concepts>
#include <optional>
#include <ranges>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

namespace ondrix_exchange::logging::detail {

template <class T>
concept StringLike = std::is_convertible_v<const T&, std::string_view>;

template <class T>
concept Streamable = requires(std::ostream& out, const T& value) {
  out << value;
};

template <class T>
concept Character = std::same_as<T, char>;

// Integers print as numbers, including the one-byte ones (std::uint8_t is a number here).
template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !Character<T>;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Writes `text` in double quotes, escaping quotes, backslashes and control characters.
void append_quoted(std::string& out, std::string_view text);
// Writes `value` in single quotes with the same escapes.
void append_quoted_character(std::string& out, char value);

template <Integer T>
void append_integer(std::string& out, T value) {
  char digits[24];  // a 64-bit integer has at most 20 digits and a sign
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}

template <Streamable T>
void append_streamed(std::string& out, const T& value) {
  std::ostringstream stream;
  stream << value;
  out += std::move(stream).str();
}

template <class T>
void append_display(std::string& out, const T& value) {
  if constexpr (std::same_as<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (Character<T>) {
    out += value;
  } else if constexpr (Integer<T>) {
    append_integer(out, value);
  } else if constexpr (StringLike<T>) {
    out += std::string_view(value);
  } else if constexpr (Streamable<T>) {
    append_streamed(out, value);
  } else {
    static_assert(Streamable<T>,
                  "display() renders integers, strings and types with operator<<; "
                  "use debug() for sequences and optionals");
  }
}

template <class T>
void append_debug(std::string& out, const T& value) {
  if constexpr (std::same_as<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (Character<T>) {
    append_quoted_character(out, value);
  } else if constexpr (Integer<T>) {
    append_integer(out, value);
  } else if constexpr (StringLike<T>) {
    append_quoted(out, std::string_view(value));
  } else if constexpr (IsOptional<T>::value) {
    if (value.has_value()) {
      append_debug(out, *value);
    } else {
      out += "None";
    }
  } else if constexpr (Streamable<T>) {
    // A type with its own printer chose its form; that wins over walking it as a sequence.
    append_streamed(out, value);
  } else if constexpr (std::ranges::input_range<const T>) {
    out += '[';
    bool first = true;
    for (const auto& element : value) {
      if (!first)
        out += ", ";
      first = false;
      append_debug(out, element);
    }
    out += ']';
  } else {
    static_assert(Streamable<T>,
                  "debug() renders integers, booleans, strings, optionals, sequences and "
                  "types with operator<<");
  }
}

}  // namespace ondrix_exchange::logging::detail
