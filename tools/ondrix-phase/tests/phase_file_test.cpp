// The phase-file reader called directly: which fault is reported when a file holds several, the
// transfers it converts while parsing, and the byte-address text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "phase_file.hpp"

namespace ondrix_phase {
namespace {

// A transfer the reader accepts. The cases put it ahead of a fault to show that the reported index
// counts accepted transfers too.
const std::string GOOD =
    R"({"source": 0, "receivers": [1], "words": 8, "send_address": "0x20000", "receive_address": "0x50000"})";
// A transfer refused for its keys. Wherever a case below holds it, the expected message names
// another fault, so the case fails if the reader reports this one too early.
const std::string TYPO = R"({"sorce": 0})";

// A file's faults are reported in one order whatever their place in the text: a syntax error or
// a repeated key anywhere first, then the top level's own faults, then the transfers' in order.
TEST(phase_file, reports_the_first_fault_in_a_fixed_order) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  // The column in the first message can be counted out: the text up to the opening bracket of the
  // list takes 31 characters, the refused transfer 12 more, and the 14 characters after it end in
  // the stray brace, at 31 + 12 + 14 = 57.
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
      {"repeated unknown key in a transfer",
       R"({"card": "d440", "transfers": [{"source": 0, "sorce": 1, "sorce": 2}]})",
       "f.json: transfers[0]: key \"sorce\" appears twice"},
      {"repeated key in an object inside a list",
       R"({"card": "d440", "transfers": [{"source": 0}, {"source": 0, "receivers": [1, [2], {"a": 1, "a": 2}]}]})",
       "f.json: transfers[1].receivers[2]: key \"a\" appears twice"},
      {"repeated key after a list inside a list",
       R"({"card": "d440", "transfers": [{"source": 0, "receivers": [1, [2]], "words": 8, "words": 9}]})",
       "f.json: transfers[0]: key \"words\" appears twice"},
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
    // A text accepted by mistake ends the whole test, since there is no error to compare; a wrong
    // message fails its own case and the loop goes on.
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().message, c.message) << c.name;
  }
}

// The transfers stand before the card in this text, so the reader meets them before it knows which
// card the file is for.
TEST(phase_file, converts_every_transfer_in_file_order) {
  const std::string text =
      R"({"transfers": [)" + GOOD +
      R"(, {"source": 7, "receivers": [5, 6], "words": 4, "paired": false, "send_address": 16,
            "receive_address": ["0x40", 128], "reserved": [9]}], "card": "d440", "description": "x"})";
  const auto read = parse_phase_file(text, "f.json");
  ASSERT_TRUE(read) << read.error().message;
  // Between them the two transfers give addresses as text and as numbers, singly and in a list.
  // `paired` is not set here, so the written "paired": false must read as the field's default.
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

