// WorkThread: one piece of the scheduler's work on a thread of its own, beside the calling one.
//
// The scheduler runs parts of a strategy beside each other when threads are available, and the
// same parts on the calling thread when they are not, with the same result. A WorkThread starts
// a function on a thread when one can be started and tells the caller when it could not, so that
// the caller does the work itself. An exception that ends the function is kept for join(), never
// thrown on the work's own thread. The thread is joined when the WorkThread goes out of scope;
// ask the work to stop first where it would run long (each user has its own give-up or cancel
// flag for that).
#pragma once

#include <exception>
#include <system_error>
#include <thread>
#include <utility>

namespace ondrix_exchange::scheduling::detail {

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

}  // namespace ondrix_exchange::scheduling::detail
