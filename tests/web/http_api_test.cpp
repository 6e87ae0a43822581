// The HTTP API against a real server on an ephemeral loopback port.
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>

#include "db/db_test_util.h"
#include "db/export.h"
#include "state/serving_id.h"
#include "support/raw_http.h"
#include "support/web_repr_reference.h"
#include "web/http_fixture.h"
#include "web/security_headers.h"
#include "web/static_files.h"

namespace korvane::web::test {
namespace {

// Sends requests to a running server and checks what each route answers: pages and static files,
// search and count, attachments, import, status, export and clear. Posts get in through
// import_now, or through the queue once start_importer has been called; a test that starts no
// importer can look at entries that stay queued. The server works on the fixture's state_, so
// tests also read the queue directly and take the database's mutex before they touch its data.
// Requests go through the client library, or over a bare socket where the exact headers matter.
// Refused requests are checked for their effect as well as their status.
std::vector<std::string> keys_of(const nlohmann::json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Keys in the order they appear in the JSON text (nlohmann::json sorts them on parsing).
std::vector<std::string> top_level_keys_in_order(const std::string& text) {
  // parse throws on text that is not JSON, so an error page in its place fails the test.
  auto parsed = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto it = parsed.begin(); it != parsed.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST_F(HttpTest, PageAndStaticFiles) {
  auto c = client();
  // The checks of the page run only when the static table holds it; the cases further down do not
  // depend on it.
  if (StaticFiles::get("index.html")) {
    auto root = c.Get("/");
    auto index = c.Get("/index.html");
    ASSERT_TRUE(root && index);
    EXPECT_EQ(root->status, 200);
    EXPECT_EQ(root->get_header_value("Content-Type"), "text/html");
    // Both addresses must give the same bytes, with the version placeholder already replaced.
    EXPECT_EQ(root->body, index->body);
    EXPECT_EQ(root->body.find("{{VERSION}}"), std::string::npos);
    // The page runs only its own scripts; the header is the one page_policy gives its text.
    EXPECT_EQ(root->get_header_value("Content-Security-Policy"), page_policy(root->body));
    EXPECT_EQ(root->get_header_value("X-Content-Type-Options"), "nosniff");
  }
  struct Case {
    const char* target;
    const char* name;  // the table entry expected, or null for "not found"
    const char* type;
  };
  // A file can be reached with or without the "/static" prefix, and a query string is dropped
  // before the lookup. Names are compared exactly: other letter case or an encoded slash finds
  // nothing.
  const Case kCases[] = {
      {"/static/js/lib.js", "js/lib.js", "text/javascript"},
      {"/js/lib.js", "js/lib.js", "text/javascript"},
      {"/favicon.ico", "favicon.ico", "application/octet-stream"},
      {"/favicon.png", "favicon.png", "image/png"},
      {"/fonts/iosevka-slab-light.ttf", "fonts/iosevka-slab-light.ttf", "font/ttf"},
      {"/highlight/styles/shades-of-purple.css?v=1", "highlight/styles/shades-of-purple.css", "text/css"},
      {"/no/such/file.js", nullptr, nullptr},
      {"/js%2Flib.js", nullptr, nullptr},  // not decoded before the lookup
      {"/JS/LIB.JS", nullptr, nullptr},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.target);
    auto res = c.Get(k.target);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
    // Checked before the table is asked, so the "not found" cases hold whatever files it contains.
    // They carry the nosniff header too.
    if (k.name == nullptr) {
      EXPECT_EQ(res->status, 404);
      continue;
    }
    auto entry = StaticFiles::get(k.name);
    if (!entry) continue;  // the page's files are still arriving in static/
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), k.type);
    // The bytes are compared with the table's entry, so a file may change without a change to this
    // test.
    EXPECT_EQ(res->body, entry->view());
    EXPECT_FALSE(res->has_header("Cache-Control"));
  }
}

TEST_F(HttpTest, WrongMethodsAndUndecodableQueries) {
  auto c = client();
  struct Case {
    const char* method;
    const char* target;
    int status;
  };
  // A known route with another method gives 405, and so does a POST to a path that does not exist.
  // The 400 cases cover a missing q, a value that is no number or is negative, a parameter given
  // twice, and values outside a fixed set. Kinds are matched exactly, so "Likes" and an empty kind
  // fail.
  const Case kCases[] = {
      {"GET", "/search?q=x", 405},       {"GET", "/count?q=x", 405},      {"PUT", "/status", 405},
      {"POST", "/status", 405},          {"DELETE", "/", 405},            {"GET", "/import_queue", 405},
      {"POST", "/import_queue", 405},    {"GET", "/clear", 405},          {"POST", "/nothing/here", 405},
      {"POST", "/search", 400},          {"POST", "/search?offset=1", 400},
      {"POST", "/search?q=a&offset=x", 400}, {"POST", "/search?q=a&max=-1", 400},
      {"POST", "/search?q=a&q=b", 400},  {"POST", "/search?q=a&source=no", 400},
      {"POST", "/search?q=a&source=0&source=1", 400},
      {"POST", "/count", 400},           {"POST", "/count?query=a", 400},
      {"POST", "/search?q=a&kind=mine", 400}, {"POST", "/search?q=a&kind=likes&kind=all", 400},
      {"POST", "/count?q=a&kind=", 400},     {"POST", "/count?q=a&kind=Likes", 400},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(std::string(k.method) + " " + k.target);
    // The request is built by hand so that one loop can send whatever method the table names.
    httplib::Request req;
    req.method = k.method;
    req.path = k.target;
    auto res = c.send(req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, k.status);
    if (k.status == 405) {
      // HTTP requires a 405 answer to list the methods the address does accept.
      EXPECT_FALSE(res->get_header_value("Allow").empty());
    }
    if (k.status == 400) {
      // The reason, as a line of text.
      EXPECT_EQ(res->body, "bad query string\n");
      EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain");
    }
  }
}

TEST_F(HttpTest, SearchPagesAndSorts) {
  // 26 posts match "kettle" and 25 match "teapot", one more than a page of 25 and exactly a page.
  import_now(write_small_archive(dir_.path(), 26, 25));

  auto text = client().Post("/search?q=kettle&max=25");
  ASSERT_TRUE(text);
  // The order of the keys is part of the format, so it is read from the text.
  EXPECT_EQ(top_level_keys_in_order(text->body),
            (std::vector<std::string>{"query", "page_size", "offset", "page", "last_page", "total", "results", "sort"}));
  EXPECT_NE(text->body.find("\n  \"query\": \"kettle\""), std::string::npos) << "two-space pretty print";
  auto page = nlohmann::json::parse(text->body);
  // Pages count from 0: with 26 hits and 25 to a page the last one is (26 - 1) / 25 = 1.
  EXPECT_EQ(page["total"], 26);
  EXPECT_EQ(page["page_size"], 25);
  EXPECT_EQ(page["page"], 0);
  EXPECT_EQ(page["last_page"], 1);
  EXPECT_EQ(page["results"].size(), 25u);
  EXPECT_EQ(page["sort"], "time");
  EXPECT_EQ(top_level_keys_in_order(nlohmann::ordered_json::parse(text->body)["results"][0].dump()).front(), "id");

  // The page number is the offset divided by the page size, 25 / 25 = 1, and one of the 26 posts
  // is left for it.
  auto second = post_json("/search?q=kettle&max=25&offset=25");
  EXPECT_EQ(second["page"], 1);
  EXPECT_EQ(second["results"].size(), 1u);

  // A full page must not announce an empty one after it: (25 - 1) / 25 = 0.
  auto exactly = post_json("/search?q=teapot&max=25");
  EXPECT_EQ(exactly["total"], 25);
  EXPECT_EQ(exactly["last_page"], 0);

  // Without hits the subtraction in that formula would go below zero, so this case has to give 0
  // by itself. The results are still an array.
  auto none = post_json("/search?q=samovar&max=25");
  EXPECT_EQ(none["total"], 0);
  EXPECT_EQ(none["last_page"], 0);
  EXPECT_TRUE(none["results"].is_array() && none["results"].empty());

  // An empty query matches everything, 26 + 25 = 51 posts. Without max the page size is 100, and
  // max=0 means the same.
  auto all = post_json("/search?q=");
  EXPECT_EQ(all["total"], 51);
  EXPECT_EQ(all["page_size"], 100);
  EXPECT_EQ(all["results"].size(), 51u);
  EXPECT_EQ(all["sort"], "time");
  EXPECT_EQ(post_json("/search?q=&max=0")["page_size"], 100);
  EXPECT_EQ(post_json("/search?q=&offset=50&max=25")["page"], 2);

  struct SortCase {
    const char* sort;
    const char* echoed;
  };
  // The answer names the order that was used and not the one asked for: "-time" and an unknown
  // word both come back as "time", without an error.
  for (auto [sort, echoed] : {SortCase{"media", "media"}, SortCase{"media_asc", "media_asc"},
                              SortCase{"time_asc", "time_asc"}, SortCase{"relevance", "relevance"}, SortCase{"-time", "time"},
                              SortCase{"bogus", "time"}}) {
    SCOPED_TRACE(sort);
    EXPECT_EQ(post_json(std::string("/search?q=kettle&sort=") + sort)["sort"], echoed);
  }
  // With one post to a page, the two orders show the two ends of the list.
  auto newest = post_json("/search?q=kettle&max=1")["results"][0]["timef"].get<double>();
  auto oldest = post_json("/search?q=kettle&max=1&sort=time_asc")["results"][0]["timef"].get<double>();
  EXPECT_GT(newest, oldest);
  // One post has an attachment, so it has to come first when sorted by media.
  EXPECT_EQ(post_json("/search?q=&max=1&sort=media")["results"][0]["attachment_count"], 1);

  // Ordinary text never fails ("(kettle" is read as text); an unknown field written as one does.
  EXPECT_FALSE(post_json("/search?q=%28kettle").contains("error"));
  // The decoded query is "note:this", which reads as a search in a field called "note". The answer
  // then holds the error alone, without an empty result list beside it.
  auto broken = post_json("/search?q=note%3Athis");
  ASSERT_TRUE(broken.is_object());
  EXPECT_EQ(keys_of(broken), std::vector<std::string>{"error"});
}

// Likes and bookmarks: left out by default, chosen by "kind" on search and count, echoed by the
// page, shown with their item type and address.
TEST_F(HttpTest, KindsOfItemsOnSearchAndCount) {
  // The archive holds two posts, one like and two bookmarks, five items in all. The like and the
  // first bookmark point to the same address, so that one post is saved in two ways.
  const std::string outbox = R"({"type":"OrderedCollection","orderedItems":[)" + detail::create_activity(0, "kettle", false) +
                             "," + detail::create_activity(1, "kettle", false) + "]}";
  // Mastodon puts the creation time into the upper bits of a status number: 109346066667578609 /
  // 65536 is 1668488566094 milliseconds, which is the time expected of the like below.
  const std::string liked = "https://other.example/users/them/statuses/109346066667578609";
  const auto archive = dir_.path() / "saved.zip";
  ASSERT_TRUE(testsupport::write_archive(
                  archive, testsupport::Container::Zip,
                  {testsupport::file_entry("outbox.json", outbox),
                   testsupport::file_entry("likes.json", R"({"type":"OrderedCollection","orderedItems":[")" + liked + R"("]})"),
                   testsupport::file_entry("bookmarks.json",
                                           R"({"type":"OrderedCollection","orderedItems":[")" + liked +
                                               R"(","https://third.example/notes/9f6pj6hk0i"]})")})
                  .ok());
  import_now(archive);

