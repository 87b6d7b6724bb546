// Which planning step a refused transfer is blamed on: the planner, the send address or the
// first refused receive address, in both placements, where several of them are wrong at once or
// the send and a receive address are the same number.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <ondrix/exchange/error.hpp>
#include <ondrix/exchange/topology.hpp>

#include "phase_build.hpp"
#include "phase_file.hpp"

namespace ondrix_phase {
namespace {

namespace ox = ondrix_exchange;

struct RefusalCase {
  const char* name;
  std::string transfers;  // the phase file's transfer list
  std::size_t transfer;
  const char* step;
  ox::ExchangeError error;
};

std::vector<RefusalCase> refusal_cases() {
  const std::string ordinary = R"("source": 0, "receivers": [1, 2, 3], "words": 8, )";
  const std::string paired = R"("source": 0, "receivers": [2, 3], "words": 64, "paired": true, )";
  return {
      {"send and receive address misaligned",
       "{" + ordinary + R"("send_address": "0x20002", "receive_address": "0x50002"})", 0,
       "send address", ox::ExchangeError::address(0x20002)},
      {"send and receive address the same, refused by both",
       "{" + ordinary + R"("send_address": "0x100000", "receive_address": "0x100000"})", 0,
       "send address", ox::ExchangeError::address(0x100000)},
      {"paired send address taken, the same receive address refused",
       "{" + paired + R"("send_address": "0x100000", "receive_address": "0x100000"})", 0,
       "receive address of receivers[0]", ox::ExchangeError::address(0x100000)},
      {"paired send address misaligned for double words",
       "{" + paired + R"("send_address": "0x40004", "receive_address": "0x60000"})", 0,
       "send address", ox::ExchangeError::address(0x40004)},
      {"the last receive address refused",
       "{" + ordinary +
           R"("send_address": "0x20000", "receive_address": ["0x50000", "0x50000", "0x50001"]})",
       0, "receive address of receivers[2]", ox::ExchangeError::address(0x50001)},
      {"two receive addresses refused, the first one named",
       "{" + ordinary +
           R"("send_address": "0xffffc", "receive_address": ["0x50000", "0x100000", "0x100000"]})",
       0, "receive address of receivers[1]", ox::ExchangeError::address(0x100000)},
      {"paired receiver set refused before a wrong address",
       R"({"source": 0, "receivers": [2], "words": 64, "paired": true, "send_address": "0x40004", "receive_address": "0x100000"})",
       0, "paired multicast plan", ox::ExchangeError::receiver_set()},
      {"receiver set refused before a wrong address",
       R"({"source": 0, "receivers": [1, 1], "words": 8, "send_address": "0x20002", "receive_address": "0x50000"})",
       0, "multicast plan", ox::ExchangeError::receiver_set()},
      {"the second transfer refused",
       R"({"source": 0, "receivers": [1], "words": 8, "send_address": "0x20000", "receive_address": "0x50000"}, )"
       "{" +
           ordinary + R"("send_address": "0x20000", "receive_address": "0x50006"})",
       1, "receive address of receivers[0]", ox::ExchangeError::address(0x50006)},
  };
}

TEST(phase_build, a_refused_plan_names_its_step_in_both_placements) {
  const ox::Topology topology = ox::Topology::d440();
  for (const RefusalCase& refusal : refusal_cases()) {
    SCOPED_TRACE(refusal.name);
    const auto description =
        parse_phase_file(R"({"card": "d440", "transfers": [)" + refusal.transfers + "]}", "phase");
    ASSERT_TRUE(description.has_value()) << description.error().message;
    const auto built = build_phase(topology, *description, Placement::FileOrder);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().transfer, std::optional<std::size_t>(refusal.transfer));
    EXPECT_EQ(built.error().step, refusal.step);
    EXPECT_EQ(built.error().error, refusal.error);

    // The scheduler plans with the same function and reports the request it refused.
    const auto scheduled = build_phase(topology, *description, Placement::Scheduled);
    ASSERT_FALSE(scheduled.has_value());
    EXPECT_EQ(scheduled.error().transfer, std::optional<std::size_t>(refusal.transfer));
    EXPECT_EQ(scheduled.error().error, refusal.error);
  }
}

}  // namespace
}  // namespace ondrix_phase
