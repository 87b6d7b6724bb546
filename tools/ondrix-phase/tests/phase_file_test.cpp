// The phase-file reader called directly: which fault is reported when a file holds several, the
// transfers it converts while parsing, and the byte-address text.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "phase_file.hpp"

namespace ondrix_phase {
namespace {

const std::string GOOD =
    R"({"source": 0, "receivers": [1], "words": 8, "send_address": "0x20000", "receive_address": "0x50000"})";
const std::string TYPO = R"({"sorce": 0})";

// A file's faults are reported in one order whatever their place in the text: a syntax error or
// a repeated key anywhere first, then the top level's own faults, then the transfers' in order.
TEST(phase_file, reports_the_first_fault_in_a_fixed_order) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"syntax error after a refused transfer",
       R"({"card": "d440", "transfers": [)" + TYPO + R"(, {"source": }]})",
       "f.json:1:57: syntax error while parsing value - unexpected '}'; expected '[', '{', or a "
       "literal"},
      {"repeated key after a refused transfer",
       R"({"card": "d440", "transfers": [)" + TYPO + R"(, {"a": 1, "a": 2}]})",
       "f.json: transfers[1]: key \"a\" appears twice"},
      {"repeated key after taken transfers counts them",
       R"({"card": "d440", "transfers": [)" + GOOD + ", " + GOOD + ", " + GOOD +
           R"(, {"reserved": [{"x": 1, "x": 2}]}]})",
       "f.json: transfers[3].reserved[0]: key \"x\" appears twice"},
      {"repeated top-level key after the transfers",
       R"({"card": "d440", "transfers": [)" + TYPO + R"(], "card": "d440"})",
       "f.json: top level: key \"card\" appears twice"},
      {"card after the transfers", R"({"transfers": [)" + TYPO + R"(], "card": "d450"})",
       "f.json: card: \"d450\" is not a known card (the tool knows \"d440\")"},
      {"description after the transfers",
       R"({"transfers": [)" + TYPO + R"(], "card": "d440", "description": 3})",
       "f.json: description: expected text, found the number 3"},
      {"unknown top-level key after the transfers",
       R"({"transfers": [)" + TYPO + R"(], "card": "d440", "zzz": 1})",
       "f.json: top level: unknown key \"zzz\" (known keys: card, description, transfers)"},
      {"first of two refused transfers",
       R"({"card": "d440", "transfers": [)" + GOOD + ", 7, " + TYPO + "]}",
       "f.json: transfers[1]: expected a transfer (an object with \"source\", \"receivers\", "
       "\"words\", \"send_address\" and \"receive_address\"), found the number 7"},
      {"transfers given as an object", R"({"card": "d440", "transfers": {"a": [)" + TYPO + "]}}",
       "f.json: transfers: expected a list of transfers, found an object"},
      {"top level a list of phases", R"([{"card": "d440", "transfers": [)" + GOOD + "]}]",
       "f.json: top level: expected an object with \"card\" and \"transfers\", found a list"},
  };
  for (const Case& c : cases) {
    const auto read = parse_phase_file(c.text, "f.json");
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().message, c.message) << c.name;
  }
}

TEST(phase_file, converts_every_transfer_in_file_order) {
  const std::string text =
      R"({"transfers": [)" + GOOD +
      R"(, {"source": 7, "receivers": [5, 6], "words": 4, "paired": false, "send_address": 16,
            "receive_address": ["0x40", 128], "reserved": [9]}], "card": "d440", "description": "x"})";
  const auto read = parse_phase_file(text, "f.json");
  ASSERT_TRUE(read) << read.error().message;
  const PhaseDescription expected{.card = "d440",
                                  .description = "x",
                                  .transfers = {{.source = 0,
                                                 .receivers = {1},
                                                 .words = 8,
                                                 .send_byte_address = 0x20000,
                                                 .receive_byte_addresses = {0x50000},
                                                 .reserved = {}},
                                                {.source = 7,
                                                 .receivers = {5, 6},
                                                 .words = 4,
                                                 .send_byte_address = 16,
                                                 .receive_byte_addresses = {0x40, 128},
                                                 .reserved = {9}}}};
  EXPECT_EQ(*read, expected);
}

TEST(phase_file, formats_byte_addresses_in_lower_case_hexadecimal) {
  const std::pair<std::uint32_t, const char*> cases[] = {
      {0, "0x0"}, {0x1f, "0x1f"}, {0x20002, "0x20002"}, {0xffffffff, "0xffffffff"}};
  for (const auto& [address, text] : cases)
    EXPECT_EQ(format_byte_address(address), text);
}

}  // namespace
}  // namespace ondrix_phase
