// The running check's context on its thread: its name and the stream its output goes to.
//
// The runner opens a CheckScope on the thread of each check before calling its body;
// `output()` and `fail_check` read it. This thread-local is the harness's only global state.
#pragma once

#include <ostream>
#include <string_view>

namespace check_harness::detail {

struct CheckContext {
  std::string_view name;
  std::ostream* output = nullptr;
};

// The context of the check running on this thread; nullptr outside a check.
[[nodiscard]] const CheckContext* current_check();

// Makes `context` current on this thread for the scope's lifetime.
class CheckScope {
 public:
  explicit CheckScope(const CheckContext& context);
  ~CheckScope();
  CheckScope(const CheckScope&) = delete;
  CheckScope& operator=(const CheckScope&) = delete;

 private:
  const CheckContext* previous_;
};

}  // namespace check_harness::detail
