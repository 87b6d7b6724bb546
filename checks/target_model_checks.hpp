// Built-in checks of the target model: the d440 map, the send word and the scalar encoders.
//
// Each check compares encoders and lookups with reference words and range limits.
#pragma once

#include "check_harness/check.hpp"

namespace ondrix_exchange::tests {

CHECK_HARNESS_DECLARE(d440_mapping_is_a_permutation);
CHECK_HARNESS_DECLARE(encodes_supervisor_send_fields);
CHECK_HARNESS_DECLARE(scalar_instruction_encoders_preserve_operands_and_reject_overflow);

}  // namespace ondrix_exchange::tests
