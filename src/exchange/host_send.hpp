// Private helpers of the host program builders: the send word and the register loads they share.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <vector>

#include "ondrix/exchange/error.hpp"
#include "ondrix/exchange/host_program.hpp"
#include "ondrix/exchange/scalar.hpp"
#include "ondrix/exchange/words.hpp"

namespace ondrix_exchange::detail {

// Host programs move their immediates through m8.
inline constexpr std::uint32_t HOST_PROGRAM_REGISTER = 8;
inline constexpr std::uint32_t INCOMING_MUX_SPECIAL_REGISTER = 160;
inline constexpr std::uint32_t HOST_SEND_WORD_BYTES = 4;

// Packet areas hold two-word headers and bitmaps, so they start on 8 bytes.
[[nodiscard]] constexpr bool is_packet_area(std::uint32_t packet_address) {
  return packet_address % HOST_PACKET_AREA_ALIGNMENT == 0;
}

// A send of `words` (1..=64) words from `byte_address` with the host send control. The address
// is taken wide so that a sum past 32 bits is refused like any other out-of-range base.
[[nodiscard]] inline std::expected<std::uint32_t, ExchangeError> encode_host_send(
    std::uint32_t words, std::uint64_t byte_address) {
  const std::uint64_t word_address = byte_address / HOST_SEND_WORD_BYTES;
  if (words == 0 || word_address > std::numeric_limits<std::uint32_t>::max())
    return schedule_error("send instruction operand");
  return encode_send(words - 1, HOST_SEND_CONTROL, static_cast<std::uint32_t>(word_address));
}

// m8 = `value`, then m8 into special register `special`: two words.
inline void append_special_load(std::vector<std::uint32_t>& instructions, std::uint32_t special,
                                std::uint32_t value) {
  instructions.push_back(setzi_m(HOST_PROGRAM_REGISTER, value));
  instructions.push_back(put_special_from_m8(special));
}

}  // namespace ondrix_exchange::detail
