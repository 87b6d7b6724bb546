// Scalar instruction encoders: the ordinary tile instructions the host programs need.
//
// Registers m0..m15 go into 4-bit fields. The checked `encode_` forms fail with a fixed
// Schedule text instead of truncating a field; the raw forms never check.
#pragma once

#include <cstdint>
#include <expected>

#include "ondrix/exchange/error.hpp"

namespace ondrix_exchange {

[[nodiscard]] std::expected<std::uint32_t, ExchangeError> encode_setzi_m(std::uint8_t reg,
                                                                         std::uint32_t immediate);
[[nodiscard]] std::expected<std::uint32_t, ExchangeError> encode_put_special_m(std::uint8_t special,
                                                                               std::uint8_t reg);
[[nodiscard]] std::expected<std::uint32_t, ExchangeError> encode_br_m(std::uint8_t reg);
[[nodiscard]] std::expected<std::uint32_t, ExchangeError> encode_call_m_immediate(
    std::uint8_t return_register, std::uint32_t target_address);
[[nodiscard]] std::expected<std::uint32_t, ExchangeError> encode_brz_m_immediate(
    std::uint8_t reg, std::uint32_t target_address);
[[nodiscard]] std::expected<std::uint32_t, ExchangeError> encode_ld32_m_immediate(
    std::uint8_t destination, std::uint8_t base, std::uint8_t delta, std::uint16_t word_offset);
[[nodiscard]] std::expected<std::uint32_t, ExchangeError> encode_st32_m_immediate(
    std::uint8_t source, std::uint8_t base, std::uint8_t delta, std::uint16_t word_offset);
[[nodiscard]] std::expected<std::uint32_t, ExchangeError> encode_add_m_immediate(
    std::uint8_t destination, std::uint8_t source, std::int32_t immediate);
[[nodiscard]] std::expected<std::uint32_t, ExchangeError> encode_and_m_immediate(
    std::uint8_t destination, std::uint8_t source, std::uint16_t immediate);
[[nodiscard]] std::expected<std::uint32_t, ExchangeError> encode_shl_m_immediate(
    std::uint8_t destination, std::uint8_t source, std::uint16_t immediate);

// Raw forms: operands are masked to their fields, never checked.
[[nodiscard]] std::uint32_t setzi_m(std::uint32_t reg, std::uint32_t immediate);
[[nodiscard]] std::uint32_t br_m(std::uint32_t reg);
// put-special from m8 into the special register named by `reg`.
[[nodiscard]] std::uint32_t put_special_from_m8(std::uint32_t reg);

}  // namespace ondrix_exchange
