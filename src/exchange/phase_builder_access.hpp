// PhaseProgramBuilderAccess: the phase builder's entry points for its tests and fuzz targets.
//
// Private to the exchange library's build: reached through the ondrix_exchange_internal target,
// never installed. The equality tests and the phase fuzz target compare the search's first fixed
// point (the search without its emission step) with the reference builder's.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "ondrix/exchange/error.hpp"
#include "ondrix/exchange/multicast.hpp"
#include "ondrix/exchange/phase_builder.hpp"

namespace ondrix_exchange::detail {

class PhaseProgramBuilderAccess {
 public:
  // The search of earliest_transfer_offset; with EncodingValidation::Skip it returns the first
  // fixed point, without emitting the involved programs there.
  [[nodiscard]] static std::expected<std::uint32_t, ExchangeError> earliest_transfer_offset_impl(
      const PhaseProgramBuilder& builder, std::uint16_t source,
      std::span<const std::uint16_t> reserved_tiles, std::span<const std::uint16_t> receivers,
      const MulticastPlan& plan, std::uint32_t words, std::uint32_t requested,
      EncodingValidation validate_encoding) {
    return builder.search_transfer_offset(source, reserved_tiles, receivers, plan, words, requested,
                                          validate_encoding, nullptr);
  }
};

}  // namespace ondrix_exchange::detail
