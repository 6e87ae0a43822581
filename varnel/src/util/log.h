// Internal logging through the program's hook.
#pragma once

#include <fmt/format.h>

#include <string_view>

#include "varnel/logging.h"

namespace varnel {

bool log_enabled(LogLevel level, std::string_view target);
void log_write(LogLevel level, std::string_view target, std::string_view message);

template <class... Args>
void log(LogLevel level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (!log_enabled(level, target)) return;
  log_write(level, target, fmt::format(f, std::forward<Args>(args)...));
}

// Paths are written quoted, with backslash escapes.
std::string quote_path(std::string_view s);

}  // namespace varnel
