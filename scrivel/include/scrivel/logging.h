// Log hook: the engine logs through functions the program installs once.
#pragma once

#include <string_view>

namespace scrivel {

enum class LogLevel : int { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Both functions must be safe to call from any thread. Targets begin with "scrivel".
struct LogHook {
  bool (*enabled)(LogLevel level, std::string_view target) = nullptr;
  void (*write)(LogLevel level, std::string_view target, std::string_view message) = nullptr;
};

// Process-wide, set once by the program before the engine is used; by default nothing is logged.
void set_log_hook(LogHook hook);

}  // namespace scrivel
