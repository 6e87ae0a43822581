// Log hook: how the store's log lines reach the program's logger.
#pragma once

#include <string_view>

namespace varnel {

enum class LogLevel : int { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Both functions must be safe to call from any thread. Targets begin with "varnel"
// ("varnel::journal", "varnel::db", "varnel::worker", ...).
struct LogHook {
  bool (*enabled)(LogLevel level, std::string_view target) = nullptr;
  void (*write)(LogLevel level, std::string_view target, std::string_view message) = nullptr;
};

// Process-wide; set once by the program before opening a store. Default: nothing is logged.
void set_log_hook(LogHook hook);

}  // namespace varnel
