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
// A private header of the build (the INTERFACE target ondrix_support), never installed.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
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

}  // namespace ondrix_exchange::support