  struct Case {
    std::string target;
    std::uint64_t total;
    // Of them, the bookmark at third.example, whose address holds no time: on no day.
    std::uint64_t undated = 0;
  };
  // Without a kind the search covers posts alone. A query that names an item type itself still
  // finds the bookmarks, but the host's name finds the like and the bookmark only with kind=all.
  const Case cases[] = {
      {"/search?q=", 2},
      {"/search?q=&kind=posts", 2},
      {"/search?q=&kind=likes", 1},
      {"/search?q=&kind=bookmarks", 2, 1},
      {"/search?q=&kind=all", 5, 1},
      {"/search?q=item_type%3Abookmark", 2, 1},
      {"/search?q=other.example&kind=all", 2},
      {"/search?q=other.example", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto page = post_json(c.target);
    EXPECT_EQ(page["total"], c.total);
    // Cutting the seven characters of "/search" leaves the query string, so the count gets the
    // same parameters.
    auto days = post_json("/count" + c.target.substr(7));
    std::uint64_t counted = 0;
    for (const auto& day : days) counted += day["activitystreams"].get<std::uint64_t>();
    // The days add up to the total less the items without a date. For bookmarks that is 2 - 1 = 1.
    EXPECT_EQ(counted, c.total - c.undated);
  }

  auto text = client().Post("/search?q=&kind=likes");
  ASSERT_TRUE(text);
  // The kind is the last key and appears because the request named one; the plain search above has
  // no such key.
  EXPECT_EQ(top_level_keys_in_order(text->body),
            (std::vector<std::string>{"query", "page_size", "offset", "page", "last_page", "total", "results", "sort", "kind"}));
  auto page = nlohmann::json::parse(text->body);
  EXPECT_EQ(page["kind"], "likes");
  ASSERT_EQ(page["results"].size(), 1u);
  const auto& like = page["results"][0];
  EXPECT_EQ(like["item_type"], "like");
  EXPECT_EQ(like["liked"], liked);
  // The suffix keeps the like's address different from that of the post it is about.
  EXPECT_EQ(like["url"], liked + "#like");
  EXPECT_EQ(like["author"], "them@other.example");
  // The archive gives the address alone. Author and time are both taken from it: the user and host
  // from its path, the time from the status number.
  EXPECT_EQ(like["time"], "2022-11-15T05:02:46.094+00:00");
  // The source is an activity put together from the address and the time derived from it.
  EXPECT_EQ(like["source"], (nlohmann::json{{"type", "Like"}, {"object", liked}, {"published", "2022-11-15T05:02:46.094Z"}}));
  EXPECT_EQ(post_json("/search?q=kettle")["results"][0]["item_type"], "post");
}

// The page is written as text straight away: it must be the bytes the page's JSON tree dumped
// to, posts with broken UTF-8 and an echoed query that needs escaping included.
TEST_F(HttpTest, SearchPageIsTheTreeTextByteForByte) {
  import_now(write_small_archive(dir_.path(), 26, 25));
  {
    // The tweet is added behind the running server's back, so the database's mutex is needed. Its
    // text has bytes that are not UTF-8, a control character, a valid emoji and an encoded half of
    // a surrogate pair, which is not valid UTF-8 either.
    std::lock_guard lock(state_.database->mutex);
    dbtest::add_posts(state_.database->db,
                      {dbtest::make_post(db::SourceType::twitter,
                                         dbtest::tweet("7", "Thu Nov 03 08:50:26 +0000 2022",
                                                       "kettle \xff\xfe\x01 \xf0\x9f\x98\x80 \xed\xa0\x80"))});
  }
  // q and page_size are written out as the server should read them: percent signs decoded, and 100
  // in place of max=0.
  struct Case {
    std::string target;
    std::string q;
    std::uint64_t offset, page_size;
    db::SearchOrder order;
    const char* sort;
  };
  using db::SearchOrder;
  const Case cases[] = {
      {"/search?q=kettle&max=25", "kettle", 0, 25, SearchOrder::Newest, "time"},
      {"/search?q=&offset=50&max=25&sort=media_asc", "", 50, 25, SearchOrder::FewestAttachments, "media_asc"},
      {"/search?q=kettle&max=0&sort=media", "kettle", 0, 100, SearchOrder::MostAttachments, "media"},
      {"/search?q=%22kettle%22%09%E6%9D%B1%F0%9F%98%80&sort=time_asc", "\"kettle\"\t\xe6\x9d\xb1\xf0\x9f\x98\x80", 0,
       100, SearchOrder::Oldest, "time_asc"},
      {"/search?q=kettle&offset=3&max=10&sort=relevance", "kettle", 3, 10, SearchOrder::Relevance, "relevance"},
      {"/search?q=&max=10&sort=relevance", "", 0, 10, SearchOrder::Relevance, "relevance"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    std::string want;
    {
      // Held while the reference is built and let go at the end of the scope, before the requests
      // are sent.
      std::lock_guard lock(state_.database->mutex);
      auto found = state_.database->db.search(c.q, c.offset, c.page_size, c.order);
      ASSERT_TRUE(found.ok()) << found.error().full();
      nlohmann::ordered_json page;
      // ordered_json writes keys in the order they were set, so these assignments have to follow
      // the order of the page.
      page["query"] = c.q;
      page["page_size"] = c.page_size;
      page["offset"] = c.offset;
      page["page"] = c.offset / c.page_size;
      // The counts are unsigned: with a total of 0, subtracting 1 would wrap to a huge number,
      // hence the separate case.
      page["last_page"] = found->total == 0 ? 0 : (found->total - 1) / c.page_size;
      page["total"] = found->total;
      page["results"] = nlohmann::ordered_json::array();
      for (std::size_t i = 0; i < found->posts.size(); ++i) {
        auto tree = korvane::test::web_repr_tree(found->posts[i]);
        // Highlights belong to the post at the same index; at() throws if there are fewer of them
        // than posts.
        const db::Highlights& h = found->highlights.at(i);
        auto spans = [](const std::vector<db::Span>& list) {
          auto out = nlohmann::ordered_json::array();
          // A span becomes a pair of numbers, begin and end.
          for (const auto& s : list) out.push_back({s.begin, s.end});
          return out;
        };
        auto attachments = nlohmann::ordered_json::array();
        for (const auto& a : h.attachments) attachments.push_back({{"index", a.index}, {"spans", spans(a.spans)}});
        // Added after the post's own members, so it is the last key of a result.
        tree["highlights"] = {{"body", spans(h.body)}, {"summary", spans(h.summary)}, {"attachments", attachments}};
        page["results"].push_back(tree);
      }
      page["sort"] = c.sort;
      want = korvane::test::dumped(page, 2);
    }
    auto res = client().Post(c.target);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, want);
    // source=1 is the default said aloud, so the bytes must not change.
    auto with_source = client().Post(c.target + "&source=1");
    ASSERT_TRUE(with_source);
    EXPECT_EQ(with_source->body, want);
    // source=0: the same page, every result without its source member.
    auto light = client().Post(c.target + "&source=0");
    ASSERT_TRUE(light);
    // Taking the source members out of the expected page shows that source=0 changes nothing else
    // in it.
    auto tree = nlohmann::ordered_json::parse(want);
    for (auto& result : tree["results"]) result.erase("source");
    EXPECT_EQ(light->body, korvane::test::dumped(tree, 2));
    // With no results there is nothing to leave out and the sizes would be equal.
    if (!tree["results"].empty()) EXPECT_LT(light->body.size(), want.size());
  }
}

TEST_F(HttpTest, CountsAndAttachments) {
  import_now(write_small_archive(dir_.path(), 3, 1));
  auto text = client().Post("/count?q=kettle");
  ASSERT_TRUE(text);
  auto days = nlohmann::json::parse(text->body);
  // The three matching posts are on days of their own, so there are three entries, the earliest
  // first.
  ASSERT_EQ(days.size(), 3u);
  EXPECT_EQ(top_level_keys_in_order(nlohmann::ordered_json::parse(text->body)[0].dump()),
            (std::vector<std::string>{"time", "twitter", "activitystreams", "bluesky"}));
  EXPECT_EQ(days[0]["time"], 20240101);
  EXPECT_EQ(days[0]["activitystreams"], 1);
  // A source without posts on a day is written as 0 and not left out.
  EXPECT_EQ(days[0]["twitter"], 0);
  // The days are written as text, in the layout of the API's other answers.
  EXPECT_EQ(text->body, nlohmann::ordered_json::parse(text->body).dump(2));
  // No hits gives an empty array with status and form unchanged, while a query that cannot be read
  // gives an error object.
  auto none = client().Post("/count?q=nowhere");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->body, "[]");
  EXPECT_TRUE(post_json("/count?q=note%3Athis").contains("error"));

