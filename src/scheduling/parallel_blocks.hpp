// Independent work over a range of items, shared out in blocks among a few threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace ondrix_exchange::scheduling::detail {

// Calls `work(begin, end)` for consecutive blocks of at most `block` items covering [0, count),
// each block once, on the calling thread and up to `helpers` threads more, and returns when
// every block is done. Blocks are taken in order by whichever thread is free, so `work` must
// only write what belongs to its own items. Before each block `stop()` is asked (when given); once
// it says true the remaining blocks are left undone. Threads that cannot be started are done
// without (the calling thread takes their blocks). An exception thrown by `work` on any thread
// leaves the remaining blocks undone and is thrown here once every thread has stopped.
void for_each_block(std::size_t count, std::size_t block, std::uint32_t helpers,
                    const std::function<void(std::size_t, std::size_t)>& work,
                    const std::function<bool()>& stop);

}  // namespace ondrix_exchange::scheduling::detail
