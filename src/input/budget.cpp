// The import budget's counters and its error.
#include "input/budget.h"

#include <fmt/format.h>

namespace korvane::input {

// Adds every charge to an atomic counter and compares afterwards, so charging takes no lock until
// a limit is crossed. Then over() takes the mutex and words the message once; a later crossing,
// even of another limit, returns that first message.
Result<void> ImportBudget::over(const char* what, std::uint64_t limit) {
  std::lock_guard lock(mu_);
  if (!exceeded_) {
    exceeded_ = fmt::format("import stopped: the archive exceeds the limit of {} {} per import", limit, what);
  }
  return Error(*exceeded_);
}

std::optional<Error> ImportBudget::exceeded() const {
  std::lock_guard lock(mu_);
  if (!exceeded_) return std::nullopt;
  return Error(*exceeded_);
}

Result<void> ImportBudget::charge_inflated(std::uint64_t bytes) {
  // fetch_add returns the value before the addition, hence the second "+ bytes". With a limit of
  // 100, charges of 60 and 40 pass and one more byte fails.
  if (inflated_.fetch_add(bytes, std::memory_order_relaxed) + bytes > limits_.inflated_bytes) {
    return over("bytes inflated", limits_.inflated_bytes);
  }
  return ok();
}

Result<void> ImportBudget::charge_items(std::uint64_t count) {
  if (items_.fetch_add(count, std::memory_order_relaxed) + count > limits_.items) {
    return over("items read", limits_.items);
  }
  return ok();
}

Result<void> ImportBudget::charge_attachment(std::uint64_t bytes) {
  if (attachment_.fetch_add(bytes, std::memory_order_relaxed) + bytes > limits_.attachment_bytes) {
    return over("attachment bytes written", limits_.attachment_bytes);
  }
  return ok();
}

}  // namespace korvane::input
