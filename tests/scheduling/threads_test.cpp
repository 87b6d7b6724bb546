// WorkThread: the work runs once on its own thread, its exception comes out of join, and
// leaving the scope waits for it. run_with_helpers: one call per thread, items shared out
// among them done once each, and the exceptions thrown once every call is done. ProgressCount:
// two threads handing work to each other within a bounded lag, waking each other only every
// few steps, finish without either being left asleep.
#include "work_threads.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace ondrix_exchange::support {
namespace {

TEST(WorkThread, RunsTheWorkOnAThreadOfItsOwnAndJoinsIt) {
  const std::thread::id caller = std::this_thread::get_id();
  std::thread::id ran_on;
  int runs = 0;
  WorkThread thread;
  EXPECT_FALSE(thread.running());
  ASSERT_TRUE(thread.start([&] {
    ran_on = std::this_thread::get_id();
    ++runs;
  }));
  EXPECT_TRUE(thread.running());
  thread.join();
  EXPECT_FALSE(thread.running());
  EXPECT_EQ(runs, 1);
  EXPECT_NE(ran_on, caller);
  // A second join neither waits nor throws.
  thread.join();
}

TEST(WorkThread, AnExceptionOfTheWorkIsThrownByJoinAndKeptThere) {
  WorkThread thread;
  ASSERT_TRUE(thread.start([] { throw std::runtime_error("refused"); }));
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      thread.join();
      ADD_FAILURE() << "join did not throw";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "refused");
    }
  }
}

TEST(WorkThread, LeavingTheScopeWaitsForTheWorkAndDropsItsException) {
  std::atomic<bool> release{false};
  std::atomic<bool> done{false};
  {
    WorkThread thread;
    ASSERT_TRUE(thread.start([&] {
      while (!release.load())
        std::this_thread::yield();
      done.store(true);
      throw std::runtime_error("dropped");
    }));
    release.store(true);
  }
  EXPECT_TRUE(done.load());
}

TEST(RunWithHelpers, EveryThreadCallsTheWorkOnceAndSharedItemsAreDoneOnce) {
  for (const std::size_t helpers : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
    SCOPED_TRACE(helpers);
    constexpr std::size_t ITEMS = 5000;
    std::vector<std::atomic<int>> done(ITEMS);
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> calls{0};
    std::mutex mutex;
    std::set<std::thread::id> threads;
    const std::size_t started = run_with_helpers(helpers, [&] {
      ++calls;
      {
        const std::lock_guard lock(mutex);
        threads.insert(std::this_thread::get_id());
      }
      for (std::size_t item = next++; item < ITEMS; item = next++)
        ++done[item];
    });
    // A machine may refuse a thread; each one started calls the work once, beside the caller.
    EXPECT_LE(started, helpers);
    EXPECT_EQ(calls.load(), started + 1);
    EXPECT_EQ(threads.size(), started + 1);
    EXPECT_TRUE(threads.contains(std::this_thread::get_id()));
    for (std::size_t item = 0; item < ITEMS; ++item)
      ASSERT_EQ(done[item].load(), 1) << "item " << item;
  }
}

TEST(RunWithHelpers, AnExceptionIsThrownOnceEveryCallHasReturned) {
  const std::thread::id caller = std::this_thread::get_id();
  for (const bool caller_throws : {true, false}) {
    SCOPED_TRACE(caller_throws ? "the calling thread throws" : "a helper throws");
    std::atomic<int> returned{0};
    std::atomic<int> finished{0};
    try {
      run_with_helpers(2, [&] {
        const bool on_caller = std::this_thread::get_id() == caller;
        if (on_caller == caller_throws) {
          ++returned;
          throw std::runtime_error(on_caller ? "caller" : "helper");
        }
        // The others take a while, so that an early throw would leave them running.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ++finished;
        ++returned;
      });
      ADD_FAILURE() << "run_with_helpers did not throw";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), caller_throws ? "caller" : "helper");
      EXPECT_EQ(returned.load(), 3);
      EXPECT_EQ(finished.load(), caller_throws ? 2 : 1);
    }
  }
}

TEST(ProgressCount, TwoThreadsWithinALagNeverLeaveEachOtherAsleep) {
  // The builder pipeline's hand-off in small: the producer goes at most LAG steps ahead of what
  // the consumer has taken; each sleeps until the other is STEP further (or can go no further),
  // and the producer wakes the consumer before it waits itself. Every step arrives, in order.
  constexpr std::uint64_t STEPS = 20'000;
  constexpr std::uint64_t CLOSED = std::uint64_t{1} << 63;
  for (const std::uint64_t lag : {std::uint64_t{1}, std::uint64_t{4}, std::uint64_t{32}}) {
    SCOPED_TRACE(lag);
    const std::uint64_t step = std::max<std::uint64_t>(lag / 2, 1);
    ProgressCount produced;
    ProgressCount taken;
    std::vector<std::uint64_t> ring(lag + 1);
    std::uint64_t sum = 0;
    WorkThread consumer;
    ASSERT_TRUE(consumer.start([&] {
      for (std::uint64_t next = 0;; ++next) {
        const std::uint64_t value = produced.wait(next + step, [next](std::uint64_t v) {
          return (v & ~CLOSED) > next || (v & CLOSED) != 0;
        });
        if ((value & ~CLOSED) == next)
          return;
        sum += ring[next % ring.size()];
        taken.store(next + 1);
      }
    }));
    for (std::uint64_t next = 0; next < STEPS; ++next) {
      if (next >= lag) {
        const std::uint64_t due = next - lag;
        if ((taken.load() & ~CLOSED) <= due) {
          produced.wake();
          taken.wait(std::min(due + step, next), [due](std::uint64_t v) { return v > due; });
        }
      }
      ring[next % ring.size()] = next;
      produced.store(next + 1);
    }
    produced.store(STEPS | CLOSED);
    consumer.join();
    EXPECT_EQ(taken.load(), STEPS);
    EXPECT_EQ(sum, STEPS * (STEPS - 1) / 2);
  }
}

TEST(ProgressCount, AFlagOrAWakeEndsAWaitBeforeItsCount) {
  constexpr std::uint64_t FLAG = std::uint64_t{1} << 62;
  for (const bool flagged : {true, false}) {
    SCOPED_TRACE(flagged ? "a flag" : "a wake");
    ProgressCount count;
    std::atomic<bool> waiting{false};
    std::uint64_t seen = 0;
    WorkThread waiter;
    ASSERT_TRUE(waiter.start([&] {
      waiting.store(true);
      seen = count.wait(1000, [](std::uint64_t v) { return v >= 1000 || v >= 5; });
    }));
    while (!waiting.load())
      std::this_thread::yield();
    count.store(flagged ? 5 | FLAG : 5);
    if (!flagged)
      count.wake();
    waiter.join();
    EXPECT_EQ(seen, flagged ? 5 | FLAG : 5);
  }
}

}  // namespace
}  // namespace ondrix_exchange::support