  auto c = client();
  // The part after the source's name is the file's path inside the archive.
  std::string target = std::string("/attachment/activitystreams/") + kMediaName;
  auto jpeg = c.Get(target.c_str());
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(jpeg->status, 200);
  EXPECT_EQ(jpeg->get_header_value("Content-Type"), "image/jpeg");
  EXPECT_EQ(jpeg->body, kJpegBytes);
  // Without this header a browser keeps scripts of other origins from reading the file.
  EXPECT_FALSE(jpeg->has_header("Access-Control-Allow-Origin"));

  // Whatever the page asks for, an archive's file goes out as passive media or as a download
  // that runs nothing, sniffed as nothing else, and sandboxed when opened on its own.
  struct TypeCase {
    const char* query;
    const char* type;
    bool download;
  };
  // The asked type is used when it is a passive one such as video. A malformed type or one that
  // could run scripts falls back to the type of the file's name. None of these cases turns into a
  // download.
  const TypeCase kTypes[] = {
      {"", "image/jpeg", false},
      {"?media_type=video/mp4", "video/mp4", false},
      {"?media_type=not%20a%20type", "image/jpeg", false},
      {"?media_type=text/html", "image/jpeg", false},  // the name's type, not the asked one
  };
  for (const auto& k : kTypes) {
    SCOPED_TRACE(k.query);
    auto res = c.Get((target + k.query).c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), k.type);
    EXPECT_EQ(res->has_header("Content-Disposition"), k.download);
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_TRUE(res->get_header_value("Content-Security-Policy").starts_with("sandbox;"));
  }

  // A path that names no stored file is 404, and a request without a path is 400.
  auto missing = c.Get("/attachment/activitystreams/media_attachments/none.png");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404) << "a file the archive does not hold is not a success";
  auto empty_glob = c.Get("/attachment/activitystreams/");
  ASSERT_TRUE(empty_glob);
  EXPECT_EQ(empty_glob->status, 400);
}

