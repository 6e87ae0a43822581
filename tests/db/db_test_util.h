// Helpers for the post database tests: posts made from real-shaped sources, a database in a
// temporary directory, and captured log lines.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_bson.h"
#include "common/log.h"
#include "db/database.h"
#include "db/database_internal.h"
#include "db/document.h"
#include "db/insert.h"
#include "indexers/indexer.h"
#include "support/temp_dir.h"

namespace korvane::dbtest {

using json = nlohmann::ordered_json;

// A Mastodon Create activity for status `n`, public, with optional media URLs.
inline json as_note(int n, const std::string& published, const std::string& content,
                    const std::vector<std::string>& media = {}) {
  // Status n appears under three addresses: this one is the object's id, with "/activity" added it
  // is the activity's id, and the object's url is the short /@me/n form, which the tests use to
  // look a post up.
  const std::string base = "https://example.social/users/me/statuses/" + std::to_string(n);
  // An explicit array, since a default json value is null: a note without media then carries an
  // empty attachment list instead of null.
  json attachments = json::array();
  for (const auto& url : media) {
    attachments.push_back({{"type", "Document"}, {"mediaType", "image/png"}, {"url", url},
                           {"name", "picture " + url}});
  }
  // nlohmann turns a brace list into an object when each element is a pair starting with a string,
  // and into an array otherwise. So "to" and "cc" become arrays of one string.
  json object = {{"id", base},
                 {"type", "Note"},
                 {"summary", nullptr},
                 {"inReplyTo", nullptr},
                 {"published", published},
                 {"url", "https://example.social/@me/" + std::to_string(n)},
                 {"attributedTo", "https://example.social/users/me"},
                 {"to", {"https://www.w3.org/ns/activitystreams#Public"}},
                 {"cc", {"https://example.social/users/me/followers"}},
                 {"sensitive", false},
                 {"content", "<p>" + content + "</p>"},
                 {"attachment", attachments},
                 {"tag", json::array()}};
  // The publication time is given twice, on the activity and on its object, with the same value.
  return {{"id", base + "/activity"},
          {"type", "Create"},
          {"actor", "https://example.social/users/me"},
          {"published", published},
          {"to", {"https://www.w3.org/ns/activitystreams#Public"}},
          {"cc", {"https://example.social/users/me/followers"}},
          {"object", object}};
}

// A Mastodon Announce (boost) of someone else's status.
inline json as_boost(int n, const std::string& published) {
  const std::string base = "https://example.social/users/me/statuses/" + std::to_string(n);
  // Unlike a Create, the object is a bare URL string, so a boost carries no text of its own.
  return {{"id", base + "/activity"},
          {"type", "Announce"},
          {"actor", "https://example.social/users/me"},
          {"published", published},
          {"to", {"https://www.w3.org/ns/activitystreams#Public"}},
          {"cc", {"https://example.social/users/me/followers"}},
          {"object", "https://other.social/users/them/statuses/" + std::to_string(n)}};
}

// A tweet as in data/tweets.js, with optional photo media URLs. `created_at` in the form
// "Thu Nov 03 08:50:26 +0000 2022".
inline json tweet(const std::string& id, const std::string& created_at, const std::string& text,
                  const std::vector<std::string>& photos = {}, const std::string& screen_name = "") {
  json media = json::array();
  for (const auto& url : photos) {
    media.push_back({{"media_url", url}, {"type", "photo"}, {"url", "https://t.co/x"}});
  }
  json t = {{"id_str", id},
            {"id", id},
            {"created_at", created_at},
            {"full_text", text},
            {"retweeted", false},
            {"entities", {{"hashtags", json::array()}, {"urls", json::array()}}}};
  // Both optional keys are left out altogether when their argument is empty, rather than set to an
  // empty value.
  if (!photos.empty()) t["extended_entities"] = {{"media", media}};
  if (!screen_name.empty()) t["user"] = {{"screen_name", screen_name}};
  return t;
}

// Extracts and validates a source as an import would.
inline db::IndexedPost make_post(db::SourceType type, const json& source) {
  // The BSON document is a temporary that lives until the end of this statement, so the view into
  // it may be used only during the call to extract.
  auto doc = indexers::extract(type, json_to_bson(source).value().view());
  EXPECT_TRUE(doc.ok()) << (doc.ok() ? "" : doc.error().full());
  auto post = db::IndexedPost::from_new_document(std::move(doc).value());
  EXPECT_TRUE(post.ok()) << (post.ok() ? "" : post.error().full());
  return std::move(post).value();
}

inline db::IndexedPost note(int n, const std::string& published, const std::string& content,
                            const std::vector<std::string>& media = {}) {
  return make_post(db::SourceType::activitystreams, as_note(n, published, content, media));
}

inline db::Database open_db(const std::filesystem::path& path) {
  auto opened = db::Database::open(path);
  if (!opened.ok()) {
    // ASSERT macros need a function returning void, and without a database there is nothing to
    // return. The failure is recorded first, then abort ends the whole test program, not just this
    // test.
    ADD_FAILURE() << "open failed: " << opened.error().display();
    std::abort();
  }
  return std::move(opened).value();
}

// Adds the posts with one inserter and commits.
inline void add_posts(db::Database& db, std::vector<db::IndexedPost> posts) {
  auto inserter = db.inserter();
  // gtest evaluates the streamed text only when the check fails, so error() is not reached on a
  // good result. A failed ASSERT returns from this helper, not from the test that called it.
  ASSERT_TRUE(inserter.ok()) << inserter.error().full();
  for (auto& post : posts) {
    // The posts were taken by value, so each can be moved into the inserter; a caller that needs
    // them later passes a copy.
    auto added = inserter->add_status(std::move(post));
    ASSERT_TRUE(added.ok()) << added.error().full();
  }
  auto committed = inserter->commit();
  ASSERT_TRUE(committed.ok()) << committed.error().full();
}

inline std::vector<std::string> urls_of(const db::SearchResult& result) {
  std::vector<std::string> urls;
  // Keeps the order of the page, so comparing two lists also compares the ranking.
  for (const auto& post : result.posts) urls.push_back(post.url);
  return urls;
}

inline std::string read_file(const std::filesystem::path& path) {
  // A file that cannot be opened yields an empty string, the same as an empty file; there is no
  // error to check.
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Log lines written while it lives (all levels of the database's targets).
class LogCapture {
 public:
  LogCapture() {
    // The named targets scrivel and varnel are held at warnings, so their detail does not drown
    // the database's lines. gtest allows one stderr capture at a time, so two of these objects
    // must not be capturing together.
    log::set_filter("trace,scrivel=warn,varnel=warn");
    testing::internal::CaptureStderr();
  }
  ~LogCapture() {
    // An unread capture still has to be ended here, or stderr would stay redirected and the next
    // capture would abort. The filter goes to "error", whatever it was before.
    if (!taken_) testing::internal::GetCapturedStderr();
    log::set_filter("error");
  }
  const std::string& text() {
    if (!taken_) {
      // Taking the text stops the capture for good and later calls return the stored copy. Lines
      // logged after the first text() or contains() are therefore missed, so run the code under
      // test before asking.
      text_ = testing::internal::GetCapturedStderr();
      taken_ = true;
    }
    return text_;
  }
  bool contains(std::string_view needle) { return text().find(needle) != std::string::npos; }

 private:
  bool taken_ = false;
  std::string text_;
};

}  // namespace korvane::dbtest
