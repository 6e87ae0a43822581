// The process-wide log hook and the engine's own logging helpers.
#include "common/log.h"

#include <atomic>

namespace scrivel {
namespace {
// Keeps the log hook as two atomic function pointers, so a hook can be set while other threads log
// without a lock; as long as no write function is stored, messages are dropped and log_enabled
// answers false.
std::atomic<bool (*)(LogLevel, std::string_view)> g_enabled{nullptr};
std::atomic<void (*)(LogLevel, std::string_view, std::string_view)> g_write{nullptr};
}  // namespace

void set_log_hook(LogHook hook) {
  g_enabled.store(hook.enabled);
  g_write.store(hook.write);
}

bool log_enabled(LogLevel level, std::string_view target) {
  auto enabled = g_enabled.load(std::memory_order_relaxed);
  auto write = g_write.load(std::memory_order_relaxed);
  // Without an enabled function to ask, a writer alone lets every level through.
  return write != nullptr && (enabled == nullptr || enabled(level, target));
}

void log_write(LogLevel level, std::string_view target, std::string_view message) {
  if (auto write = g_write.load(std::memory_order_relaxed)) write(level, target, message);
}

}  // namespace scrivel