TEST_F(HttpTest, ImportByTextPathsAndClearingTheQueue) {
  auto c = client();
  // One line each for the forms a pasted path can take: spaces around it, single or double quotes,
  // a file address with an encoded space and a line ending in CR LF. The blank line must not
  // become an entry.
  std::string body =
      "  'file:///tmp/my%20archive.zip'  \r\n"
      "\n"
      "/home/someone/b.zip\n"
      "\"/tmp/100%25 sure.zip\"\n";
  auto res = c.Post("/import", body, "text/plain; charset=utf-8");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "k");
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain");

  // No importer is started in this test, so the entries stay queued in the order they were sent.
  auto status = nlohmann::json::parse(c.Get("/status")->body);
  ASSERT_EQ(status["import_queue"].size(), 3u);
  EXPECT_EQ(status["import_queue"][0]["path"], "/tmp/my archive.zip");
  EXPECT_EQ(status["import_queue"][1]["path"], "/home/someone/b.zip");
  EXPECT_EQ(status["import_queue"][2]["path"], "/tmp/100%25 sure.zip") << "no :// so no decoding";
  EXPECT_EQ(status["import_queue"][0]["status"], "queued");
  EXPECT_EQ(keys_of(status["import_queue"][0]), (std::vector<std::string>{"path", "status"}));

  // A typed path has no shell: korvane expands ~ and ~user itself, inside the quotes a file
  // manager's "copy path" adds; an unknown user leaves the path as typed.
  const char* old_home = std::getenv("HOME");
  // Copied at once, because setenv may change or free the text getenv points to.
  std::string saved_home = old_home != nullptr ? old_home : "";
  ::setenv("HOME", "/home/tester", 1);
  const passwd* me = ::getpwuid(::getuid());
  ASSERT_NE(me, nullptr);
  // getpwuid returns storage that a later lookup may overwrite, and the request below looks up
  // users in this same process, so both strings are copied first.
  std::string my_name = me->pw_name;
  std::string my_home = me->pw_dir;
  // The last line shows that a ~ counts only at the start of a path. The named user's folder comes
  // from the user database, which is why it is not the folder HOME has been set to.
  auto tilde = c.Post("/import",
                      "~/Downloads/x.tar.gz\n'~/in quotes.zip'\n~" + my_name + "/a.zip\n~\n~no_such_user_kv/b.zip\n/tmp/~/c.zip\n",
                      "text/plain");
  // Put back before the result is checked: a failed ASSERT leaves the test at once and would leave
  // the changed HOME to the tests after it.
  if (old_home != nullptr) ::setenv("HOME", saved_home.c_str(), 1);
  else ::unsetenv("HOME");
  ASSERT_TRUE(tilde);
  // These six join the three entries already waiting, so they start at index 3.
  auto expanded = nlohmann::json::parse(c.Get("/status")->body)["import_queue"];
  ASSERT_EQ(expanded.size(), 9u);
  EXPECT_EQ(expanded[3]["path"], "/home/tester/Downloads/x.tar.gz");
  EXPECT_EQ(expanded[4]["path"], "/home/tester/in quotes.zip");
  EXPECT_EQ(expanded[5]["path"], my_home + "/a.zip");
  EXPECT_EQ(expanded[6]["path"], "/home/tester");
  EXPECT_EQ(expanded[7]["path"], "~no_such_user_kv/b.zip");
  EXPECT_EQ(expanded[8]["path"], "/tmp/~/c.zip");

  httplib::Request del;
  del.method = "DELETE";
  del.path = "/import_queue";
  // DELETE empties the queue; the status read afterwards has to show an empty array.
  auto cleared = c.send(del);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->status, 200);
  EXPECT_EQ(cleared->body, "");
  EXPECT_TRUE(nlohmann::json::parse(c.Get("/status")->body)["import_queue"].empty());

  // The client library always adds a Content-Type, so this one goes over a bare socket.
  auto raw = korvane::test::raw_http(port_, "POST /import HTTP/1.1\r\nHost: " + host_header() +
                                    "\r\nContent-Length: 10\r\nConnection: close\r\n\r\n/tmp/x.zip");
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 400")) << raw;
  EXPECT_TRUE(raw.ends_with("\r\n\r\nno content type given: send paths as text/plain or archives as multipart/form-data\n"))
      << raw;
  // A type that is given but not supported is 415, a missing one is 400. The text of both names
  // the two accepted forms.
  auto json_type = c.Post("/import", "{}", "application/json");
  ASSERT_TRUE(json_type);
  EXPECT_EQ(json_type->status, 415);
  EXPECT_EQ(json_type->body,
            "unsupported content type application/json: send paths as text/plain or archives as multipart/form-data\n");
  // Neither refused request may have put anything in the queue.
  EXPECT_TRUE(state_.queue.entries().empty());
}

TEST_F(HttpTest, UploadsAreStoredAndQueuedInPartOrder) {
  // The first name tries to climb out of the folder, the second part is not a file field and must
  // be skipped, and the third has no name.
  httplib::MultipartFormDataItems items = {
      {"file", "first archive bytes", "../../etc/first.zip", "application/zip"},
      {"note", "ignored", "", "text/plain"},
      {"file", "second archive bytes", "", "application/octet-stream"},
  };
  auto res = client().Post("/import", items);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "k");

  // Two entries for three parts, in the order of the file parts.
  auto entries = state_.queue.entries();
  ASSERT_EQ(entries.size(), 2u);
  auto uploads = dir_.path() / "config/korvane/uploads";
  fs::path first(entries[0]->path());
  fs::path second(entries[1]->path());
  // Stored under generated names (keeping the suffix the import dispatches on); the client's
  // name is only shown.
  constexpr const char* kUuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";
  EXPECT_EQ(first.parent_path(), uploads);
  // The digits fixed in the pattern are those of a version 4 UUID, one that is generated at
  // random.
  EXPECT_TRUE(RE2::FullMatch(first.filename().string(), std::string(kUuid) + "\\.zip")) << first;
  // Of the sent path only the last part is kept for display.
  EXPECT_EQ(entries[0]->display_name(), "first.zip");
  EXPECT_EQ(second.parent_path(), uploads);
  // Without a sent name there is no suffix to keep, so the file's name is the bare UUID, and
  // "upload" is shown.
  EXPECT_TRUE(RE2::FullMatch(second.filename().string(), kUuid)) << second;
  EXPECT_EQ(entries[1]->display_name(), "upload");
  EXPECT_EQ(nlohmann::json::parse(client().Get("/status")->body)["import_queue"][0]["path"], "first.zip");
  // These files are the server's own copies, so they can be deleted once imported.
  EXPECT_TRUE(entries[0]->remove_after_import() && entries[1]->remove_after_import());
  std::ifstream in(first);
  std::string stored((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(stored, "first archive bytes");

  // The same name again must not overwrite the copy still waiting in the queue.
  ASSERT_TRUE(client().Post("/import", httplib::MultipartFormDataItems{{"file", "other", "first.zip", ""}}));
  auto again = state_.queue.entries();
  ASSERT_EQ(again.size(), 3u);
  // The name shown may repeat, but the stored path must differ.
  EXPECT_NE(again[2]->path(), again[0]->path());
  // Opened anew to read what is on disk after the second upload.
  std::ifstream still(first);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(still)), {}), "first archive bytes");
}

