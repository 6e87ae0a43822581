// Console logger: directive filter and the line format.
#include "common/log.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "common/terminal_text.h"

namespace korvane::log {
namespace {

struct Directive {
  std::string target;  // empty: the default for every target
  Level level;
};

// The logger is the one process-wide object (set up once in main).
struct Logger {
  std::shared_mutex mu;
  std::vector<Directive> directives{{"", Level::Error}};  // sorted by target length, longest first
  std::mutex write_mu;
  std::size_t target_width = 0;  // guarded by write_mu; only grows
};

// Never destroyed: threads that are not joined (the server's workers, the import thread) may
// still log while the process exits, after static destructors have run.
Logger& logger() {
  static Logger* instance = new Logger();
  return *instance;
}

bool parse_level(std::string_view text, Level& out) {
  static constexpr std::pair<std::string_view, Level> kLevels[] = {
      {"off", Level::Off},   {"error", Level::Error}, {"warn", Level::Warn},
      {"info", Level::Info}, {"debug", Level::Debug}, {"trace", Level::Trace}};
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& [name, level] : kLevels) {
    if (lower == name) {
      out = level;
      return true;
    }
  }
  return false;
}

bool target_matches(std::string_view pattern, std::string_view target) {
  if (pattern.empty()) return true;
  if (target.size() < pattern.size() || target.substr(0, pattern.size()) != pattern) return false;
  return target.size() == pattern.size() || target.substr(pattern.size(), 2) == "::";
}

const char* level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "OFF";
}

}  // namespace

bool set_filter(std::string_view text) {
  std::vector<Directive> parsed;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view part = text.substr(pos, comma - pos);
    pos = comma + 1;
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    if (part.empty()) continue;
    Level level;
    std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      if (parse_level(part, level)) {
        parsed.push_back({"", level});
      } else {
        parsed.push_back({std::string(part), Level::Trace});  // bare target: every level
      }
    } else {
      if (!parse_level(part.substr(eq + 1), level)) return false;
      parsed.push_back({std::string(part.substr(0, eq)), level});
    }
  }
  // Later directives for the same target win; the longest matching target decides.
  std::vector<Directive> unique;
  for (auto it = parsed.rbegin(); it != parsed.rend(); ++it) {
    bool seen = std::any_of(unique.begin(), unique.end(), [&](const Directive& d) { return d.target == it->target; });
    if (!seen) unique.push_back(*it);
  }
  if (std::none_of(unique.begin(), unique.end(), [](const Directive& d) { return d.target.empty(); })) {
    unique.push_back({"", Level::Error});
  }
  std::stable_sort(unique.begin(), unique.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  auto& l = logger();
  std::unique_lock lock(l.mu);
  l.directives = std::move(unique);
  return true;
}

bool enabled(Level level, std::string_view target) {
  auto& l = logger();
  std::shared_lock lock(l.mu);
  for (const auto& d : l.directives) {
    if (target_matches(d.target, target)) return level != Level::Off && level <= d.level;
  }
  return false;
}

void write(Level level, std::string_view target, std::string_view message) {
  auto& l = logger();
  std::lock_guard lock(l.write_mu);
  l.target_width = std::max(l.target_width, target.size());
  // Messages quote archive text (names, errors): the terminal shows it and obeys none of it.
  std::string line = fmt::format(" {:<5} {:<{}} > {}\n", level_name(level), target, l.target_width, terminal_safe(message));
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace korvane::log
