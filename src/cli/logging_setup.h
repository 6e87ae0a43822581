// Logging set-up at start-up: the effective filter and the engines' log hooks.
#pragma once

#include <string>

namespace korvane::cli {

// The built-in directives that come before the user's log level.
inline constexpr const char* kDefaultLogDirectives =
    "scrivel=warn,httplib=info,httplib::multipart=info,httplib::task_queue=info,korvane::web::trace=info";

// The filter: KOR_LOG when set and valid UTF-8, else the default directives, a comma and
// `log_level`. Writes the result back into KOR_LOG, initialises the logger from it and routes
// the engines' log lines into the logger. Returns the effective filter.
std::string configure_logging(const std::string& log_level);

}  // namespace korvane::cli
