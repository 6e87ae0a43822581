// Shared pieces of the fault, hostile-input and crash tests that drive the built program: the
// program as a one-shot command or as a served instance, raw HTTP, and the stored records.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "support/raw_http.h"
#include "support/subprocess.h"
#include "varnel/varnel.h"

namespace korvane::harden {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What a sanitizer or a crash leaves on standard error; never expected from the program.
inline bool has_crash_report(const std::string& err) {
  return err.find("AddressSanitizer") != std::string::npos || err.find("LeakSanitizer") != std::string::npos ||
         err.find("runtime error:") != std::string::npos || err.find("ThreadSanitizer") != std::string::npos ||
         err.find("terminate called") != std::string::npos;
}

// Whether the program printed its top-level error report (a line that starts with "Error: ").
inline bool has_error_report(const std::string& err) {
  return err.starts_with("Error: ") || err.find("\nError: ") != std::string::npos;
}

// The program with its own database and home (so uploads and XDG directories stay in `home`).
inline test::ProcessOptions korvane(const fs::path& db, const fs::path& home, std::vector<std::string> args) {
  test::ProcessOptions o;
  o.args = {KORVANE_BINARY, "--db-path", db.string()};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.env["KOR_LOG"] = "info";
  o.env["HOME"] = home.string();
  o.env["XDG_CONFIG_HOME"] = std::nullopt;
  o.env["XDG_DATA_HOME"] = std::nullopt;
  o.env["PATH"] = "/nonexistent";  // no browser is ever started
  o.timeout = 600s;
  return o;
}

// One JSON object per line of standard output, as `search` prints them; nullopt if a line is
// not JSON.
inline std::optional<std::vector<nlohmann::json>> json_lines(const std::string& out) {
  std::vector<nlohmann::json> lines;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    auto parsed = nlohmann::json::parse(out.substr(start, end - start), nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    lines.push_back(std::move(parsed));
    start = end + 1;
  }
  return lines;
}

// The URLs under which the store holds a record, read from the store itself (the program must
// not be running on it).
inline std::multiset<std::string> stored_urls(const fs::path& db, std::string* error) {
  std::multiset<std::string> urls;
  varnel::Config config((db / "tables").string());
  auto store = varnel::Database::open(std::move(config));
  if (!store) {
    *error = store.error().to_string();
    return urls;
  }
  auto posts = store->keyspace("posts");
  if (!posts) {
    *error = posts.error().to_string();
    return urls;
  }
  auto it = posts->iter();
  for (; it.valid(); it.next()) urls.emplace(it.key());
  if (!it.status().ok()) *error = it.status().error().to_string();
  return urls;
}

using test::raw_http;

// The status code of a raw HTTP answer, 0 if there is none.
inline int status_of(const std::string& answer) {
  int code = 0;
  RE2::PartialMatch(answer, R"(^HTTP/1\.[01] (\d{3}))", &code);
  return code;
}

// `korvane serve --listen 127.0.0.1:0` with the console on a pipe.
class Served {
 public:
  Served(const fs::path& db, const fs::path& home)
      : child_(korvane(db, home, {"serve", "--listen", "127.0.0.1:0"})) {
    std::string log = child_.read_stderr_until("serving on http://", 300s);
    log = child_.read_stderr_until("\n", 1s);  // the rest of the line
    auto at = log.find("serving on http://127.0.0.1:");
    if (at != std::string::npos) port_ = std::atoi(log.c_str() + at + std::strlen("serving on http://127.0.0.1:"));
    start_log_ = log;
  }

  int port() const { return port_; }
  pid_t pid() const { return child_.pid(); }
  const std::string& start_log() const { return start_log_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(300, 0);
    c.set_connection_timeout(10, 0);
    return c;
  }

  // POST `target` and parse the JSON answer; null on any failure.
  nlohmann::json post_json(const std::string& target) const {
    auto res = client().Post(target);
    if (!res || res->status != 200) return nullptr;
    return nlohmann::json::parse(res->body, nullptr, false);
  }
  nlohmann::json status() const {
    auto res = client().Get("/status");
    if (!res || res->status != 200) return nullptr;
    return nlohmann::json::parse(res->body, nullptr, false);
  }

  // Polls /status until no queue entry is queued or importing.
  nlohmann::json wait_for_queue(std::chrono::seconds limit = 600s) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    nlohmann::json s;
    while (std::chrono::steady_clock::now() < deadline) {
      s = status();
      bool busy = s.is_null();
      if (!busy) {
        for (const auto& e : s["import_queue"]) {
          auto text = e["status"].get<std::string>();
          if (text == "queued" || text.ends_with("%")) busy = true;
        }
      }
      if (!busy) return s;
      std::this_thread::sleep_for(100ms);
    }
    return s;
  }

  void kill() { child_.send_signal(SIGKILL); }
  // Ends the console (end of input) and waits for the exit.
  test::ProcessResult finish(std::chrono::milliseconds limit = 60s) {
    child_.close_stdin();
    return child_.wait(limit);
  }
  test::ChildProcess& child() { return child_; }

 private:
  test::ChildProcess child_;
  int port_ = 0;
  std::string start_log_;
};

// Every file under `root` (not the directories themselves) with its size and modification
// time, except below the directories in `skip`.
inline std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> file_listing(
    const fs::path& root, const std::vector<fs::path>& skip) {
  std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    bool skipped = false;
    for (const auto& s : skip) {
      if (it->path() == s) skipped = true;
    }
    if (skipped) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_directory(ec) && !it->is_symlink(ec)) continue;
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) {
      files[it->path().string()] = {0, {}};
      continue;
    }
    files[it->path().string()] = {it->file_size(ec), it->last_write_time(ec)};
  }
  return files;
}

}  // namespace korvane::harden
