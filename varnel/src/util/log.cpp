// Log hook storage and the quoting of paths in messages.
#include "util/log.h"

#include <atomic>

namespace varnel {
namespace {
// Keeps the program's logging hook as two atomic function pointers, which set_log_hook stores and
// the log functions load afresh on each call; until a write function is set, nothing is logged.
std::atomic<bool (*)(LogLevel, std::string_view)> g_enabled{nullptr};
std::atomic<void (*)(LogLevel, std::string_view, std::string_view)> g_write{nullptr};
}  // namespace

void set_log_hook(LogHook hook) {
  g_enabled.store(hook.enabled);
  g_write.store(hook.write);
}

bool log_enabled(LogLevel level, std::string_view target) {
  auto write = g_write.load(std::memory_order_relaxed);
  if (write == nullptr) return false;
  auto enabled = g_enabled.load(std::memory_order_relaxed);
  // A hook without an enabled function lets every level and target through.
  return enabled == nullptr || enabled(level, target);
}

void log_write(LogLevel level, std::string_view target, std::string_view message) {
  if (auto write = g_write.load(std::memory_order_relaxed)) write(level, target, message);
}

std::string quote_path(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // The escape keeps an inner quote from reading as the closing one.
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace varnel