TEST_F(HttpTest, UploadThenImportThenSearch) {
  start_importer();
  // Four posts with "kettle", two with "teapot" and one media file, the numbers the status line
  // has to report.
  auto archive = write_small_archive(dir_.path(), 4, 2);
  std::ifstream in(archive, std::ios::binary);
  // Read in binary and sent as the body of a file part, as a browser would upload it.
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  auto res = client().Post("/import", httplib::MultipartFormDataItems{{"file", bytes, "mine.zip", "application/zip"}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->body, "k");

  // The import runs on its own thread, so the results can be checked only after the queue has
  // settled.
  auto status = wait_for_queue();
  ASSERT_EQ(status["import_queue"].size(), 1u);
  EXPECT_EQ(status["import_queue"][0]["status"],
            "imported (6 items read, 6 new, 0 updated, 0 unchanged, 0 rejected, "
            "1 media files stored, 0 media files unreadable, 0 referenced media not in the archive)");
  EXPECT_FALSE(fs::exists(dir_.path() / "config/korvane/uploads/mine.zip")) << "the copy is removed";
  EXPECT_EQ(post_json("/search?q=kettle")["total"], 4);
  EXPECT_EQ(post_json("/search?q=")["total"], 6);

  // A second import of a missing path fails without stopping the importer.
  ASSERT_TRUE(client().Post("/import", "/no/such/archive.zip\n", "text/plain"));
  status = wait_for_queue();
  // Finished entries stay in the list: the first import is still there beside the failed one.
  ASSERT_EQ(status["import_queue"].size(), 2u);
  EXPECT_TRUE(status["import_queue"][1]["status"].get<std::string>().starts_with("failed (")) << status;
}

TEST_F(HttpTest, StatusAnswersAtOnceWhileAnImportHoldsTheDatabase) {
  // The first reading is taken with no import running and serves as the opposite of the busy one
  // below.
  auto idle = nlohmann::json::parse(client().Get("/status")->body);
  EXPECT_EQ(idle["version"], "0.17.0");
  // The path is written inside a pair of quotes, which belong to the value.
  EXPECT_EQ(idle["storage_location"], "\"" + (dir_.path() / "db").string() + "\"");
  EXPECT_GT(idle["storage_size"].get<std::uint64_t>(), 0u);
  EXPECT_TRUE(idle["import_queue"].is_array() && idle["import_queue"].empty());
  EXPECT_TRUE(idle["attachments_url"].is_null());
  EXPECT_TRUE(idle["changelog"].get<std::string>().starts_with("<h1>Changelog</h1>"));
  EXPECT_EQ(top_level_keys_in_order(client().Get("/status")->body),
            (std::vector<std::string>{"version", "storage_location", "storage_size", "import_queue",
                                      "attachments_url", "changelog", "serving_id"}));
  // The server runs in the test's own process, so both sides see the same id.
  EXPECT_EQ(idle["serving_id"], state::serving_id());
  EXPECT_EQ(idle["serving_id"].get<std::string>().size(), 32u);

  // An import that stops half-way, holding the database lock, until the test lets it go.
  std::mutex mu;
  std::condition_variable cv;
  bool halfway = false;
  bool release = false;
  // Stands in for the real import and runs on the importer's thread. It reports progress first,
  // then says that it is halfway and sleeps until release is set. The predicate keeps a stray
  // wakeup from ending the wait.
  start_importer([&](db::Database&, const fs::path&, const state::ProgressFn& progress) -> Result<void> {
    progress(0.426f);
    std::unique_lock lock(mu);
    halfway = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return ok();
  });
  state_.queue.push("/tmp/held.zip", false);
  {
    std::unique_lock lock(mu);
    // Waiting for the flag makes certain that the next status request falls inside the import.
    cv.wait(lock, [&] { return halfway; });
  }
  auto busy = nlohmann::json::parse(client().Get("/status")->body);
  // The storage fields need the database, so while it is held they are empty and 0 instead of
  // making the request wait.
  EXPECT_EQ(busy["storage_location"], "");
  EXPECT_EQ(busy["storage_size"], 0);
  // The progress of 0.426 is shown as a rounded percentage: 42.6 becomes 43.
  EXPECT_EQ(busy["import_queue"][0]["status"], "43%");

  // Clearing the queue meanwhile empties the list; the import goes on.
  httplib::Request del;
  del.method = "DELETE";
  del.path = "/import_queue";
  ASSERT_TRUE(client().send(del));
  // The running entry leaves the list as well, though its import is still asleep.
  EXPECT_TRUE(nlohmann::json::parse(client().Get("/status")->body)["import_queue"].empty());
  {
    // The flag is set under the mutex, so the importer cannot check it and fall asleep between the
    // change and the wakeup.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
}

TEST_F(HttpTest, ExportStreamsAZipOfEverything) {
  import_now(write_small_archive(dir_.path(), 2, 1));
  auto res = client().Get("/export");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/zip");
  // The name carries the date and time down to the second.
  EXPECT_TRUE(RE2::FullMatch(res->get_header_value("Content-Disposition"),
                             R"(attachment; filename="korvane-archive-\d{4}-\d\d-\d\d--\d\d-\d\d-\d\d\.zip")"))
      << res->get_header_value("Content-Disposition");

  zip_error_t error;
  zip_error_init(&error);
  // The archive is opened straight from the answer's body. The 0 leaves the bytes with the
  // response, which has to outlive the open archive.
  zip_source_t* source = zip_source_buffer_create(res->body.data(), res->body.size(), 0, &error);
  ASSERT_NE(source, nullptr);
  // Once opened, the archive owns the source, and zip_close releases both.
  zip_t* zip = zip_open_from_source(source, ZIP_RDONLY, &error);
  ASSERT_NE(zip, nullptr) << zip_error_strerror(&error);
  std::vector<std::string> names;
  for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) names.push_back(zip_get_name(zip, i, 0));
  // Guards the slices below, which take the first six names.
  ASSERT_GE(names.size(), 6u);
  // The first six entries have a fixed order: the folder, its description, a file of posts for
  // each source and the attachments folder.
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 6),
            (std::vector<std::string>{"korvane-export/", "korvane-export/korvane-export.json",
                                      "korvane-export/activitystreams.jsonlines", "korvane-export/twitter.jsonlines",
                                      "korvane-export/bluesky.jsonlines", "korvane-export/attachments/"}));
  // The source types' groups come in any order; each folder before its files.
  std::string media = std::string("korvane-export/attachments/activitystreams/") + kMediaName;
  // A set takes the remaining names in whatever order they come.
  std::set<std::string> rest(names.begin() + 6, names.end());
  EXPECT_EQ(rest, (std::set<std::string>{"korvane-export/attachments/activitystreams/",
                                         "korvane-export/attachments/twitter/", "korvane-export/attachments/bluesky/",
                                         media}));
  // A missing name gives the length of the list, so it would not pass as standing before the media
  // file.
  auto position = [&](const std::string& name) { return std::find(names.begin(), names.end(), name) - names.begin(); };
  EXPECT_LT(position("korvane-export/attachments/activitystreams/"), position(media));
  zip_stat_t st;
  ASSERT_EQ(zip_stat(zip, "korvane-export/activitystreams.jsonlines", 0, &st), 0);
  EXPECT_GT(st.size, 0u);
  zip_close(zip);
}

