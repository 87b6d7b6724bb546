// WorkThread: the work runs once on its own thread, its exception comes out of join, and
// leaving the scope waits for it. run_with_helpers: one call per thread, items shared out
// among them done once each, and the exceptions thrown once every call is done.
#include "work_threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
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

}  // namespace
}  // namespace ondrix_exchange::support
