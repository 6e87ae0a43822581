// A real web service on an ephemeral loopback port over a fresh database, for HTTP tests.
#pragma once

#include <httplib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "state/importer.h"
#include "state/state.h"
#include "support/temp_dir.h"
#include "web/server.h"
#include "common/log.h"
#include "db/database.h"
#include "input/import.h"
#include "support/archive_gen.h"
#include <chrono>
#include <cstdlib>

namespace korvane::web::test {

// The media file the small archive carries, and the attachment name it is stored under.
inline constexpr std::string_view kJpegBytes = "\xFF\xD8\xFF\xE0 not really a jpeg";
// Serves as the zip entry name and, with a leading slash, as the attachment url in the post, so
// one constant keeps the two matching.
inline constexpr const char* kMediaName = "media_attachments/files/1/original/cat.jpg";

namespace fs = std::filesystem;

// A Mastodon zip with `kettles` posts saying "kettle" on distinct days (the first one with a
// picture) and `others` posts saying "teapot".
fs::path write_small_archive(const fs::path& dir, int kettles, int others);

// GoogleTest builds a new fixture object for each test, so each has its own directory, database,
// port and server thread.
class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the importer thread of the service with `run` (the real import by default).
  void start_importer(state::ArchiveImportFn run = state::archive_import);
  // Imports `archive` straight into the database (no queue).
  void import_now(const std::filesystem::path& archive);
  // Polls /status until every queue entry is finished; fails the test after 60 s.
  nlohmann::json wait_for_queue();

  httplib::Client client() const;
  // Meaningful only after SetUp has stored the bound port; before that it yields port 0.
  std::string host_header() const { return "127.0.0.1:" + std::to_string(port_); }
  nlohmann::json post_json(const std::string& target);

  // Declared first and therefore destroyed last, after the state and service that use files below
  // it.
  korvane::test::TempDir dir_;
  state::State state_;
  std::unique_ptr<WebService> service_;
  // Runs the blocking listen() call. It must be joined before destruction, since destroying a
  // joinable std::thread terminates the process.
  std::thread thread_;
  int port_ = 0;
  // Stays null unless the test calls start_importer, and TearDown checks for that.
  std::shared_ptr<state::ImporterControl> importer_;
  // Empty means the variable was not set before the test, so TearDown removes it instead of
  // restoring a value.
  std::optional<std::string> saved_config_home_;
};




namespace detail {

inline std::string create_activity(int n, const std::string& word, bool picture) {
  nlohmann::ordered_json object;
  // The LL suffix gives 64-bit arithmetic; n = 3 yields "109000000000000003".
  std::string id = std::to_string(109000000000000000LL + n);
  char day[32];
  // The day stays within 01 to 28: n = 0 gives 01, n = 27 gives 28, and n = 28 starts again at 01.
  std::snprintf(day, sizeof day, "2024-01-%02dT10:00:00Z", 1 + n % 28);
  object["id"] = "https://example.social/users/me/statuses/" + id;
  object["type"] = "Note";
  object["url"] = "https://example.social/@me/" + id;
  object["content"] = "<p>post " + std::to_string(n) + " about the " + word + "</p>";
  object["attributedTo"] = "https://example.social/users/me";
  object["published"] = day;
  // The braces make a one-element JSON array, not a plain string.
  object["to"] = {"https://www.w3.org/ns/activitystreams#Public"};
  object["cc"] = {"https://example.social/users/me/followers"};
  object["sensitive"] = false;
  // Set even without a picture, so the key is always present as an array.
  object["attachment"] = nlohmann::ordered_json::array();
  if (picture) {
    object["attachment"].push_back({{"type", "Document"},
                                    {"mediaType", "image/jpeg"},
                                    {"url", std::string("/") + kMediaName},
                                    {"name", "a cat"}});
  }
  nlohmann::ordered_json activity;
  activity["id"] = object["id"].get<std::string>() + "/activity";
  activity["type"] = "Create";
  activity["actor"] = "https://example.social/users/me";
  activity["published"] = day;
  activity["to"] = object["to"];
  activity["cc"] = object["cc"];
  activity["object"] = object;
  return activity.dump();
}

}  // namespace detail

