// Built-in checks of host transfers: packet headers, transfer plans, target and request programs.
//
// Each check compares headers, plans and programs with reference words, or checks a property of
// the programs built for seeded random transfers.
#pragma once

#include "check_harness/check.hpp"

namespace ondrix_exchange::tests {

CHECK_HARNESS_DECLARE(groups_multi_packet_host_to_tile_as_one_stream_copy);
CHECK_HARNESS_DECLARE(groups_multi_packet_tile_to_host_payloads);
CHECK_HARNESS_DECLARE(host_command_read_encoder_preserves_recovered_packet_and_addresses);
CHECK_HARNESS_DECLARE(host_mux_uses_the_physical_tile_row_endpoint);
CHECK_HARNESS_DECLARE(host_packets_match_recovered_sdk_vectors);
CHECK_HARNESS_DECLARE(host_packets_validate_both_size_classes);
CHECK_HARNESS_DECLARE(host_to_tile_target_preserves_packet_and_request_addresses);
CHECK_HARNESS_DECLARE(host_transfer_planner_covers_unaligned_and_large_ranges);
CHECK_HARNESS_DECLARE(host_xreq_combines_target_endpoint_bits);
CHECK_HARNESS_DECLARE(randomized_tile_to_host_packets_observe_the_payload_interval);
CHECK_HARNESS_DECLARE(target_operations_match_sdk_logical_tile_100_oracle);
CHECK_HARNESS_DECLARE(tile_to_host_target_has_no_controller_xreq_or_sync_wrapper);
CHECK_HARNESS_DECLARE(tile_to_host_target_preserves_packet_and_payload_addresses);

}  // namespace ondrix_exchange::tests