// A random phase-file text: mostly well formed, with faults of every kind the reader refuses
// (values of the wrong type or range, unknown, missing and repeated keys, top-level keys in any
// order) and now and then a few characters deleted, inserted or replaced anywhere.
std::string random_phase_text(std::mt19937_64& random) {
  // Both ends are included. An index is drawn from 0 to size() - 1, so the list must not be empty:
  // the upper end would wrap round.
  const auto uniform = [&](std::uint64_t low, std::uint64_t high) {
    return std::uniform_int_distribution<std::uint64_t>(low, high)(random);
  };
  const auto chance = [&](std::uint64_t in) { return uniform(1, in) == 1; };
  const auto pick = [&](const std::vector<std::string>& texts) {
    return texts[uniform(0, texts.size() - 1)];
  };
  // Values at the edges of what a field may take: 1472 is one above the largest number that `tile`
  // draws, and 4294967296 is 2^32, which no longer fits 32 bits. Some, such as 0, are good values
  // for some fields, so drawing one does not always make a fault.
  const std::vector<std::string> odd_values = {
      "null", "true",       "-1",  "1.5",    "\"7\"",           "[]", "{}", "1472",
      "0",    "4294967296", "[1]", "\"0x\"", "\"0xfffffffff\"", "-0"};
  const auto tile = [&] {
    return chance(40) ? pick(odd_values) : std::to_string(uniform(0, 1471));
  };
  // Ordinary addresses are multiples of 4 from 0 to 0x3ffff * 4 = 0xffffc, written as a decimal
  // number or as quoted hexadecimal with equal chance.
  const auto address = [&] {
    if (chance(40))
      return pick(odd_values);
    const std::uint64_t value = uniform(0, 0x3ffff) * 4;
    if (chance(2))
      return std::to_string(value);
    // The longest text is "0xffffc" with its quotes, 9 characters and the terminator, so 16 is
    // enough.
    char text[16];
    std::snprintf(text, sizeof text, "\"0x%llx\"", static_cast<unsigned long long>(value));
    return std::string(text);
  };
  // Gives 0 to `most` tiles. The text holds just the opening bracket until the first tile is
  // added, so a size above 1 means that a comma is due.
  const auto tile_list = [&](std::uint64_t most) {
    if (chance(40))
      return pick(odd_values);
    std::string list = "[";
    for (std::uint64_t i = uniform(0, most); i > 0; --i)
      list += (list.size() > 1 ? ", " : "") + tile();
    return list + "]";
  };

  std::vector<std::string> transfers;
  for (std::uint64_t t = uniform(0, 6); t > 0; --t) {
    if (chance(30)) {
      transfers.push_back(pick(odd_values));
      continue;
    }
    std::vector<std::string> members;
    // Drawn ahead of the members because the number of receive addresses is chosen around it.
    const std::uint64_t receivers = uniform(1, 4);
    // Adds a key, or drops it once in 30, which gives texts with a missing key.
    const auto member = [&](const char* key, const std::string& value) {
      if (!chance(30))
        members.push_back("\"" + std::string(key) + "\": " + value);
    };
    member("source", tile());
    std::string list = "[";
    for (std::uint64_t i = 0; i < receivers; ++i)
      list += (i ? ", " : "") + tile();
    member("receivers", chance(30) ? tile_list(3) : list + "]");
    member("words", chance(30) ? pick(odd_values) : std::to_string(uniform(1, 200)));
    if (chance(4))
      member("paired", chance(4) ? pick(odd_values) : pick({"true", "false"}));
    member("send_address", address());
    if (chance(3)) {
      std::string addresses = "[";
      // With 2 receivers this gives 1, 2 or 3 addresses, so about two lists in three have the
      // wrong length; with 1 receiver the list may be empty.
      for (std::uint64_t i = uniform(receivers - 1, receivers + 1); i > 0; --i)
        addresses += (addresses.size() > 1 ? ", " : "") + address();
      member("receive_address", addresses + "]");
    } else {
      member("receive_address", address());
    }
    if (chance(4))
      member("reserved", tile_list(2));
    // Unknown keys, or a second "words", which is a repeated key unless the first one was dropped
    // above.
    if (chance(20))
      members.push_back(pick({"\"sorce\": 1", "\"seed\": 4", "\"words\": 9", "\"x\": {\"a\": 1}"}));
    std::shuffle(members.begin(), members.end(), random);
    std::string object = "{";
    for (const std::string& m : members)
      object += (object.size() > 1 ? ", " : "") + m;
    transfers.push_back(object + "}");
  }
  std::vector<std::string> top;
  top.push_back(chance(20) ? "\"card\": " + pick({"\"d441\"", "3", "null"}) : "\"card\": \"d440\"");
  if (chance(4))
    top.push_back("\"description\": " + (chance(3) ? pick(odd_values) : "\"text\""));
  std::string list = "[";
  for (const std::string& transfer : transfers)
    list += (list.size() > 1 ? ", " : "") + transfer;
  top.push_back("\"transfers\": " + (chance(30) ? pick(odd_values) : list + "]"));
  if (chance(20))
    top.push_back(pick({"\"transfer\": []", "\"card\": \"d440\"", "\"zzz\": 1"}));
  // The card and the transfers have both been added by now, so the upper end cannot wrap and at
  // least one member is left.
  if (chance(30))
    top.erase(top.begin() + static_cast<std::ptrdiff_t>(uniform(0, top.size() - 1)));
  std::shuffle(top.begin(), top.end(), random);
  std::string text = "{";
  for (const std::string& member : top)
    text += (text.size() > 1 ? ",\n " : "") + member;
  text += "}";

  if (chance(4)) {
    const std::string noise = "{}[],:\"01ax-.e \n";
    // Each edit draws its place anew, because an earlier one may have changed the length. The
    // member that is left is longer than the 3 characters that can be erased, so the text cannot
    // become empty.
    for (std::uint64_t edits = uniform(1, 3); edits > 0; --edits) {
      const std::size_t at = uniform(0, text.size() - 1);
      const char letter = noise[uniform(0, noise.size() - 1)];
      switch (uniform(0, 2)) {
        case 0:
          text.erase(at, 1);
          break;
        case 1:
          text.insert(at, 1, letter);
          break;
        default:
          text[at] = letter;
      }
    }
  }
  return text;
}

// The reader that converts transfers as they are parsed and the one that builds the whole
// document first agree on every text: the same phase, or the same message.
TEST(phase_file, reads_every_text_as_the_whole_document_reader_does) {
  // The seed is fixed, so a failure comes back on the next run. The texts can differ between
  // standard libraries, since the standard leaves open how uniform_int_distribution and shuffle
  // use the engine.
  std::mt19937_64 random(0x5eed'f11e);
  int accepted = 0;
  int refused_in_a_transfer = 0;
  for (int round = 0; round < 4000; ++round) {
    const std::string text = random_phase_text(random);
    SCOPED_TRACE(text);
    const auto streamed = parse_phase_file(text, "f.json");
    const auto whole = parse_phase_file_from_whole_document(text, "f.json");
    ASSERT_EQ(streamed.has_value(), whole.has_value());
    if (streamed) {
      ASSERT_EQ(*streamed, *whole);
      ++accepted;
    } else {
      ASSERT_EQ(streamed.error().message, whole.error().message);
      // Adds 1 for a message that names an entry of the list. A fault of the list itself begins
      // with "f.json: transfers:" and is not counted.
      refused_in_a_transfer += streamed.error().message.starts_with("f.json: transfers[");
    }
  }
  // The inputs reach both outcomes often enough to mean something.
  EXPECT_GT(accepted, 200);
  // More than a quarter of the 4000 texts must be refused inside a transfer. Raising the odds of
  // broken syntax or of top-level faults, which are reported first, lowers this count.
  EXPECT_GT(refused_in_a_transfer, 1000);
}

TEST(phase_file, formats_byte_addresses_in_lower_case_hexadecimal) {
  const std::pair<std::uint32_t, const char*> cases[] = {
      {0, "0x0"}, {0x1f, "0x1f"}, {0x20002, "0x20002"}, {0xffffffff, "0xffffffff"}};
  for (const auto& [address, text] : cases)
    EXPECT_EQ(format_byte_address(address), text);
}

}  // namespace
}  // namespace ondrix_phase
