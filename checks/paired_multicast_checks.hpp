// Built-in checks of the paired 64-bit multicast planner.
#pragma once

#include "check_harness/check.hpp"

namespace ondrix_exchange::tests {

CHECK_HARNESS_DECLARE(paired_multicast64_matches_near_reverse_and_far_sdk_rows);
CHECK_HARNESS_DECLARE(randomized_paired_multicasts_preserve_route_relative_timing);
CHECK_HARNESS_DECLARE(randomized_coincident_paired_controls_are_rejected);

}  // namespace ondrix_exchange::tests
