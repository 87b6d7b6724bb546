// The registry of built-in checks and the entry that hands it to the check harness.
#pragma once

#include <span>

#include "check_harness/check.hpp"

namespace ondrix_exchange::tests {

// Every built-in check, in ascending byte order of names (the order the harness starts them).
[[nodiscard]] std::span<const check_harness::CheckEntry> registry();

// Runs the registry behind the harness's command line; ends the process with status 101 when
// a selected check fails or the command line is invalid.
void main(int argc, char** argv);

}  // namespace ondrix_exchange::tests
