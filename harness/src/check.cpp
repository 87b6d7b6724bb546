#include <iostream>
#include <utility>

#include "check_context.hpp"
#include "check_harness/check.hpp"

namespace check_harness {
namespace detail {
namespace {

thread_local const CheckContext* current = nullptr;

}  // namespace

const CheckContext* current_check() {
  return current;
}

// Remembering the earlier pointer lets scopes nest, provided they end in reverse order on the same
// thread.
CheckScope::CheckScope(const CheckContext& context) : previous_(current) {
  current = &context;
}

CheckScope::~CheckScope() {
  current = previous_;
}

}  // namespace detail

std::ostream& output() {
  const detail::CheckContext* context = detail::current_check();
  return context != nullptr && context->output != nullptr ? *context->output : std::cout;
}

void fail_check(std::string message, std::source_location where) {
  const detail::CheckContext* context = detail::current_check();
  std::ostream& out = output();
  out << "check '" << (context != nullptr ? context->name : std::string_view("<none>"))
      << "' failed at " << where.file_name() << ':' << where.line() << ':' << where.column()
      << ":\n"
      << message << '\n';
  out.flush();
  throw CheckFailure{std::move(message)};
}

}  // namespace check_harness
