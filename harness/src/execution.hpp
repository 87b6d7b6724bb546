// Running one check body on the calling thread: its output stream, its outcome and, for a
// measured benchmark, its timing.
#pragma once

#include <cstdint>
#include <string>

#include "check_harness/check.hpp"
#include "check_harness/options.hpp"
#include "report.hpp"

namespace check_harness::detail {

enum class Mode : std::uint8_t { Test, Measure };

struct Execution {
  Outcome outcome = Outcome::Passed;
  std::string output;       // what the check wrote, when captured
  std::string measurement;  // with Mode::Measure and a body that passed
};

// Runs `entry`'s body (once for Mode::Test, repeatedly for Mode::Measure) under a check
// context. Captured output is returned; direct output goes to `console` line by line.
// A CheckFailure or any other exception makes the outcome Failed; nothing escapes.
[[nodiscard]] Execution execute(const CheckEntry& entry, Mode mode, Capture capture,
                                ConsoleSink& console);

// Gives the calling thread the check's name, cut to the 15 bytes the platform allows.
void name_current_thread(std::string_view name);

}  // namespace check_harness::detail
