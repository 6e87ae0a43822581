// The built program on a real database: archives imported with `korvane import`, then
// `korvane serve` on an ephemeral loopback port, asked over HTTP.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <re2/re2.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/subprocess.h"

namespace korvane::e2e {

// Runs `korvane --db-path <db> import <archive>`; returns the process result.
inline test::ProcessResult korvane_import(const std::filesystem::path& db, const std::filesystem::path& home,
                                          const std::filesystem::path& archive) {
  test::ProcessOptions o;
  o.args = {KORVANE_BINARY, "--db-path", db.string(), "import", archive.string()};
  o.env["KOR_LOG"] = "info";
  o.env["HOME"] = home.string();
  o.timeout = std::chrono::seconds(300);
  return test::run_process(o);
}

// `korvane serve --listen 127.0.0.1:0` on `db`, stopped by the end of its console input.
class ServedDatabase {
 public:
  ServedDatabase(const std::filesystem::path& db, const std::filesystem::path& home) {
    test::ProcessOptions o;
    o.args = {KORVANE_BINARY, "--db-path", db.string(), "serve", "--listen", "127.0.0.1:0"};
    // Only the line with the address and warnings: a full stderr pipe would stall the server.
    o.env["KOR_LOG"] = "warn,korvane::web=info";
    o.env["HOME"] = home.string();
    child_ = std::make_unique<test::ChildProcess>(o);
    RE2 serving(R"(serving on http://127\.0\.0\.1:(\d+)\n)");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
      // A needle that never comes: reads whatever arrives within the slice.
      log_ = child_->read_stderr_until("\x01", std::chrono::milliseconds(200));
      int found = 0;
      if (RE2::PartialMatch(log_, serving, &found)) {
        port_ = found;
        return;
      }
    }
  }
  ~ServedDatabase() {
    child_->close_stdin();
    child_->wait(std::chrono::seconds(30));
  }

  bool serving() const { return port_ != 0; }
  pid_t pid() const { return child_->pid(); }
  int port() const { return port_; }
  const std::string& log() const { return log_; }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(std::chrono::seconds(120));
    return c;
  }

  // The number of posts matching `query`: the "total" of a one-post search page, of the kind
  // given (the server's default when empty).
  std::optional<std::uint64_t> count(const std::string& query, const std::string& kind = "") const {
    httplib::Params params{{"q", query}, {"max", "1"}};
    if (!kind.empty()) params.emplace("kind", kind);
    auto res = client().Post("/search?" + httplib::detail::params_to_query_str(params), "", "text/plain");
    if (!res || res->status != 200) return std::nullopt;
    auto page = nlohmann::json::parse(res->body, nullptr, false);
    if (!page.is_object() || !page.contains("total")) {
      ADD_FAILURE() << query << ": " << res->body;
      return std::nullopt;
    }
    return page["total"].get<std::uint64_t>();
  }

  // Every post matching `query`, in the web representation, page after page.
  std::vector<nlohmann::json> posts(const std::string& query) const {
    std::vector<nlohmann::json> all;
    while (true) {
      httplib::Params params{{"q", query}, {"max", "1000"}, {"offset", std::to_string(all.size())}};
      auto res = client().Post("/search?" + httplib::detail::params_to_query_str(params), "", "text/plain");
      if (!res || res->status != 200) return {};
      auto page = nlohmann::json::parse(res->body, nullptr, false);
      if (!page.is_object() || !page["results"].is_array()) return {};
      for (auto& post : page["results"]) all.push_back(std::move(post));
      if (page["results"].empty() || all.size() >= page["total"].get<std::size_t>()) return all;
    }
  }

 private:
  std::unique_ptr<test::ChildProcess> child_;
  std::string log_;
  int port_ = 0;
};

}  // namespace korvane::e2e