// The search's query, kind and order select what the route writes; the format names the file.
TEST_F(HttpTest, ExportOfASearchsResults) {
  // Three posts match "kettle" and two match "teapot", which the line counts below rely on.
  import_now(write_small_archive(dir_.path(), 3, 2));
  struct Case {
    std::string target;
    int status;
    std::string content_type;
    std::string extension;
    std::size_t lines;  // CSV: records after the header
  };
  // An export with a format needs a query, although an export without parameters takes everything.
  // An unknown format or kind is refused and not replaced by a default.
  const Case cases[] = {
      {"/export?q=kettle&format=csv", 200, "text/csv; charset=utf-8", "csv", 3},
      {"/export?q=teapot&format=jsonl&sort=time_asc", 200, "application/jsonl; charset=utf-8", "jsonl", 2},
      {"/export?q=kettle&format=zip", 200, "application/zip", "zip", 0},
      {"/export?q=kettle&format=pdf", 400, "", "", 0},
      {"/export?format=csv", 400, "", "", 0},
      {"/export?q=kettle&kind=everything", 400, "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto res = client().Get(c.target);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, c.status) << res->body;
    // Refused requests have no file to look at.
    if (c.status != 200) continue;
    EXPECT_EQ(res->get_header_value("Content-Type"), c.content_type);
    EXPECT_TRUE(RE2::FullMatch(res->get_header_value("Content-Disposition"),
                               R"(attachment; filename="korvane-results-[-0-9]+\.)" + c.extension + "\""));
    if (c.extension == "zip") {
      // The media file of the matching posts goes along, and the header gives the counts, so the
      // archive need not be opened here.
      EXPECT_EQ(res->get_header_value(db::kExportCountsHeader), "posts=3 likes=0 bookmarks=0 media=1 missing=0");
      continue;
    }
    // Counting line ends counts records as long as no field holds a line break, which is so for
    // these posts.
    const auto newlines = static_cast<std::size_t>(std::count(res->body.begin(), res->body.end(), '\n'));
    if (c.extension == "csv") {
      // The three bytes are the UTF-8 byte order mark, by which spreadsheet programs recognise the
      // encoding. Searching backwards from position 0 is a test for a prefix.
      EXPECT_EQ(res->body.rfind("\xEF\xBB\xBFtime,source,url,", 0), 0u);
      // The header row adds one line; the JSON lines form has none.
      EXPECT_EQ(newlines, c.lines + 1);
    } else {
      EXPECT_EQ(newlines, c.lines);
    }
  }
}

TEST_F(HttpTest, ClearEmptiesTheDatabase) {
  import_now(write_small_archive(dir_.path(), 2, 0));
  auto res = client().Post("/clear");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "");
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain");
  // The search still works after clearing and finds nothing, so the database is left usable.
  EXPECT_EQ(post_json("/search?q=")["total"], 0);
}

TEST_F(HttpTest, ForeignHostsAndOriginsAreRefused) {
  // One post is stored so that a clear that got through would show in the total.
  import_now(write_small_archive(dir_.path(), 1, 0));
  auto c = client();
  // A page whose host name leads to this machine reaches the server but sends its own name as the
  // host, and is told apart by that.
  auto rebound = c.Get("/status", {{"Host", "evil.example:" + std::to_string(port_)}});
  ASSERT_TRUE(rebound);
  EXPECT_EQ(rebound->status, 403);
  // The right address with another port is a different host as well.
  auto other_port = c.Get("/", {{"Host", "127.0.0.1:1"}});
  ASSERT_TRUE(other_port);
  EXPECT_EQ(other_port->status, 403);

  // An unrelated site, the "null" a browser sends for an origin it will not name, and another
  // server on the same machine. The port is part of an origin, so the last one is foreign too.
  for (const char* origin : {"http://evil.example", "null", "http://127.0.0.1:1"}) {
    SCOPED_TRACE(origin);
    auto cleared = c.Post("/clear", {{"Origin", origin}}, "", "text/plain");
    ASSERT_TRUE(cleared);
    EXPECT_EQ(cleared->status, 403);
    auto queued = c.Post("/import", {{"Origin", origin}}, "/tmp/x.zip", "text/plain");
    ASSERT_TRUE(queued);
    EXPECT_EQ(queued->status, 403);
  }
  // The status alone would not show that the route did not run, so the queue and the total are
  // checked.
  EXPECT_TRUE(state_.queue.entries().empty());
  EXPECT_EQ(post_json("/search?q=")["total"], 1) << "nothing was cleared";

  // The page's own requests go through.
  std::string own = "http://" + host_header();
  auto search = c.Post("/search?q=kettle", {{"Origin", own}}, "", "text/plain");
  ASSERT_TRUE(search);
  EXPECT_EQ(search->status, 200);
  // The name "localhost" is accepted beside the numeric address.
  auto local = c.Get("/status", {{"Host", "localhost:" + std::to_string(port_)}});
  ASSERT_TRUE(local);
  EXPECT_EQ(local->status, 200);
  // Comes last because it does remove the post.
  auto cleared = c.Post("/clear", {{"Origin", own}}, "", "text/plain");
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->status, 200);
}

TEST_F(HttpTest, WritesAreJudgedByRefererWithoutOriginAndEmptyHostsAreRefused) {
  import_now(write_small_archive(dir_.path(), 1, 0));
  auto c = client();
  // Without an Origin header the Referer decides, so a form on another site cannot get by through
  // the missing header.
  auto foreign = c.Post("/clear", {{"Referer", "http://evil.example/attack.html"}}, "", "text/plain");
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
  auto queued = c.Post("/import", {{"Referer", "http://evil.example/"}}, "/tmp/x.zip", "text/plain");
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->status, 403);
  // As with a foreign origin, neither write may have had an effect.
  EXPECT_TRUE(state_.queue.entries().empty());
  EXPECT_EQ(post_json("/search?q=")["total"], 1) << "nothing was cleared";

  // The parser drops an empty header; it must still not pass for an absent one.
  auto empty_host = korvane::test::raw_http(port_, "GET /status HTTP/1.1\r\nHost: \r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(empty_host.starts_with("HTTP/1.1 403")) << empty_host;
  // A request with no Host header at all is let through. Browsers do send one, so this is some
  // other client.
  auto no_host = korvane::test::raw_http(port_, "GET /status HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(no_host.starts_with("HTTP/1.1 200")) << no_host.substr(0, 100);

  // The Referer is a whole address with path and query; its origin is what has to match.
  auto own = c.Post("/clear", {{"Referer", "http://" + host_header() + "/?q=kettle"}}, "", "text/plain");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->status, 200);
}

