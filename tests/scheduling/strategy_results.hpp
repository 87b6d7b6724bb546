// Comparing what two runs of one strategy hand back, for the tests that run a strategy's work on
// several threads and expect what it yields on one.
#pragma once

#include <gtest/gtest.h>

#include <utility>

#include "strategies.hpp"

namespace ondrix_exchange::scheduling::detail {

// How a greedy cut reads in a test's trace.
inline const char* cut_name(MulticastCut cut) {
  switch (cut) {
    case MulticastCut::KeepWhole:
      return "whole";
    case MulticastCut::ByEarliestStart:
      return "by start";
    case MulticastCut::WithinSlack:
      return "within slack";
  }
  return "unknown cut";
}

// Compares two strategy results in full: the same refusal, both giving up, or the same pieces,
// length and finished programs.
inline void expect_same_strategy_result(StrategyResult one, StrategyResult other) {
  ASSERT_EQ(one.has_value(), other.has_value());
  if (!one) {
    EXPECT_EQ(one.error(), other.error());
    return;
  }
  ASSERT_EQ(one->has_value(), other->has_value()) << "one gave up, the other did not";
  if (!*one)
    return;
  EXPECT_EQ((*one)->pieces.placed_requests(), (*other)->pieces.placed_requests());
  EXPECT_EQ((*one)->length, (*other)->length);
  auto one_phase = std::move((*one)->builder).finish();
  auto other_phase = std::move((*other)->builder).finish();
  ASSERT_EQ(one_phase.has_value(), other_phase.has_value());
  if (one_phase) {
    EXPECT_TRUE(*one_phase == *other_phase) << "the finished programs differ";
  }
}

}  // namespace ondrix_exchange::scheduling::detail
