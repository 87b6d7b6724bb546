// Built-in checks of the diagnostics: the exchange instruction decoder on reference words.
//
// Each check decodes reference rows and pairs and compares the operations, their word offsets,
// addresses and cycles with the values those words encode.
#pragma once

#include "check_harness/check.hpp"

namespace ondrix_exchange::diagnostic::tests {

CHECK_HARNESS_DECLARE(paired_control_decoder_preserves_the_pic_selector);
CHECK_HARNESS_DECLARE(sdk_full_duplex_pair_decodes_absolute_send_restart);
CHECK_HARNESS_DECLARE(sdk_receiver_row_decodes_two_word_controls_as_single_instructions);

}  // namespace ondrix_exchange::diagnostic::tests