TEST_F(HttpTest, AnyUploadNameIsKeptAndSaveFailuresShowInTheQueue) {
  // 304 characters, more than the 255 that common file systems allow for a name.
  const std::string long_name = std::string(300, 'x') + ".zip";
  auto res = client().Post("/import", httplib::MultipartFormDataItems{
                                          {"file", "long", long_name, "application/zip"},
                                          {"file", "lines", "a\rb\x1b.zip", "application/zip"},
                                      });
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "k");
  auto entries = state_.queue.entries();
  ASSERT_EQ(entries.size(), 2u);
  // Both must be stored and waiting. The name shown is at most 255 bytes long and has no line
  // breaks or escape characters that could upset a terminal or a log.
  for (const auto& entry : entries) {
    SCOPED_TRACE(entry->display_name());
    EXPECT_EQ(entry->status().kind, state::ImportStatus::Kind::Queued);
    EXPECT_TRUE(fs::is_regular_file(entry->path()));
    EXPECT_LE(entry->display_name().size(), 255u);
    EXPECT_EQ(entry->display_name().find_first_of("\r\n\x1b"), std::string::npos);
  }
  // The cut falls inside the run of x, so the shown name loses its suffix. The stored file has a
  // generated name and is not affected.
  EXPECT_EQ(entries[0]->display_name(), std::string(255, 'x'));

  // Dropping the queue removes the copies that were never imported.
  state_.queue.clear();
  // The test's own list still holds the entries, so it has to be emptied as well before the folder
  // is checked.
  entries.clear();
  EXPECT_TRUE(fs::is_empty(dir_.path() / "config/korvane/uploads"));

  // Nowhere to save: the failure is an entry of the queue, not a silent "k".
  fs::remove_all(dir_.path() / "config/korvane/uploads");
  // A plain file under the folder's name makes saving fail, whatever rights the test runs with.
  // The stream is a temporary and is closed at the end of the statement.
  std::ofstream(dir_.path() / "config/korvane/uploads") << "a file where the folder should be";
  auto failed = client().Post("/import", httplib::MultipartFormDataItems{{"file", "bytes", "mine.zip", ""}});
  ASSERT_TRUE(failed);
  auto status = nlohmann::json::parse(client().Get("/status")->body);
  ASSERT_EQ(status["import_queue"].size(), 1u);
  // The entry keeps the client's name and is already marked as failed, though no importer runs
  // here.
  EXPECT_EQ(status["import_queue"][0]["path"], "mine.zip");
  EXPECT_TRUE(status["import_queue"][0]["status"].get<std::string>().starts_with("failed (could not save the upload"))
      << status;
}

TEST_F(HttpTest, OneRequestQueuesAtMostAThousandPaths) {
  // Builds a body with n different paths, one to a line.
  auto lines = [](int n) {
    std::string body;
    for (int i = 0; i < n; ++i) body += "/tmp/archive-" + std::to_string(i) + ".zip\n";
    return body;
  };
  // One path over the limit refuses the whole request, so the first thousand are not queued
  // either.
  auto too_many = client().Post("/import", lines(1001), "text/plain");
  ASSERT_TRUE(too_many);
  EXPECT_EQ(too_many->status, 413);
  EXPECT_TRUE(state_.queue.entries().empty()) << "all or nothing";
  // Blank lines do not count towards the limit: the body has more than a thousand lines but
  // exactly a thousand paths.
  auto enough = client().Post("/import", lines(1000) + "\n\n", "text/plain");
  ASSERT_TRUE(enough);
  EXPECT_EQ(enough->status, 200);
  EXPECT_EQ(state_.queue.entries().size(), 1000u);
}

