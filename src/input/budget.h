// The import budget: how much one import may inflate, read and write before it is stopped.
// A small hostile archive can claim gigabytes of content, millions of items or huge media; the
// budget turns that into a clear error instead of exhausted memory or disk.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "common/error.h"

namespace korvane::input {

struct ImportLimits {
  // Far above any real export: they only stop archives built to amplify.
  std::uint64_t inflated_bytes = std::uint64_t{64} << 30;    // all entries read, decompressed
  std::uint64_t items = 20'000'000;                          // array elements of the post files
  std::uint64_t attachment_bytes = std::uint64_t{48} << 30;  // media handed to the store
};

// Counts one import's use against its limits. Charged from the reading thread and, for
// attachments, the caller's; the first limit crossed is remembered and reported from then on.
class ImportBudget {
 public:
  explicit ImportBudget(ImportLimits limits = {}) : limits_(limits) {}

  const ImportLimits& limits() const { return limits_; }

  // Each returns the budget's error once its limit (or an earlier one) is crossed.
  Result<void> charge_inflated(std::uint64_t bytes);
  Result<void> charge_items(std::uint64_t count);
  Result<void> charge_attachment(std::uint64_t bytes);

  // The error of the first limit crossed, if any.
  std::optional<Error> exceeded() const;

  std::uint64_t inflated() const { return inflated_.load(std::memory_order_relaxed); }
  std::uint64_t items() const { return items_.load(std::memory_order_relaxed); }
  std::uint64_t attachment_bytes() const { return attachment_.load(std::memory_order_relaxed); }

 private:
  Result<void> over(const char* what, std::uint64_t limit);

  ImportLimits limits_;
  std::atomic<std::uint64_t> inflated_{0};
  std::atomic<std::uint64_t> items_{0};
  std::atomic<std::uint64_t> attachment_{0};
  mutable std::mutex mu_;
  std::optional<std::string> exceeded_;  // guarded by mu_
};

}  // namespace korvane::input
