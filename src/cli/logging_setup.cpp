// Logging set-up at start-up.
#include "cli/logging_setup.h"

#include <cstdlib>
#include <string_view>

#include <scrivel/logging.h>
#include <varnel/logging.h>

#include "common/log.h"

namespace korvane::cli {
namespace {

// Settles one log filter for the whole process and sends the output of both engines through the
// program's own logger. configure_logging picks the filter text, stores it in the environment,
// hands it to the logger and then installs a pair of hooks per engine: one that answers whether a
// level and target are enabled, and one that writes the message.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    // The length test comes before the loop below, which reads s[i + k] without a bounds check.
    if (len == 0 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

// The engines' levels share the numbering of ours.
template <class EngineLevel>
log::Level to_level(EngineLevel level) {
  return static_cast<log::Level>(static_cast<int>(level));
}

}  // namespace

std::string configure_logging(const std::string& log_level) {
  std::string filter;
  const char* env = std::getenv("KOR_LOG");
  // A variable that is set but empty passes, so it does not bring the defaults back.
  if (env != nullptr && valid_utf8(env)) {
    filter = env;
  } else {
    // The user's level goes last: "debug" gives "scrivel=warn,...,korvane::web::trace=info,debug".
    filter = std::string(kDefaultLogDirectives) + "," + log_level;
  }
  ::setenv("KOR_LOG", filter.c_str(), 1);
  // setenv must not race with getenv in other threads, so this runs before any are started.
  log::set_filter(std::getenv("KOR_LOG"));

  varnel::set_log_hook({
      [](varnel::LogLevel level, std::string_view target) { return log::enabled(to_level(level), target); },
      [](varnel::LogLevel level, std::string_view target, std::string_view message) {
        log::write(to_level(level), target, message);
      },
  });
  scrivel::set_log_hook({
      [](scrivel::LogLevel level, std::string_view target) { return log::enabled(to_level(level), target); },
      [](scrivel::LogLevel level, std::string_view target, std::string_view message) {
        log::write(to_level(level), target, message);
      },
  });
  return filter;
}

}  // namespace korvane::cli
