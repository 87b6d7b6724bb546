// The greedy strategies with their builder on a thread of its own (piece_pipeline.hpp) against
// the same strategies with the builder on the calling thread: the chooser reads the builder's
// records a fixed number of orders late in both, so every result must be the same: the phase,
// the give-up and the refusal.

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "piece_pipeline.hpp"
#include "request_sets.hpp"
#include "strategies.hpp"
#include "strategy_results.hpp"

namespace ondrix_exchange::scheduling::detail {
namespace {

StrategyResult greedy(std::span<const TransferRequest> requests, MulticastCut cut,
                      std::uint32_t limit, BuilderThread builder) {
  const std::atomic<std::uint32_t> give_up{limit};
  return place_greedily(Topology::d440(), requests, cut, give_up, builder);
}

constexpr MulticastCut CUTS[] = {MulticastCut::WithinSlack, MulticastCut::ByEarliestStart,
                                 MulticastCut::KeepWhole};

TEST(GreedyPipeline, TheBuilderThreadChangesNothing) {
  // Sets of many more pieces than the chooser runs ahead, contended (few tiles) and spread,
  // with paired requests among them; limits that let the strategy finish, give up halfway, give
  // up at its own length and give up before the first piece.
  struct Set {
    std::uint64_t seed;
    std::size_t count;
    std::uint16_t tile_span;
  };
  const Set sets[] = {{0x919e1, 300, 24},
                      {0x919e2, 600, 96},
                      {0x919e3, 400, 48},
                      {0x919e4, 250, 16},
                      {0x919e5, 800, 200}};
  for (const Set& set : sets) {
    const auto requests =
        test_support::random_requests(Topology::d440(), set.seed, set.count, set.tile_span);
    for (const MulticastCut cut : CUTS) {
      SCOPED_TRACE(testing::Message() << "seed " << set.seed << ", cut " << cut_name(cut));
      auto alone = greedy(requests, cut, NEVER_GIVE_UP, BuilderThread::Calling);
      ASSERT_TRUE(alone.has_value() && alone->has_value());
      ASSERT_GT((*alone)->pieces_placed(), 4 * PIPELINE_LAG) << "the records are never read late";
      const std::uint32_t length = (*alone)->length;
      expect_same_strategy_result(std::move(alone),
                                  greedy(requests, cut, NEVER_GIVE_UP, BuilderThread::Own));
      for (const std::uint32_t limit : {length + 1, length, length / 2, 0u}) {
        SCOPED_TRACE(limit);
        expect_same_strategy_result(greedy(requests, cut, limit, BuilderThread::Calling),
                                    greedy(requests, cut, limit, BuilderThread::Own));
      }
    }
  }
}

TEST(GreedyPipeline, ARefusalEndsTheGreedyAtTheSameRequestOnEitherThread) {
  // One request reserves one of its own receivers: the builder refuses its piece
  // (DuplicateTile) wherever the greedy orders it, by then up to PIPELINE_LAG orders behind the
  // chooser. Limits from 0 to the phase's length make the greedy give up before the refusal or
  // meet it; both threadings must end alike.
  std::size_t refusals = 0;
  std::size_t give_ups = 0;
  for (const std::uint64_t seed : {0x919f1u, 0x919f2u, 0x919f3u}) {
    const auto good = test_support::random_requests(Topology::d440(), seed, 300, 40, 1000);
    for (const std::size_t at : {std::size_t{0}, good.size() / 2, good.size()}) {
      std::vector<TransferRequest> requests = good;
      TransferRequest refused = good[at % good.size()];
      refused.receivers = {41, 42};
      refused.receive_byte_addresses = {0x70000};
      refused.reserved = {42};
      requests.insert(requests.begin() + static_cast<std::ptrdiff_t>(at), refused);
      for (const MulticastCut cut : CUTS) {
        SCOPED_TRACE(testing::Message() << "seed " << seed << ", refused request at " << at);
        const auto unlimited = greedy(requests, cut, NEVER_GIVE_UP, BuilderThread::Own);
        ASSERT_FALSE(unlimited.has_value()) << "the refused piece was placed";
        EXPECT_EQ(unlimited.error(), (ScheduleError{at, ExchangeError::duplicate_tile()}));
        const auto whole = greedy(good, cut, NEVER_GIVE_UP, BuilderThread::Calling);
        ASSERT_TRUE(whole.has_value() && whole->has_value());
        for (std::uint32_t step = 0; step <= 12; ++step) {
          const std::uint32_t limit = (*whole)->length * step / 12;
          SCOPED_TRACE(limit);
          auto alone = greedy(requests, cut, limit, BuilderThread::Calling);
          if (!alone)
            ++refusals;
          else if (!alone->has_value())
            ++give_ups;
          expect_same_strategy_result(std::move(alone),
                                      greedy(requests, cut, limit, BuilderThread::Own));
        }
      }
    }
  }
  // The sweep reaches both endings short of a phase, so both are compared.
  EXPECT_GT(refusals, 0u);
  EXPECT_GT(give_ups, 0u);
}

}  // namespace
}  // namespace ondrix_exchange::scheduling::detail
