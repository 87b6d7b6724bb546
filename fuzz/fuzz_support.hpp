// Shared pieces of the fuzz targets: an invariant check that stops the run, and a reader that
// turns the fuzzer's bytes into the numbers and words an entry point takes.
//
// A violated invariant prints where it failed and what it saw, then traps, so libFuzzer keeps the
// input as a crash artifact:
//
//   FUZZ_CHECK(after == before + cycles) << "offset " << cycles << " row " << hex_words(row);
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <ios>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "ondrix/exchange/error.hpp"

namespace ondrix_fuzz {

// Collects the context of a violated invariant and traps when the statement ends.
class Violation {
 public:
  Violation(const char* condition, const char* file, int line) {
    stream_ << file << ':' << line << ": invariant violated: " << condition << "\n  ";
  }
  Violation(const Violation&) = delete;
  Violation& operator=(const Violation&) = delete;
  ~Violation() {
    const std::string text = stream_.str();
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    __builtin_trap();
  }

  template <class T>
  Violation& operator<<(const T& value) {
    stream_ << value;
    return *this;
  }

 private:
  std::ostringstream stream_;
};

// Words as "[0x41800003, 0x43a00000]".
inline std::string hex_words(std::span<const std::uint32_t> words) {
  std::ostringstream out;
  out << '[' << std::hex;
  for (std::size_t i = 0; i < words.size(); ++i)
    out << (i == 0 ? "0x" : ", 0x") << words[i];
  out << ']';
  return out.str();
}

// "Ok" or "Err(<error>)": enough to tell the two sides of a result apart in a report.
template <class T>
std::string outcome(const std::expected<T, ondrix_exchange::ExchangeError>& result) {
  if (result)
    return "Ok";
  std::ostringstream out;
  out << "Err(" << result.error() << ')';
  return out.str();
}

// Reads little-endian numbers from the front of the input; an exhausted input reads as zeros,
// so every byte string is a valid input.
class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  [[nodiscard]] bool empty() const { return position_ >= size_; }
  [[nodiscard]] std::size_t remaining() const { return empty() ? 0 : size_ - position_; }

  std::uint8_t u8() {
    if (empty())
      return 0;
    return data_[position_++];
  }
  std::uint16_t u16() {
    const std::uint16_t low = u8();
    return static_cast<std::uint16_t>(low | (std::uint16_t{u8()} << 8));
  }
  std::uint32_t u32() {
    const std::uint32_t low = u16();
    return low | (std::uint32_t{u16()} << 16);
  }
  bool flag() { return (u8() & 1) != 0; }

  // A value in [0, bound) for bound > 0, from one byte (bound <= 256) or two.
  std::uint32_t below(std::uint32_t bound) {
    if (bound <= 256)
      return u8() % bound;
    return u16() % bound;
  }

  // Every whole little-endian word left, at most `limit` of them.
  std::vector<std::uint32_t> words(std::size_t limit) {
    std::vector<std::uint32_t> result;
    while (remaining() >= 4 && result.size() < limit)
      result.push_back(u32());
    return result;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t position_ = 0;
};

}  // namespace ondrix_fuzz

// Stops the run with the condition, its place and whatever the caller streams after it.
#define FUZZ_CHECK(condition) \
  if (condition) {            \
  } else                      \
    ::ondrix_fuzz::Violation(#condition, __FILE__, __LINE__)
