// Unit tests of the request road: plan_request equals planning and patching by hand, one address
// serves every receiver or each receiver has its own, and a paired request cannot be cut.

#include "ondrix/scheduling/transfer_request.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "ondrix/exchange/plan_offset.hpp"
#include "ondrix/exchange/topology.hpp"
#include "request_sets.hpp"

namespace ondrix_exchange::scheduling {
namespace {

// The tests plan one fixed multicast through plan_request or plan_request_piece and compare the
// result with a reference plan made directly from the topology and patched address by address. The
// topology is built once, on first use, and shared by const reference. The fixture and the
// reference each spell out source, word count and send address, so these must change together.
const Topology& d440() {
  static const Topology topology = Topology::d440();
  return topology;
}

TransferRequest three_receivers() {
  TransferRequest request;
  request.source = 736;
  request.receivers = {100, 900, 5};
  request.words = 70;
  request.send_byte_address = 0x20000;
  request.receive_byte_addresses = {0x50000, 0x60000, 0x70000};
  return request;
}

// Receivers and addresses are matched by position, so a shared address has to be repeated for each
// receiver.
MulticastPlan by_hand(const std::vector<std::uint16_t>& receivers,
                      const std::vector<std::uint32_t>& addresses) {
  auto plan = d440().multicast(736, receivers, 70, 0);
  EXPECT_TRUE(plan.has_value());
  EXPECT_TRUE(patch_sender_address(plan->sender, 0x20000).has_value());
  for (std::size_t i = 0; i < receivers.size(); ++i)
    EXPECT_TRUE(patch_receiver_address(plan->receivers[i], addresses[i]).has_value());
  return *plan;
}

TEST(PlanRequest, EqualsPlanningAndPatchingByHand) {
  TransferRequest request = three_receivers();
  EXPECT_EQ(plan_request(d440(), request), by_hand({100, 900, 5}, {0x50000, 0x60000, 0x70000}));
  request.receive_byte_addresses = {0x58000};
  EXPECT_EQ(plan_request(d440(), request), by_hand({100, 900, 5}, {0x58000, 0x58000, 0x58000}));
}

TEST(PlanRequest, APieceKeepsEachReceiversOwnAddress) {
  const TransferRequest request = three_receivers();
  // These are positions in request.receivers, not tiles: {2, 1} picks tiles 5 and 900 with 0x70000
  // and 0x60000. Reversing them shows that the piece keeps the order asked for.
  const std::vector<std::uint16_t> last_two = {2, 1};
  EXPECT_EQ(plan_request_piece(d440(), request, last_two), by_hand({5, 900}, {0x70000, 0x60000}));
  EXPECT_EQ(receive_byte_address(request, 2), 0x70000u);
  // Three receivers allow positions 0 to 2, so 3 is the first one out of range.
  const std::vector<std::uint16_t> beyond = {3};
  EXPECT_EQ(plan_request_piece(d440(), request, beyond).error(), ExchangeError::receiver_set());
}

TEST(PlanRequest, RefusesAWrongAddressCountAndACutPairedRequest) {
  TransferRequest request = three_receivers();
  // Two addresses for three receivers are neither one shared address nor one each.
  request.receive_byte_addresses = {0x50000, 0x60000};
  EXPECT_EQ(plan_request(d440(), request).error(),
            ExchangeError::schedule("receive address count"));

  TransferRequest paired;
  paired.source = 0;
  paired.receivers = {2, 3};
  paired.words = 64;
  paired.send_byte_address = 0x50000;
  paired.receive_byte_addresses = {0x60000};
  paired.paired = true;
  // The whole pair must plan first, so that the refusal below can only come from taking tile 2
  // without tile 3.
  EXPECT_TRUE(plan_request(d440(), paired).has_value());
  const std::vector<std::uint16_t> one = {0};
  EXPECT_EQ(plan_request_piece(d440(), paired, one).error(),
            ExchangeError::schedule("paired receivers cut"));
}

}  // namespace
}  // namespace ondrix_exchange::scheduling
