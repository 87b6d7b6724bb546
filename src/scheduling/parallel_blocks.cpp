/*
 * Threads draw block numbers from one shared atomic counter, so each number goes to one thread and
 * a slow block holds up only the thread running it. The first exception caught is kept and later
 * thrown on the calling thread.
 */
#include "parallel_blocks.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>

#include "work_threads.hpp"

namespace ondrix_exchange::scheduling::detail {

void for_each_block(std::size_t count, std::size_t block, std::uint32_t helpers,
                    const std::function<void(std::size_t, std::size_t)>& work,
                    const std::function<bool()>& stop) {
  block = std::max<std::size_t>(block, 1);
  // Rounds up for a short last block: 10 items in blocks of 4 make 3 blocks, the last covering [8,
  // 10).
  const std::size_t blocks = count / block + (count % block != 0 ? 1 : 0);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex failure_mutex;
  std::exception_ptr failure;
  const auto take_blocks = [&] {
    try {
      for (std::size_t taken = next++; taken < blocks; taken = next++) {
        if (failed.load(std::memory_order_relaxed) || (stop && stop()))
          return;
        const std::size_t begin = taken * block;
        work(begin, std::min(count, begin + block));
      }
    } catch (...) {
      failed.store(true, std::memory_order_relaxed);
      const std::lock_guard lock(failure_mutex);
      if (!failure)
        failure = std::current_exception();
    }
  };

  // No thread is started for blocks that are not there.
  support::run_with_helpers(std::min<std::size_t>(helpers, blocks > 0 ? blocks - 1 : 0),
                            take_blocks);
  // Read without the lock, which relies on every helper having finished by now.
  if (failure)
    std::rethrow_exception(failure);
}

}  // namespace ondrix_exchange::scheduling::detail
