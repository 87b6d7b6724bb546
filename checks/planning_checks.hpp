// Built-in checks of transfer planning: point-to-point and multicast rows, offsets and patching.
//
// Each check compares planned rows with reference words, or checks a property of rows planned
// for seeded random transfers.
#pragma once

#include "check_harness/check.hpp"

namespace ondrix_exchange::tests {

CHECK_HARNESS_DECLARE(event_horizon_tracks_transfer_size_and_route);
CHECK_HARNESS_DECLARE(finalizes_point_receiver_for_direct_execution);
CHECK_HARNESS_DECLARE(multicast_matches_cpp_oracle_vectors);
CHECK_HARNESS_DECLARE(normalizes_all_sender_address_fields);
CHECK_HARNESS_DECLARE(plan_offsets_extend_beyond_route_timing_fields);
CHECK_HARNESS_DECLARE(point_to_point_matches_cpp_oracle_vectors);
CHECK_HARNESS_DECLARE(single_receiver_uses_the_directional_route_for_every_payload_instruction);
CHECK_HARNESS_DECLARE(validates_limits_and_patches_addresses);

}  // namespace ondrix_exchange::tests
