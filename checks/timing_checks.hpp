// Built-in checks of row timing and receive-control encoding.
//
// One randomized property over multicast receiver rows and one reference SENDPICP pair.
#pragma once

#include "check_harness/check.hpp"

namespace ondrix_exchange::tests {

CHECK_HARNESS_DECLARE(paired_send_matches_sdk_full_duplex_oracle);
CHECK_HARNESS_DECLARE(randomized_internal_receives_leave_the_neutral_mux_selected);

}  // namespace ondrix_exchange::tests
