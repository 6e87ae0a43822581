// Console logger: level and target filtered lines on standard error.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace korvane::log {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Whether a line at `level` for `target` passes the filter. Cheap; call before formatting.
bool enabled(Level level, std::string_view target);

// Writes one line: " LEVEL target > message". Thread-safe.
void write(Level level, std::string_view target, std::string_view message);

// Sets the filter from a directive list ("scrivel=warn,info"). Returns false on a bad directive
// list, leaving the previous filter in place.
bool set_filter(std::string_view directives);

}  // namespace korvane::log

#define KOR_LOG_AT(level, target, ...)                                      \
  do {                                                                      \
    if (::korvane::log::enabled(level, target))                             \
      ::korvane::log::write(level, target, ::fmt::format(__VA_ARGS__));     \
  } while (0)
#define KOR_ERROR(target, ...) KOR_LOG_AT(::korvane::log::Level::Error, target, __VA_ARGS__)
#define KOR_WARN(target, ...) KOR_LOG_AT(::korvane::log::Level::Warn, target, __VA_ARGS__)
#define KOR_INFO(target, ...) KOR_LOG_AT(::korvane::log::Level::Info, target, __VA_ARGS__)
#define KOR_DEBUG(target, ...) KOR_LOG_AT(::korvane::log::Level::Debug, target, __VA_ARGS__)
#define KOR_TRACE(target, ...) KOR_LOG_AT(::korvane::log::Level::Trace, target, __VA_ARGS__)
