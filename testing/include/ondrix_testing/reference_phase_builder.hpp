// ReferencePhaseProgramBuilder: the straightforward transfer search and encodability check that
// the phase builder is measured and compared against.
//
// A copy of the builder and tile schedule as they stood before their searches were indexed and
// their encodability check made incremental: every search step scans every placed event and
// sender, and every encodability check re-emits each involved tile's whole program from a copy
// of its schedule. It is slow on purpose and kept only for the equality tests, the phase fuzz
// target and the benchmark, which require the library's builder to return exactly what this one
// returns, call by call. It is not part of the library.
//
// The call order and every result are those of PhaseProgramBuilder (phase_builder.hpp):
//   auto reference = ReferencePhaseProgramBuilder::create(1472);
//   auto offset = reference.earliest_transfer_offset(source, reserved, receivers, plan, words, 0);
//   reference.append_transfer_at(source, reserved, receivers, plan, *offset, words);
//   auto phase = std::move(reference).finish();
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "ondrix/exchange/error.hpp"
#include "ondrix/exchange/multicast.hpp"
#include "ondrix/exchange/phase_builder.hpp"
#include "ondrix/exchange/receive_event.hpp"
#include "ondrix/exchange/receive_window.hpp"
#include "ondrix/exchange/row_timing.hpp"
#include "ondrix/exchange/tile_schedule.hpp"
#include "ondrix/exchange/words.hpp"

namespace ondrix_exchange::reference {

// The timeline of one tile, with the linear searches.
class ReferenceTileSchedule {
 public:
  ReferenceTileSchedule() = default;

  [[nodiscard]] std::span<const ScheduledSenderRow> senders() const { return senders_; }
  [[nodiscard]] std::span<const ReceiveEvent> receive_events() const { return receive_events_; }
  [[nodiscard]] std::uint32_t event_cycles() const { return event_cycles_; }
  [[nodiscard]] const std::optional<ReceiveStream>& receive_stream() const {
    return receive_stream_;
  }

  [[nodiscard]] std::expected<std::uint32_t, ExchangeError> earliest_sender_offset(
      const Row& row, std::uint32_t requested) const;
  [[nodiscard]] std::expected<void, ExchangeError> append_sender_at(const Row& row,
                                                                    std::uint32_t schedule_offset);
  [[nodiscard]] std::expected<std::uint32_t, ExchangeError> earliest_receiver_offset(
      const Row& row, std::uint32_t received_words, std::uint32_t requested) const;
  [[nodiscard]] std::expected<ScheduledReceiverWindow, ExchangeError> append_receiver_at(
      const Row& row, std::uint32_t schedule_offset, std::uint32_t received_words);
  void extend_event_cycles(std::uint32_t horizon_cycles);
  // build_scheduled_program of the parts.
  [[nodiscard]] std::expected<std::vector<std::uint32_t>, ExchangeError> finish() const;

  // The same parts as a library schedule, for the validator and for comparisons.
  [[nodiscard]] TileProgramSchedule to_schedule() const;

 private:
  std::vector<ScheduledSenderRow> senders_;
  std::vector<ReceiveEvent> receive_events_;
  std::uint32_t event_cycles_ = 0;
  std::optional<ReceiveStream> receive_stream_;
};

// True when the library schedule holds exactly the reference schedule's parts.
[[nodiscard]] bool same_parts(const TileProgramSchedule& schedule,
                              const ReferenceTileSchedule& reference);

class ReferencePhaseProgramBuilder {
 public:
  [[nodiscard]] static ReferencePhaseProgramBuilder create(std::uint16_t tile_count);

  [[nodiscard]] std::span<const ReferenceTileSchedule> tile_states() const { return tile_states_; }

  [[nodiscard]] std::expected<std::uint32_t, ExchangeError> earliest_transfer_offset(
      std::uint16_t source, std::span<const std::uint16_t> reserved_tiles,
      std::span<const std::uint16_t> receivers, const MulticastPlan& plan, std::uint32_t words,
      std::uint32_t requested) const;
  [[nodiscard]] std::expected<std::uint32_t, ExchangeError> earliest_transfer_offset_impl(
      std::uint16_t source, std::span<const std::uint16_t> reserved_tiles,
      std::span<const std::uint16_t> receivers, const MulticastPlan& plan, std::uint32_t words,
      std::uint32_t requested, EncodingValidation validate_encoding) const;
  // earliest_transfer_offset, or nothing when it would retry more than `alignment_retries`
  // refused offsets: the fuzz target compares searches the reference finishes in its time.
  [[nodiscard]] std::optional<std::expected<std::uint32_t, ExchangeError>>
  earliest_transfer_offset_within(std::uint16_t source,
                                  std::span<const std::uint16_t> reserved_tiles,
                                  std::span<const std::uint16_t> receivers,
                                  const MulticastPlan& plan, std::uint32_t words,
                                  std::uint32_t requested, std::uint64_t alignment_retries) const;
  [[nodiscard]] std::expected<void, ExchangeError> transfer_is_encodable_at(
      std::uint16_t source, std::span<const std::uint16_t> receivers, const MulticastPlan& plan,
      std::uint32_t schedule_offset, std::uint32_t words) const;
  [[nodiscard]] std::expected<PhaseTransferTiming, ExchangeError> transfer_timing_at(
      std::uint16_t source, std::span<const std::uint16_t> receivers, const MulticastPlan& plan,
      std::uint32_t schedule_offset, std::uint32_t words) const;
  [[nodiscard]] std::expected<PhaseTransferTiming, ExchangeError> append_transfer_at(
      std::uint16_t source, std::span<const std::uint16_t> reserved_tiles,
      std::span<const std::uint16_t> receivers, const MulticastPlan& plan,
      std::uint32_t schedule_offset, std::uint32_t words);
  [[nodiscard]] std::expected<PhasePrograms, ExchangeError> finish() &&;

 private:
  [[nodiscard]] std::optional<std::expected<std::uint32_t, ExchangeError>> search(
      std::uint16_t source, std::span<const std::uint16_t> reserved_tiles,
      std::span<const std::uint16_t> receivers, const MulticastPlan& plan, std::uint32_t words,
      std::uint32_t requested, EncodingValidation validate_encoding,
      std::optional<std::uint64_t> alignment_retries) const;
  [[nodiscard]] bool alignment_refusal_is_permanent(std::uint16_t source,
                                                    std::span<const std::uint16_t> receivers,
                                                    std::uint32_t offset) const;

  // Whether a payload [start, end) on `tile` meets an interval for which a transfer reserved
  // the tile's lane.
  [[nodiscard]] bool meets_lane_reservation(std::uint16_t tile, std::uint32_t start,
                                            std::uint32_t end) const;

  explicit ReferencePhaseProgramBuilder(std::vector<ReferenceTileSchedule> tile_states)
      : tile_states_(std::move(tile_states)), lane_reservations_(tile_states_.size()) {}

  std::vector<ReferenceTileSchedule> tile_states_;
  // Per tile, the payload intervals [start, end) for which transfers reserved its lane.
  std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> lane_reservations_;
};

// True when every tile of the library builder holds the reference builder's parts.
[[nodiscard]] bool same_tile_states(const PhaseProgramBuilder& builder,
                                    const ReferencePhaseProgramBuilder& reference);

}  // namespace ondrix_exchange::reference
