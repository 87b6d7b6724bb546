/*
 * Runs the d440 tile map and the instruction encoders on fixed inputs and compares what they
 * return with literal words and error texts. The encoder checks build tables whose entries already
 * hold the result of the call, then hand them to check_words or check_rejections. Both helpers
 * compare whole expected values, so an error where a word is due is reported as a mismatch, just
 * like a wrong word. The map check walks the logical tiles instead and records which physical ones
 * it has met. The checks share no mutable state and can run in any order.
 */
#include "target_model_checks.hpp"

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <source_location>
#include <string_view>
#include <vector>

#include "ondrix/exchange/error.hpp"
#include "ondrix/exchange/scalar.hpp"
#include "ondrix/exchange/topology.hpp"
#include "ondrix/exchange/words.hpp"

namespace ondrix_exchange::tests {
namespace {

using Encoded = std::expected<std::uint32_t, ExchangeError>;

// An encoder call and the word it must produce.
struct EncodedWord {
  // Only a label for the report. It is not evaluated, so it has to be edited together with the
  // call beside it.
  std::string_view call;
  // Computed while the table is being built, before the helper's loop starts. A failed encode is
  // stored here as an error value and is judged later.
  Encoded actual;
  std::uint32_t expected;
};

// An encoder call that must fail with a fixed Schedule text.
struct RejectedOperand {
  std::string_view call;
  Encoded actual;
  // Goes into the expected error that the result is compared with, so the wording an encoder uses
  // has to match this text.
  std::string_view message;
};

// The default argument is evaluated at the call site, so a mismatch is reported at the check that
// owns the table and not inside this loop.
void check_words(std::initializer_list<EncodedWord> cases,
                 std::source_location where = std::source_location::current()) {
  for (const EncodedWord& entry : cases) {
    // The reference word is wrapped in Encoded so that both sides have the same type. The stored
    // result is never unwrapped, which keeps a failed encode from being read as a word.
    check_harness::check_equal(entry.actual, Encoded(entry.expected), entry.call, "expected word",
                               where);
  }
}

void check_rejections(std::initializer_list<RejectedOperand> cases,
                      std::source_location where = std::source_location::current()) {
  for (const RejectedOperand& entry : cases) {
    // An encoder that accepts the operands also fails here, because a word never equals an error.
    check_harness::check_equal(entry.actual, Encoded(schedule_error(entry.message)), entry.call,
                               "expected error", where);
  }
}

}  // namespace

// Proves the permutation by counting: 1472 logical tiles that map to 1472 different numbers, all
// below 1472, must hit every physical tile exactly once.
CHECK_HARNESS_LOCATION(d440_mapping_is_a_permutation);
void d440_mapping_is_a_permutation() {
  constexpr std::uint32_t D440_TILES = 1472;
  const Topology topology = Topology::d440();
  CHECK_EQ(topology.tile_count(), D440_TILES);

  std::vector<bool> seen(D440_TILES, false);
  for (std::uint32_t logical = 0; logical < topology.tile_count(); ++logical) {
    // The cast loses nothing, since the largest logical index, 1471, fits in 16 bits.
    const std::uint16_t physical = CHECK_OK(topology.physical(static_cast<std::uint16_t>(logical)));
    // Comes before the lookup in seen, which has D440_TILES entries; a larger number would index
    // past its end.
    CHECK(physical < D440_TILES);
    CHECK(!seen[physical]);
    seen[physical] = true;
  }
  // Pins one real entry of the map. The loop above would accept any permutation, even one that
  // maps each tile to itself.
  CHECK_EQ(CHECK_OK(topology.physical(46)), std::uint16_t{1409});
}

CHECK_HARNESS_LOCATION(encodes_supervisor_send_fields);
void encodes_supervisor_send_fields() {
  // The count sits from bit 21 up, the address from bit 3 and the control in bits 2..0. For
  // encode_send(1, 3, 82041) the address is 0x14079, which shifted by 3 gives 0xa03c8; adding 1 <<
  // 21 and control 3 to 0x78000000 gives 0x782a03cb.
  check_words({
      {"encode_send(1, 3, 82041)", encode_send(1, 3, 82041), 0x782a03cb},
      {"encode_send(1, 3, 82043)", encode_send(1, 3, 82043), 0x782a03db},
      {"encode_send(63, 2, 0)", encode_send(63, 2, 0), 0x7fe00002},
      // Each field alone at its maximum lands in its own bits only.
      {"encode_send(63, 0, 0)", encode_send(63, 0, 0), 0x7fe00000},
      {"encode_send(0, 7, 0)", encode_send(0, 7, 0), 0x78000007},
      {"encode_send(0, 0, 0x3ffff)", encode_send(0, 0, 0x3ffff), 0x781ffff8},
      {"encode_send(0, 0, 0)", encode_send(0, 0, 0), SEND_OPCODE},
  });
  // The count field holds one less than the cycles the instruction takes, so its maximum of 63
  // stands for 64.
  CHECK_EQ(instruction_advance(CHECK_OK(encode_send(63, 2, 0))), 64u);
  CHECK(is_payload_send(CHECK_OK(encode_send(1, 3, 82041))));

  // Each entry puts one operand a single step past its field: 64 after 63, 8 after 7 and 0x40000
  // after 0x3ffff. The other operands stay in range, so they cannot cause the error.
  check_rejections({
      {"encode_send(64, 3, 0)", encode_send(64, 3, 0), "send instruction operand"},
      {"encode_send(1, 8, 0)", encode_send(1, 8, 0), "send instruction operand"},
      {"encode_send(1, 3, 0x40000)", encode_send(1, 3, 0x40000), "send instruction operand"},
  });
}

CHECK_HARNESS_LOCATION(scalar_instruction_encoders_preserve_operands_and_reject_overflow);
void scalar_instruction_encoders_preserve_operands_and_reject_overflow() {
  // Operand order differs from bit order: ld32, st32, add, and, and shl put their first operand in
  // bits 19..16 and the second in bits 23..20, so ld32 (8, 11, 15, 1) reads b, 8, f, 001 after its
  // opcode byte. Call and brz store the byte address divided by 4: 0x4c100 becomes 0x13040. Add
  // keeps a 16-bit two's complement immediate, so -32 becomes 0xffe0.
  check_words({
      {"encode_setzi_m(15, 0xfffff)", encode_setzi_m(15, 0xfffff), 0x19ffffff},
      {"encode_setzi_m(3, 0)", encode_setzi_m(3, 0), 0x19300000},
      {"encode_put_special_m(166, 8)", encode_put_special_m(166, 8), 0x438080a6},
      {"encode_put_special_m(255, 15)", encode_put_special_m(255, 15), 0x43f080ff},
      {"encode_br_m(10)", encode_br_m(10), RETURN_INSTRUCTION},
      {"encode_call_m_immediate(10, 0x4c100)", encode_call_m_immediate(10, 0x4c100), 0x18a13040},
      {"encode_call_m_immediate(0, 0x1ffffc)", encode_call_m_immediate(0, 0x1ffffc), 0x1807ffff},
      {"encode_brz_m_immediate(0, 0x4c100)", encode_brz_m_immediate(0, 0x4c100), 0x13013040},
      {"encode_ld32_m_immediate(8, 11, 15, 1)", encode_ld32_m_immediate(8, 11, 15, 1), 0x01b8f001},
      {"encode_ld32_m_immediate(0, 0, 0, 4095)", encode_ld32_m_immediate(0, 0, 0, 4095),
       0x01000fff},
      {"encode_st32_m_immediate(2, 11, 15, 0)", encode_st32_m_immediate(2, 11, 15, 0), 0x4fb2f000},
      {"encode_add_m_immediate(11, 11, -32)", encode_add_m_immediate(11, 11, -32), 0x22bbffe0},
      {"encode_add_m_immediate(0, 0, -32768)", encode_add_m_immediate(0, 0, -32768), 0x22008000},
      {"encode_add_m_immediate(0, 0, 32767)", encode_add_m_immediate(0, 0, 32767), 0x22007fff},
      {"encode_and_m_immediate(0, 8, 1)", encode_and_m_immediate(0, 8, 1), 0x42800001},
      {"encode_and_m_immediate(15, 0, 4095)", encode_and_m_immediate(15, 0, 4095), 0x420f0fff},
      {"encode_shl_m_immediate(10, 7, 2)", encode_shl_m_immediate(10, 7, 2), 0x427aa002},
  });
  // The forms without operand errors must yield the same words as the checked encoders;
  // put_special_from_m8 has register 8 built in.
  CHECK_EQ(put_special_from_m8(166), CHECK_OK(encode_put_special_m(166, 8)));
  CHECK_EQ(setzi_m(15, 0xfffff), CHECK_OK(encode_setzi_m(15, 0xfffff)));
  CHECK_EQ(br_m(10), CHECK_OK(encode_br_m(10)));

  // Registers end at 15. Call and brz targets must be multiples of 4 below 0x200000, which is why
  // 2 fails as well. Add has separate texts for immediate and registers, and the entry with 16, 16
  // and 32768 fixes their order: the immediate is tested first.
  check_rejections({
      {"encode_setzi_m(16, 0)", encode_setzi_m(16, 0), "setzi operand"},
      {"encode_setzi_m(0, 1 << 20)", encode_setzi_m(0, 1u << 20), "setzi operand"},
      {"encode_put_special_m(0, 16)", encode_put_special_m(0, 16), "put source register"},
      {"encode_br_m(16)", encode_br_m(16), "branch register"},
      {"encode_call_m_immediate(16, 0)", encode_call_m_immediate(16, 0), "call operand"},
      {"encode_call_m_immediate(0, 2)", encode_call_m_immediate(0, 2), "call operand"},
      {"encode_call_m_immediate(0, 0x200000)", encode_call_m_immediate(0, 0x200000),
       "call operand"},
      {"encode_brz_m_immediate(16, 0)", encode_brz_m_immediate(16, 0), "brz operand"},
      {"encode_brz_m_immediate(0, 2)", encode_brz_m_immediate(0, 2), "brz operand"},
      {"encode_brz_m_immediate(0, 0x200000)", encode_brz_m_immediate(0, 0x200000), "brz operand"},
      {"encode_ld32_m_immediate(16, 0, 0, 0)", encode_ld32_m_immediate(16, 0, 0, 0),
       "ld32 operand"},
      {"encode_ld32_m_immediate(0, 16, 0, 0)", encode_ld32_m_immediate(0, 16, 0, 0),
       "ld32 operand"},
      {"encode_ld32_m_immediate(0, 0, 16, 0)", encode_ld32_m_immediate(0, 0, 16, 0),
       "ld32 operand"},
      {"encode_ld32_m_immediate(0, 0, 0, 4096)", encode_ld32_m_immediate(0, 0, 0, 4096),
       "ld32 operand"},
      {"encode_st32_m_immediate(16, 0, 0, 0)", encode_st32_m_immediate(16, 0, 0, 0),
       "st32 operand"},
      {"encode_st32_m_immediate(0, 16, 0, 0)", encode_st32_m_immediate(0, 16, 0, 0),
       "st32 operand"},
      {"encode_st32_m_immediate(0, 0, 16, 0)", encode_st32_m_immediate(0, 0, 16, 0),
       "st32 operand"},
      {"encode_st32_m_immediate(0, 0, 0, 4096)", encode_st32_m_immediate(0, 0, 0, 4096),
       "st32 operand"},
      {"encode_add_m_immediate(0, 0, 32768)", encode_add_m_immediate(0, 0, 32768),
       "add immediate operand"},
      {"encode_add_m_immediate(0, 0, -32769)", encode_add_m_immediate(0, 0, -32769),
       "add immediate operand"},
      {"encode_add_m_immediate(16, 16, 32768)", encode_add_m_immediate(16, 16, 32768),
       "add immediate operand"},
      {"encode_add_m_immediate(16, 0, 0)", encode_add_m_immediate(16, 0, 0),
       "add register operand"},
      {"encode_add_m_immediate(0, 16, 0)", encode_add_m_immediate(0, 16, 0),
       "add register operand"},
      {"encode_and_m_immediate(16, 0, 0)", encode_and_m_immediate(16, 0, 0), "and operand"},
      {"encode_and_m_immediate(0, 16, 0)", encode_and_m_immediate(0, 16, 0), "and operand"},
      {"encode_and_m_immediate(0, 0, 4096)", encode_and_m_immediate(0, 0, 4096), "and operand"},
      {"encode_shl_m_immediate(16, 0, 0)", encode_shl_m_immediate(16, 0, 0), "shift-left operand"},
      {"encode_shl_m_immediate(0, 16, 0)", encode_shl_m_immediate(0, 16, 0), "shift-left operand"},
      {"encode_shl_m_immediate(0, 0, 1 << 12)", encode_shl_m_immediate(0, 0, 1u << 12),
       "shift-left operand"},
  });
}

}  // namespace ondrix_exchange::tests
