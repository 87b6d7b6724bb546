// The JSON Schema in docs/ describes what the reader accepts: the same keys, the same required
// keys, no others, the card and its tiles.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "phase_file.hpp"
#include "tool_runner.hpp"

namespace ondrix_phase {
namespace {

using Json = nlohmann::json;

// Collecting the keys into a sorted set makes the comparisons below independent of the order in
// which the schema lists them.
std::set<std::string> keys_of(const Json& object) {
  std::set<std::string> keys;
  for (const auto& [key, value] : object.items())
    keys.insert(key);
  return keys;
}

// Copies the string_view keys of an array into owning strings, so that the result has the same
// type as that of keys_of and EXPECT_EQ can compare the two.
template <std::size_t N>
std::set<std::string> set_of(const std::array<std::string_view, N>& keys) {
  return {keys.begin(), keys.end()};
}

TEST(schema, names_the_keys_the_reader_accepts) {
  const Json schema = Json::parse(test_support::read_text(ONDRIX_PHASE_SCHEMA));
  EXPECT_EQ(schema.at("additionalProperties"), false);
  EXPECT_EQ(keys_of(schema.at("properties")), set_of(PHASE_KEYS));
  // JSON arrays compare element by element, so the order of the required keys counts here, unlike
  // in the set comparison above.
  EXPECT_EQ(schema.at("required"), Json::array({"card", "transfers"}));
  EXPECT_EQ(schema.at("properties").at("card").at("const"), D440_CARD);

  const Json& transfer = schema.at("$defs").at("transfer");
  EXPECT_EQ(transfer.at("additionalProperties"), false);
  EXPECT_EQ(keys_of(transfer.at("properties")), set_of(TRANSFER_KEYS));
  EXPECT_EQ(transfer.at("required"),
            Json::array({"source", "receivers", "words", "send_address", "receive_address"}));
  const Json& tile = schema.at("$defs").at("tile");
  // The schema's maximum is inclusive, so it is one below the count: 1471 for 1472 tiles.
  EXPECT_EQ(tile.at("maximum").get<std::uint32_t>(), D440_TILE_COUNT - 1);
}

}  // namespace
}  // namespace ondrix_phase
