// WorkThread: the work runs once on its own thread, its exception comes out of join, and
// leaving the scope waits for it.
#include "threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace ondrix_exchange::scheduling::detail {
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

}  // namespace
}  // namespace ondrix_exchange::scheduling::detail