TEST_F(HttpTest, SearchesAnswerWhileAnImportHoldsTheWriteLock) {
  // The posts have to be there beforehand, since the import started below adds none.
  import_now(write_small_archive(dir_.path(), 2, 1));
  std::mutex mu;
  std::condition_variable cv;
  bool halfway = false;
  bool release = false;
  // Stands in for an import that holds the database for writing while the test sends its reads.
  start_importer([&](db::Database&, const fs::path&, const state::ProgressFn&) -> Result<void> {
    std::unique_lock lock(mu);
    halfway = true;
    cv.notify_all();
    // Bounded, so a search that waits for the import fails the test instead of hanging it.
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
    return ok();
  });
  state_.queue.push("/tmp/held.zip", false);
  {
    std::unique_lock lock(mu);
    // From here on the import is known to be inside its wait, so the reads do overlap it.
    cv.wait(lock, [&] { return halfway; });
  }
  auto c = client();
  // Shorter than the 20 seconds the import can hold out, so a read that is blocked fails while the
  // lock is still held.
  c.set_read_timeout(10, 0);
  // The three kinds of reads: posts, counts by day and a stored file.
  auto search = c.Post("/search?q=kettle");
  auto counts = c.Post("/count?q=kettle");
  auto media = c.Get((std::string("/attachment/activitystreams/") + kMediaName).c_str());
  bool import_still_running = false;
  {
    std::lock_guard lock(mu);
    import_still_running = !release;
    // Released before the results are checked, because a failed ASSERT leaves the test at once and
    // the importer would sit out its full wait.
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(import_still_running);
  ASSERT_TRUE(search && counts && media) << "reads waited for the import";
  EXPECT_EQ(nlohmann::json::parse(search->body)["total"], 2);
  EXPECT_EQ(nlohmann::json::parse(counts->body).size(), 2u);
  EXPECT_EQ(media->status, 200);
}

TEST_F(HttpTest, SearchesDuringARealImportSeeWholeCommittedStates) {
  start_importer();
  // Large enough to leave time for searches while the import is running.
  constexpr int kPosts = 3000;
  auto archive = write_small_archive(dir_.path(), kPosts, 0);
  state_.queue.push(archive.string(), false);
  // Every answer during the import is a clean one; the total only grows, to all of the posts.
  std::uint64_t last = 0;
  // The limit turns an import that does not end into a failure of the test.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  bool finished = false;
  int searches = 0;
  while (!finished && std::chrono::steady_clock::now() < deadline) {
    // Read before the search and not after it. Once the import is seen as finished, one more
    // search follows and must find all of the posts; the other way round, the last total could
    // date from before the end.
    finished = state_.queue.entries()[0]->status().kind == state::ImportStatus::Kind::Imported;
    auto page = post_json("/search?q=kettle&max=5");
    ++searches;
    ASSERT_TRUE(page.contains("total")) << page.dump();
    auto total = page["total"].get<std::uint64_t>();
    EXPECT_GE(total, last);
    // Total and results have to come from the same state: with 3 hits the page holds 3 posts, and
    // from 5 hits on it holds 5.
    EXPECT_EQ(page["results"].size(), std::min<std::uint64_t>(total, 5));
    last = total;
  }
  EXPECT_TRUE(finished);
  EXPECT_EQ(last, static_cast<std::uint64_t>(kPosts)) << searches << " searches";
}

// A body's length told two ways could be read one way here and another by a proxy or a later
// reader of the same bytes: such requests are refused before any route, with the reason.
TEST_F(HttpTest, AmbiguousBodyLengthsAreRefusedWithTheirReason) {
  // A valid host, so that the request is refused for its length and not for where it is addressed.
  const std::string host = "Host: " + host_header() + "\r\n";
  struct Case {
    const char* name;
    std::string headers;
    const char* reason;
  };
  // Repeating the same length is refused as well. Signs and lists are not plain digits, and the
  // last number, with twenty nines, does not fit into 64 bits.
  const Case cases[] = {
      {"two lengths", "Content-Length: 4\r\nContent-Length: 4\r\n", "more than one Content-Length header"},
      {"two different lengths", "Content-Length: 4\r\nContent-Length: 40\r\n", "more than one Content-Length header"},
      {"chunked and a length", "Transfer-Encoding: chunked\r\nContent-Length: 4\r\n",
       "both Transfer-Encoding and Content-Length"},
      {"negative length", "Content-Length: -4\r\n", "invalid Content-Length -4"},
      {"signed length", "Content-Length: +4\r\n", "invalid Content-Length +4"},
      {"list of lengths", "Content-Length: 4, 4\r\n", "invalid Content-Length 4, 4"},
      {"huge length", "Content-Length: 99999999999999999999\r\n", "invalid Content-Length 99999999999999999999"},
  };
  // A reading route and two writing ones, to show that the refusal does not depend on the route.
  for (const char* target : {"/search?q=x", "/import", "/clear"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(target) + " " + c.name);
      // The body is an empty chunked one, five bytes long, so it is complete for the chunked case
      // and also covers a length of 4.
      auto raw = korvane::test::raw_http(
          port_, std::string("POST ") + target + " HTTP/1.1\r\n" + host + "Content-Type: text/plain\r\n" + c.headers +
                     "Connection: close\r\n\r\n0\r\n\r\n");
      EXPECT_TRUE(raw.starts_with("HTTP/1.1 400 ")) << raw;
      // With the blank line that ends the headers in front of it, the reason must be the whole
      // body.
      EXPECT_TRUE(raw.ends_with(std::string("\r\n\r\n") + c.reason + "\n")) << raw;
    }
  }
  EXPECT_TRUE(state_.queue.entries().empty());
  // One plain length still passes.
  auto fine = korvane::test::raw_http(port_, "POST /search?q=x HTTP/1.1\r\n" + host +
                                                 "Content-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(fine.starts_with("HTTP/1.1 200 ")) << fine;
  // A malformed query says so too.
  auto bad = client().Post("/search?q=x&max=lots", "", "text/plain");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(bad->body, "bad query string\n");
}

// The page never asks for more than a page; a larger "max" gets the cap and says so, however
// large it is.
TEST_F(HttpTest, SearchPagesAreCappedAtAThousandPosts) {
  // Three more than the cap. With an offset of 2 there are 1001 posts left, still one more than a
  // page may hold.
  import_now(write_small_archive(dir_.path(), 1'003, 0));
  struct Case {
    const char* max;
    std::uint64_t page_size;
  };
  // The last value is the largest 64-bit number, which must be capped like any other and not
  // refused.
  const Case cases[] = {{"5", 5}, {"0", 100}, {"1000", 1000}, {"1001", 1000}, {"18446744073709551615", 1000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max);
    auto page = post_json(std::string("/search?q=kettle&max=") + c.max + "&offset=2");
    EXPECT_EQ(page["total"], 1'003);
    EXPECT_EQ(page["page_size"], c.page_size);
    // For a max of 1001 the page holds min(1000, 1001) = 1000 posts.
    EXPECT_EQ(page["results"].size(), std::min<std::uint64_t>(c.page_size, 1'001));
    // The last page follows from the capped size: 1002 / 1000 = 1, and with 5 to a page 1002 / 5 =
    // 200.
    EXPECT_EQ(page["last_page"], 1'002 / c.page_size);
    EXPECT_EQ(page["sort"], "time");
  }
  // An offset past everything is an empty page, not a failure.
  auto beyond = post_json("/search?q=kettle&max=18446744073709551615&offset=18446744073709551615");
  // Offset and page size added together would exceed 64 bits; a sum that wrapped round would show
  // the first posts again.
  EXPECT_TRUE(beyond["results"].empty());
}

// A foreign page's <img src=".../export"> must not start an export; the page's own download
// link does.
TEST_F(HttpTest, ExportsStartOnlyFromOurOwnPage) {
  // An export is a plain GET, which a browser sends for an image too, so the headers about where
  // it came from have to decide.
  import_now(write_small_archive(dir_.path(), 1, 0));
  auto c = client();
  auto foreign = c.Get("/export", {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Dest", "image"},
                                   {"Referer", "http://evil.example/page.html"}});
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
  // A site can keep its Referer from being sent, so Sec-Fetch-Site has to be enough without it.
  auto withheld = c.Get("/export", {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Dest", "image"}});
  ASSERT_TRUE(withheld);
  EXPECT_EQ(withheld->status, 403);
  // A click on the dialog's link, as the browser sends it.
  auto own = c.Get("/export", {{"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Mode", "navigate"},
                               {"Referer", "http://" + host_header() + "/?q=kettle"}});
  ASSERT_TRUE(own);
  // The earlier export test sends none of these headers and is served as well, as a client that is
  // no browser would be.
  EXPECT_EQ(own->status, 200);
  EXPECT_EQ(own->get_header_value("Content-Type"), "application/zip");
}

// Posts the store can no longer read make the export fail with the reason, unless the client
// asks for the readable rest; then the count says what is missing.
TEST_F(HttpTest, ExportsMissingUnreadablePostsAreRefusedUnlessAskedFor) {
  import_now(write_small_archive(dir_.path(), 3, 0));
  {
    // Reads and writes have a mutex each. scoped_lock takes both without the risk of a deadlock,
    // which keeps searches and imports out during the change.
    std::scoped_lock lock(state_.database->mutex, state_.database->read_mutex);
    auto posts = db::posts_keyspace(state_.database->db.impl().tables);
    ASSERT_TRUE(posts.ok());
    // Removes the stored post under its address, directly from the table of posts. The rest of the
    // database is not told, so the export still expects three.
    ASSERT_TRUE(posts->remove("https://example.social/@me/109000000000000001").ok());
  }
  auto refused = client().Get("/export");
  ASSERT_TRUE(refused);
  // The failure is known before the first byte goes out, so it can be a real status and not a file
  // that breaks off.
  EXPECT_EQ(refused->status, 500);
  EXPECT_EQ(refused->body,
            "1 stored posts could not be read, so nothing was exported; korvane export --keep-unreadable PATH exports "
            "the 2 others\n");
  // The client accepts the gap explicitly, so the two readable posts are sent.
  auto kept = client().Get("/export?unreadable=keep");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, 200);
  // The count of unreadable posts is added at the end; in the export without gaps the header has
  // no such field. 2 + 1 gives the three imported posts.
  EXPECT_EQ(kept->get_header_value(db::kExportCountsHeader), "posts=2 likes=0 bookmarks=0 media=1 missing=0 unreadable=1");
}

}  // namespace
}  // namespace korvane::web::test
