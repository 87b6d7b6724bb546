// WorkThread and run_with_helpers: work on threads beside the calling one, for the libraries'
// own parallel parts (the phase builder's emission, the scheduler's strategies and planning).
//
// The libraries run independent parts of their work beside each other when threads are
// available, and the same parts on the calling thread when they are not, with the same result.
// A WorkThread starts a function on a thread when one can be started and tells the caller when
// it could not, so that the caller does the work itself. An exception that ends the function is
// kept for join(), never thrown on the work's own thread. The thread is joined when the
// WorkThread goes out of scope; ask the work to stop first where it would run long (each user
// has its own give-up or cancel flag for that).
//
//   WorkThread beside;
//   const bool started = beside.start([&] { other_part(); });
//   this_part();
//   if (started)
//     beside.join();  // throws what other_part() threw
//   else
//     other_part();
//
// run_with_helpers runs one function on the calling thread and on a few threads more, for work
// that the running copies share out among themselves (a shared counter of items, say).
//
// A ProgressCount is a count that one thread raises and another waits on, for work handed
// between two threads item by item (the scheduler's builder pipeline): the waiter says from
// which count on it wants to be woken, so that it is woken once for several items, and it
// sleeps without spinning or yielding (on a loaded machine a thread that yields its processor
// may not get it back for a whole time slice).
//
// A private header of the build (the INTERFACE target ondrix_support), never installed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace ondrix_exchange::support {

class WorkThread {
 public:
  WorkThread() = default;
  WorkThread(const WorkThread&) = delete;
  WorkThread& operator=(const WorkThread&) = delete;
  ~WorkThread() {
    if (thread_.joinable())
      thread_.join();
  }

  // Starts `work()` on a thread of its own; false, and nothing started, when no thread can be
  // started. At most once per WorkThread.
  template <class Work>
  bool start(Work&& work) {
    try {
      thread_ = std::thread([this, work = std::forward<Work>(work)]() mutable {
        try {
          work();
        } catch (...) {
          failure_ = std::current_exception();
        }
      });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  // Whether the work was started and not yet joined.
  [[nodiscard]] bool running() const { return thread_.joinable(); }

  // Waits for the work when it is running; then throws the exception it ended with, if any.
  void join() {
    if (thread_.joinable())
      thread_.join();
    if (failure_)
      std::rethrow_exception(failure_);
  }

 private:
  std::exception_ptr failure_;
  std::thread thread_;
};

// Calls `work()` once on each of up to `helpers` threads started for it and once on the calling
// thread, and returns when every call has returned; threads that cannot be started are done
// without. Returns how many helper threads ran it. An exception of the calling thread's call is
// thrown once the helpers are done; otherwise the first helper's exception, in start order.
template <class Work>
std::size_t run_with_helpers(std::size_t helpers, const Work& work) {
  std::unique_ptr<WorkThread[]> threads;
  if (helpers > 0)
    threads = std::make_unique<WorkThread[]>(helpers);
  std::size_t started = 0;
  while (started < helpers && threads[started].start([&work] { work(); }))
    ++started;
  work();  // on an exception, the WorkThreads wait for the helpers as they go
  for (std::size_t i = 0; i < started; ++i)
    threads[i].join();
  return started;
}

// A count raised by one thread and waited on by one other. Its high bits may carry flags (a
// value with a flag set lies above every count that the low bits hold).
class ProgressCount {
 public:
  [[nodiscard]] std::uint64_t load() const { return value_.load(std::memory_order_acquire); }

  // Stores `value`, never below the value before; wakes the waiter when `value` reaches the
  // count it wakes at.
  void store(std::uint64_t value) {
    value_.store(value, std::memory_order_seq_cst);
    if (value >= wake_at_.load(std::memory_order_seq_cst))
      notify();
  }

  // Wakes the waiter, if one waits, whatever count it wakes at.
  void wake() {
    if (wake_at_.load(std::memory_order_seq_cst) != NOT_WAITING)
      notify();
  }

  // Returns the value once `done(value)` holds. Sleeps while it does not, woken by a store of
  // at least `wake_at` or by wake() (and may return on any value for which `done` holds).
  template <class Done>
  std::uint64_t wait(std::uint64_t wake_at, const Done& done) {
    std::uint64_t value = load();
    if (done(value))
      return value;
    std::unique_lock lock(mutex_);
    wake_at_.store(wake_at, std::memory_order_seq_cst);
    for (value = value_.load(std::memory_order_seq_cst); !done(value); value = load())
      changed_.wait(lock);
    wake_at_.store(NOT_WAITING, std::memory_order_relaxed);
    return value;
  }

 private:
  static constexpr std::uint64_t NOT_WAITING = std::numeric_limits<std::uint64_t>::max();

  // Taking the mutex orders the wake-up after a waiter's check of the value: the waiter holds
  // the mutex from its check until it sleeps.
  void notify() {
    { const std::lock_guard lock(mutex_); }
    changed_.notify_one();
  }

  std::atomic<std::uint64_t> value_{0};
  std::atomic<std::uint64_t> wake_at_{NOT_WAITING};
  std::mutex mutex_;
  std::condition_variable changed_;
};

}  // namespace ondrix_exchange::support