// Kettle posts take the first indexes: with kettles = 2 and others = 1, posts 0 and 1 say kettle
// and post 2 says teapot. The picture goes to post 0 whatever its word, and the media file is
// packed in every case.
inline fs::path write_small_archive(const fs::path& dir, int kettles, int others) {
  std::string items;
  for (int i = 0; i < kettles + others; ++i) {
    if (!items.empty()) items += ",";
    items += detail::create_activity(i, i < kettles ? "kettle" : "teapot", i == 0);
  }
  std::string outbox = R"({"@context":"https://www.w3.org/ns/activitystreams","type":"OrderedCollection",)"
                       R"("totalItems":)" + std::to_string(kettles + others) + R"(,"orderedItems":[)" + items + "]}";
  // The name depends only on the two counts, so repeating a call with the same counts and
  // directory gives the same path.
  auto path = dir / ("small-" + std::to_string(kettles) + "-" + std::to_string(others) + ".zip");
  auto written = testsupport::write_archive(
      path, testsupport::Container::Zip,
      {testsupport::file_entry("outbox.json", outbox), testsupport::file_entry(kMediaName, std::string(kJpegBytes))});
  // ASSERT_TRUE works only in functions returning void, so a failed write is recorded here and the
  // path is still returned.
  EXPECT_TRUE(written.ok()) << written.error().full();
  return path;
}

// A failed ASSERT returns early and leaves the later members unset, which TearDown has to cope
// with.
inline void HttpTest::SetUp() {
  if (const char* filter = std::getenv("KOR_LOG")) log::set_filter(filter);
  // Uploads go below the configuration directory: keep them inside the test's directory.
  if (const char* old = std::getenv("XDG_CONFIG_HOME")) saved_config_home_ = old;
  ::setenv("XDG_CONFIG_HOME", (dir_.path() / "config").c_str(), 1);

  auto opened = db::Database::open(dir_.path() / "db");
  ASSERT_TRUE(opened.ok()) << opened.error().display();
  state_ = state::State::from_db(db::make_shared_database(std::move(opened).value()));
  service_ = std::make_unique<WebService>(state_);
  // Port 0 lets the system choose a free port, so parallel test runs do not collide.
  auto bound = service_->bind({"127.0.0.1", 0});
  ASSERT_TRUE(bound.ok()) << bound.error().message();
  port_ = std::stoi(bound->substr(bound->rfind(':') + 1));
  thread_ = std::thread([this] { service_->listen(); });
  // stop() only ends a server that is already listening.
  while (!service_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Also runs after a fatal failure in SetUp, hence the null and joinable checks. The importer ends
// first, then the server is stopped, its thread joined, and only then is the service destroyed.
inline void HttpTest::TearDown() {
  if (importer_) {
    importer_->stop();
    importer_->wait();
  }
  if (service_) service_->stop();
  if (thread_.joinable()) thread_.join();
  service_.reset();
  if (saved_config_home_) {
    ::setenv("XDG_CONFIG_HOME", saved_config_home_->c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
}

// Call it once per test at most, because TearDown stops only the handle held last. A failed start
// ends this helper but not the calling test.
inline void HttpTest::start_importer(state::ArchiveImportFn run) {
  auto started = state::start_importer(state_, std::move(run));
  ASSERT_TRUE(started.ok());
  importer_ = *started;
}

inline void HttpTest::import_now(const fs::path& archive) {
  // Held for the whole import, so other users of this mutex wait until it ends.
  std::lock_guard lock(state_.database->mutex);
  auto imported = input::file_import(state_.database->db, archive, [](float) {});
  ASSERT_TRUE(imported.ok()) << imported.error().full();
}

// An empty queue counts as finished, so the import must be queued before this is called.
inline nlohmann::json HttpTest::wait_for_queue() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  nlohmann::json status;
  while (std::chrono::steady_clock::now() < deadline) {
    auto res = client().Get("/status");
    if (res && res->status == 200) {
      status = nlohmann::json::parse(res->body);
      bool done = true;
      for (const auto& entry : status["import_queue"]) {
        auto text = entry["status"].get<std::string>();
        // "queued" and progress such as "42%" mean unfinished; any other text ends the wait, so
        // callers must check the outcome themselves.
        if (text == "queued" || text.ends_with("%")) done = false;
      }
      if (done) return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The returned value is the last status received, or null if no poll succeeded.
  ADD_FAILURE() << "imports did not finish: " << status.dump();
  return status;
}

inline httplib::Client HttpTest::client() const {
  httplib::Client c("127.0.0.1", port_);
  c.set_read_timeout(60, 0);
  return c;
}

// Sends no body. Without an answer it returns null; a body that is not valid JSON gives a
// discarded value instead of an exception.
inline nlohmann::json HttpTest::post_json(const std::string& target) {
  auto res = client().Post(target.c_str());
  if (!res) {
    ADD_FAILURE() << "no answer for " << target;
    return {};
  }
  EXPECT_EQ(res->status, 200) << target;
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/javascript") << target;
  return nlohmann::json::parse(res->body, nullptr, false);
}

}  // namespace korvane::web::test
