/*
 * Builds the table of checks at compile time and hands it to the harness. Each row ties a printed
 * name to two addresses, the check function and its location object, both of which come from the
 * area headers included below. A compile-time pass over the finished table then proves its order,
 * so a misplaced or repeated name stops the build instead of reaching a run. At run time `main`
 * sets up logging first and then passes a view of the table to the harness. To add a check,
 * declare it in its area header and insert its row at the sorted position.
 */
#include "registry.hpp"

#include <array>
#include <cstddef>
#include <string_view>

#include "check_harness/runner.hpp"
#include "ondrix/exchange/log_consumers.hpp"

// One header per area declares that area's checks.
#include "diagnostic_checks.hpp"
#include "host_checks.hpp"
#include "paired_multicast_checks.hpp"
#include "planning_checks.hpp"
#include "schedule_checks.hpp"
#include "target_model_checks.hpp"
#include "timing_checks.hpp"

namespace ondrix_exchange::tests {
namespace {

using check_harness::CheckEntry;
using check_harness::CheckKind;

// The paste joins `_location` to the last token of the argument only, so a qualified name works:
// `diagnostic::tests::foo` yields `&diagnostic::tests::foo_location` beside
// `&diagnostic::tests::foo`. Both must be declared before the table, or the row does not compile.
// The path is a separate string that the compiler does not compare with the function, so a rename
// has to change both.
#define ONDRIX_TEST_ENTRY(path, function)                         \
  CheckEntry {                                                    \
    path, false, CheckKind::Test, &function##_location, &function \
  }

// Keep this table in ascending byte order of names; the build refuses it otherwise.
constexpr std::array kRegistry = {
    ONDRIX_TEST_ENTRY("diagnostic::tests::paired_control_decoder_preserves_the_pic_selector",
                      diagnostic::tests::paired_control_decoder_preserves_the_pic_selector),
    ONDRIX_TEST_ENTRY("diagnostic::tests::sdk_full_duplex_pair_decodes_absolute_send_restart",
                      diagnostic::tests::sdk_full_duplex_pair_decodes_absolute_send_restart),
    ONDRIX_TEST_ENTRY(
        "diagnostic::tests::sdk_receiver_row_decodes_two_word_controls_as_single_instructions",
        diagnostic::tests::sdk_receiver_row_decodes_two_word_controls_as_single_instructions),
    ONDRIX_TEST_ENTRY("tests::d440_mapping_is_a_permutation", d440_mapping_is_a_permutation),
    ONDRIX_TEST_ENTRY("tests::encoder_places_receive_then_send_on_one_event_timeline",
                      encoder_places_receive_then_send_on_one_event_timeline),
    ONDRIX_TEST_ENTRY("tests::encodes_supervisor_send_fields", encodes_supervisor_send_fields),
    ONDRIX_TEST_ENTRY("tests::event_horizon_tracks_transfer_size_and_route",
                      event_horizon_tracks_transfer_size_and_route),
    ONDRIX_TEST_ENTRY("tests::finalizes_point_receiver_for_direct_execution",
                      finalizes_point_receiver_for_direct_execution),
    ONDRIX_TEST_ENTRY("tests::groups_multi_packet_host_to_tile_as_one_stream_copy",
                      groups_multi_packet_host_to_tile_as_one_stream_copy),
    ONDRIX_TEST_ENTRY("tests::groups_multi_packet_tile_to_host_payloads",
                      groups_multi_packet_tile_to_host_payloads),
    ONDRIX_TEST_ENTRY("tests::host_command_read_encoder_preserves_recovered_packet_and_addresses",
                      host_command_read_encoder_preserves_recovered_packet_and_addresses),
    ONDRIX_TEST_ENTRY("tests::host_mux_uses_the_physical_tile_row_endpoint",
                      host_mux_uses_the_physical_tile_row_endpoint),
    ONDRIX_TEST_ENTRY("tests::host_packets_match_recovered_sdk_vectors",
                      host_packets_match_recovered_sdk_vectors),
    ONDRIX_TEST_ENTRY("tests::host_packets_validate_both_size_classes",
                      host_packets_validate_both_size_classes),
    ONDRIX_TEST_ENTRY("tests::host_to_tile_target_preserves_packet_and_request_addresses",
                      host_to_tile_target_preserves_packet_and_request_addresses),
    ONDRIX_TEST_ENTRY("tests::host_transfer_planner_covers_unaligned_and_large_ranges",
                      host_transfer_planner_covers_unaligned_and_large_ranges),
    ONDRIX_TEST_ENTRY("tests::host_xreq_combines_target_endpoint_bits",
                      host_xreq_combines_target_endpoint_bits),
    ONDRIX_TEST_ENTRY("tests::multicast_matches_cpp_oracle_vectors",
                      multicast_matches_cpp_oracle_vectors),
    ONDRIX_TEST_ENTRY("tests::normalizes_all_sender_address_fields",
                      normalizes_all_sender_address_fields),
    ONDRIX_TEST_ENTRY("tests::paired_multicast64_matches_near_reverse_and_far_sdk_rows",
                      paired_multicast64_matches_near_reverse_and_far_sdk_rows),
    ONDRIX_TEST_ENTRY("tests::paired_send_matches_sdk_full_duplex_oracle",
                      paired_send_matches_sdk_full_duplex_oracle),
    ONDRIX_TEST_ENTRY("tests::plan_offsets_extend_beyond_route_timing_fields",
                      plan_offsets_extend_beyond_route_timing_fields),
    ONDRIX_TEST_ENTRY("tests::point_to_point_matches_cpp_oracle_vectors",
                      point_to_point_matches_cpp_oracle_vectors),
    ONDRIX_TEST_ENTRY("tests::randomized_coincident_paired_controls_are_rejected",
                      randomized_coincident_paired_controls_are_rejected),
    ONDRIX_TEST_ENTRY("tests::randomized_internal_receives_leave_the_neutral_mux_selected",
                      randomized_internal_receives_leave_the_neutral_mux_selected),
    ONDRIX_TEST_ENTRY("tests::randomized_mixed_role_programs_fuse_receive_controls_into_sends",
                      randomized_mixed_role_programs_fuse_receive_controls_into_sends),
    ONDRIX_TEST_ENTRY("tests::randomized_paired_multicasts_preserve_route_relative_timing",
                      randomized_paired_multicasts_preserve_route_relative_timing),
    ONDRIX_TEST_ENTRY("tests::randomized_receiver_streams_schedule_source_and_pointer_cutovers",
                      randomized_receiver_streams_schedule_source_and_pointer_cutovers),
    ONDRIX_TEST_ENTRY("tests::randomized_tile_to_host_packets_observe_the_payload_interval",
                      randomized_tile_to_host_packets_observe_the_payload_interval),
    ONDRIX_TEST_ENTRY("tests::scalar_instruction_encoders_preserve_operands_and_reject_overflow",
                      scalar_instruction_encoders_preserve_operands_and_reject_overflow),
    ONDRIX_TEST_ENTRY(
        "tests::single_receiver_uses_the_directional_route_for_every_payload_instruction",
        single_receiver_uses_the_directional_route_for_every_payload_instruction),
    ONDRIX_TEST_ENTRY("tests::target_operations_match_sdk_logical_tile_100_oracle",
                      target_operations_match_sdk_logical_tile_100_oracle),
    ONDRIX_TEST_ENTRY("tests::tile_to_host_target_has_no_controller_xreq_or_sync_wrapper",
                      tile_to_host_target_has_no_controller_xreq_or_sync_wrapper),
    ONDRIX_TEST_ENTRY("tests::tile_to_host_target_preserves_packet_and_payload_addresses",
                      tile_to_host_target_preserves_packet_and_payload_addresses),
    ONDRIX_TEST_ENTRY("tests::validates_limits_and_patches_addresses",
                      validates_limits_and_patches_addresses),
};

#undef ONDRIX_TEST_ENTRY

// Compares neighbours only, which is enough because `<` is transitive: if each name is below the
// next, no two names anywhere in the table are equal or out of order. It is constexpr so that the
// static_assert below can run it on the table.
template <std::size_t N>
constexpr bool strictly_ascending(const std::array<CheckEntry, N>& entries) {
  // Starts at 1 because each step looks back at `i - 1`; a table of no or one entry skips the loop
  // and counts as ordered. The negated `<` also refuses equal names. For example,
  // `tests::encoder_places...` may stand before `tests::encodes_supervisor...` since they first
  // differ at `r` and `s`, and `r` is the lower byte.
  for (std::size_t i = 1; i < N; ++i) {
    if (!(entries[i - 1].name < entries[i].name))
      return false;
  }
  return true;
}
// Needs the whole table to be a constant expression, which holds because a row is made of literals
// and the addresses of functions and namespace-scope objects.
static_assert(strictly_ascending(kRegistry), "registry names must be unique and in byte order");

}  // namespace

// The span does not own the entries. It points into a namespace-scope constexpr array, which has
// static storage, so callers may keep it for as long as the process runs.
std::span<const CheckEntry> registry() {
  return kRegistry;
}

// An ordinary function inside this namespace, not the program's entry point, so a global `main`
// has to call it with its own arguments. The log consumer is installed before the harness starts
// so that events from the first check on can reach it, and its result is held in a named local
// because a discarded temporary would be destroyed at the end of that statement, before any check
// ran.
void main(int argc, char** argv) {
  // ONDRIX_LOG=ondrix_exchange=debug writes the library's events to standard error.
  const auto log_consumer = logging::install_stderr_consumer_from_environment("ONDRIX_LOG");
  check_harness::run_main(registry(), argc, argv);
}

}  // namespace ondrix_exchange::tests
