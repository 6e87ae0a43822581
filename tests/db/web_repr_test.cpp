// Tests of the web representation: its text against the JSON tree it replaces, compact and as
// the web page indents it, on every post of the real archives and on hand-made edge cases.
#include "db/web_repr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "db/time_encoding.h"
#include "db_test_util.h"
#include "input/import.h"
#include "indexers/activitystreams.h"
#include "support/web_repr_reference.h"

namespace korvane::db {
namespace {

using json = nlohmann::ordered_json;

// Compares the text of each post with the tree's, alone and inside a page-like object (the
// nesting the web page puts posts at); reports the first few mismatches only.
void expect_same_as_tree(const std::vector<IndexedPost>& posts, std::size_t nested_limit = 200) {
  int failures = 0;
  for (const auto& post : posts) {
    const json tree = test::web_repr_tree(post);
    for (int indent : {-1, 2}) {
      const std::string got = web_repr_text(post, indent);
      const std::string want = test::dumped(tree, indent);
      if (got != want && ++failures <= 3) {
        ADD_FAILURE() << post.url << " indent " << indent << "\n got " << got << "\nwant " << want;
      }
    }
  }
  EXPECT_EQ(failures, 0);

  json page = {{"total", posts.size()}, {"results", json::array()}};
  std::string text;
  JsonWriter out(text, 2);
  out.begin_object();
  out.key("total");
  out.number(std::uint64_t{posts.size()});
  out.key("results");
  out.begin_array();
  for (std::size_t i = 0; i < posts.size() && i < nested_limit; ++i) {
    write_web_repr(out, posts[i]);
    page["results"].push_back(test::web_repr_tree(posts[i]));
  }
  out.end_array();
  out.end_object();
  EXPECT_EQ(text, test::dumped(page, 2));
}

// Each real archive imported through the import path, then every post as search gives it.
TEST(WebRepr, EveryPostOfTheRealArchivesIsTheTreeText) {
  for (const char* archive : {"mastodon-hikurry.tar.gz", "mastodon-dealingwith.zip", "twitter-andreruffert.zip",
                              "twitter-dsajgiouawj.zip", "twitter-06b-grailbird.zip", "twitter-06b-csv.zip"}) {
    SCOPED_TRACE(archive);
    test::TempDir tmp;
    Database db = dbtest::open_db(tmp.path() / "db");
    auto imported = input::file_import(db, std::filesystem::path(KOR_FIXTURES_DIR) / archive, nullptr);
    ASSERT_TRUE(imported.ok()) << imported.error().full();
    auto all = db.search("", 0, 100'000);
    ASSERT_TRUE(all.ok()) << all.error().full();
    ASSERT_GT(all->posts.size(), 1000u);
    ASSERT_EQ(all->posts.size(), all->total);
    expect_same_as_tree(all->posts);
  }
}

IndexedPost edge_post(std::string text, BsonValue source, std::string_view time) {
  IndexedPost p;
  p.id = text;
  p.url = "https://h/" + text;
  p.body = text;
  p.privacy = text;
  p.flags = text;
  p.author = text;
  p.summary = text;
  p.attachments = text;
  p.attachment_types = text;
  p.source_type = SourceType::twitter;
  p.source = std::move(source);
  p.time = indexers::activitystreams::parse_rfc3339(time).value();
  return p;
}

TEST(WebRepr, EdgeCasesAreTheTreeText) {
  // Texts as CSV rows bring them (never checked for UTF-8), escapes, characters beyond the BMP.
  const std::string texts[] = {"",
                               "plain",
                               "\xff\xfe",
                               "cut \xe2\x82",
                               "cut at end \xf0\x9f\x98",
                               "overlong \xc0\xaf \xe0\x80\x80",
                               "surrogate \xed\xa0\x80\xed\xbf\xbf",
                               "above max \xf4\x90\x80\x80 \xf5\x80",
                               "lone continuation \x80\xbf",
                               std::string("nul \0 inside", 12),
                               "ctl \x01\x07\x1b\x1f\x7f \b\f\n\r\t \"quoted\" back\\slash",
                               "😀 𝄞 🇯🇵 東京 café ﻿bom",
                               std::string(100'000, 'x') + "\xff"};
  // Times at the ends of the range and with every sub-second precision; timef is a double.
  const char* times[] = {"1970-01-01T00:00:00Z",          "1678-01-01T00:00:00Z",
                         "2261-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59.5Z",
                         "2023-12-25T14:30:05.123456789Z", "2021-03-04T05:06:07.120Z",
                         "2000-02-29T12:00:00.000001Z",    "2023-01-01T00:00:01Z"};
  std::vector<IndexedPost> posts;
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    for (const char* time : times) {
      posts.push_back(edge_post(texts[i], BsonValue::from_string(texts[i]), time));
    }
  }

  // Sources with numbers the tree turns into integers or floats, and odd BSON kinds.
  bson_t doc = BSON_INITIALIZER;
  for (double d : {0.0, -0.0, 3.0, 0.1, 1e21, 1e20, 9007199254740993.0, 1e-7, 5e-324,
                   std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::infinity()}) {
    bson_append_double(&doc, "n", -1, d);
  }
  bson_append_int64(&doc, "i64", -1, std::numeric_limits<std::int64_t>::min());
  bson_append_int32(&doc, "i32", -1, -7);
  bson_append_date_time(&doc, "date", -1, 1700000000000);
  bson_append_binary(&doc, "bin", -1, BSON_SUBTYPE_BINARY, reinterpret_cast<const std::uint8_t*>("\xff"), 1);
  bson_append_utf8(&doc, "k\xff", -1, "v\xfe", -1);
  posts.push_back(edge_post("kinds", BsonValue::from_document(&doc), "2022-01-01T00:00:00Z"));
  bson_destroy(&doc);

  // Real-shaped sources: no attachments, and a great many.
  std::vector<std::string> media;
  for (int i = 0; i < 5000; ++i) media.push_back("/media_attachments/" + std::to_string(i) + ".png");
  posts.push_back(dbtest::note(1, "2022-01-01T00:00:00Z", "none"));
  posts.push_back(dbtest::note(2, "2022-01-01T00:00:00Z", "many", media));
  EXPECT_EQ(posts.back().attachment_count, 5000u);
  posts.push_back(dbtest::make_post(SourceType::twitter, dbtest::tweet("100", "Thu Nov 03 08:50:26 +0000 2022",
                                                                      "tweet \xf0\x9f\x98\x80", {"https://p/1.jpg"})));
  expect_same_as_tree(posts, posts.size());
}

// A fixed text, so a change that the tree and the writer both took would still show.
TEST(WebRepr, KeysInOrderAndTheExactText) {
  NewDocument d;
  d.id = "5";
  d.url = "https://h/@u/5";
  d.source_type = SourceType::activitystreams;
  d.item_type = ItemType::boost;
  d.body = "hello";
  d.privacy = "public";
  d.source = json_text_to_bson(R"({"b":1,"a":[true,null,"x"]})").value();
  d.time = indexers::activitystreams::parse_rfc3339("2023-12-25T14:30:05.123456789Z").value();
  d.author = "u@h";
  d.flags = "boost";
  d.attachment_count = 3;
  d.set_attachment_types("video");
  auto p = IndexedPost::from_new_document(std::move(d)).value();
  EXPECT_EQ(web_repr_text(p),
            R"({"id":"5","url":"https://h/@u/5","body":"hello","attachment_count":3,"attachments":"",)"
            R"("source_type":"activitystreams","source":{"b":1,"a":[true,null,"x"]},)"
            R"("time":"2023-12-25T14:30:05.123456789+00:00","timef":20231225.143005,"time_precision":"subsecond",)"
            R"("privacy":"public",)"
            R"("summary":"","author":"u@h","flags":"boost","item_type":"boost"})");
  p.source_type = SourceType::twitter;
  EXPECT_NE(web_repr_text(p, 2).find("\n  \"source_type\": \"twitter\",\n  \"source\": {\n    \"b\": 1,\n"),
            std::string::npos);
}

}  // namespace
}  // namespace korvane::db
