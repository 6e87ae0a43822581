// Archives built to amplify (outboxes that inflate to gigabytes, indexes that list one part
// again and again, media of posts that are not kept), the per-import budget, and the streaming
// reader against the reference order of the real archives and damage at the end of a file.
#include <sys/resource.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include <algorithm>
#include <fstream>

#include <nlohmann/json.hpp>

#include "indexers/twitter.h"
#include "input/import.h"
#include "input/mastodon_archive.h"
#include "input/twitter_archive.h"
#include "support/archive_gen.h"
#include "support/archive_sink.h"
#include "support/temp_dir.h"

namespace korvane::input {
namespace {

using testsupport::Container;
using testsupport::file_entry;
using testsupport::RecordingSink;
using ::testing::HasSubstr;

std::string activity(int n, const std::string& attachments = "") {
  return fmt::format(
      R"({{"id":"https://m.example/users/u/statuses/{0}/activity","type":"Create","published":"2022-01-01T10:00:00Z",)"
      R"("to":["https://www.w3.org/ns/activitystreams#Public"],"cc":[],)"
      R"("object":{{"id":"https://m.example/users/u/statuses/{0}","url":"https://m.example/@u/{0}","content":"<p>word{0} post</p>",)"
      R"("published":"2022-01-01T10:00:00Z","attributedTo":"https://m.example/users/u",)"
      R"("to":["https://www.w3.org/ns/activitystreams#Public"],"cc":[],"attachment":[{1}]}}}})",
      n, attachments);
}

std::string outbox(int first, int count, const std::string& last = "") {
  std::string items;
  for (int i = first; i < first + count; ++i) items += (items.empty() ? "" : ",") + activity(i);
  if (!last.empty()) items += (items.empty() ? "" : ",") + last;
  return R"({"type":"OrderedCollection","orderedItems":[)" + items + "]}";
}

std::string tweet(int id) {
  return fmt::format(R"({{"tweet":{{"id_str":"{}","created_at":"Wed Oct 10 20:19:24 +0000 2018","full_text":"word{} tweet"}}}})",
                     id, id);
}

long peak_kib() {
  struct rusage usage;
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

std::unique_ptr<DocIterator> open(const std::filesystem::path& path) {
  auto wrapper = ArchiveWrapper::create(path);
  EXPECT_TRUE(wrapper.ok());
  auto reader = open_reader(std::move(*wrapper));
  EXPECT_TRUE(reader.ok()) << reader.error().full();
  return std::move(*reader);
}

class ImportLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::Database::open(dir_.path() / "db");
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    db_ = std::make_unique<db::Database>(std::move(opened).value());
  }

  std::uint32_t total(const std::string& query) {
    auto r = db_->search(query, 0, 1);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().full());
    return r.ok() ? r->total : 0;
  }

  std::size_t attachment_files() {
    std::size_t n = 0;
    if (std::filesystem::exists(db_->attachments_dir())) {
      for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(db_->attachments_dir())) ++n;
    }
    return n;
  }

  test::TempDir dir_;
  std::unique_ptr<db::Database> db_;
};

// A zip of under a megabyte whose outbox inflates to 256 MiB: the outbox is read in chunks, so
// memory follows one item, not the outbox.
TEST(AmplifiedArchive, HugeOutboxIsReadInBoundedMemory) {
  test::TempDir dir;
  auto path = dir.path() / "bomb.zip";
  const std::string unit = "\"" + std::string(1022, 'a') + "\",";
  const std::uint64_t repeat = (std::uint64_t{256} << 20) / unit.size();
  ASSERT_TRUE(testsupport::write_amplified_archive(path, Container::Zip, "outbox.json", R"({"orderedItems":[)", unit, repeat,
                                                   activity(1) + "]}")
                  .ok());
  EXPECT_LT(std::filesystem::file_size(path), std::uint64_t{2} << 20);
  auto reader = open(path);
  RecordingSink sink;
  const long before = peak_kib();
  auto result = reader->process(sink, nullptr);
  const long grown = peak_kib() - before;
  ASSERT_TRUE(result.ok()) << result.error().full();
  EXPECT_EQ(reader->stats().not_objects, repeat);
  EXPECT_EQ(sink.posts.size(), 1u);
  EXPECT_LT(grown, 64 * 1024) << "kilobytes";
}

// The same shape with a list of numbers is stopped by the item limit long before its end.
TEST_F(ImportLimitsTest, EachLimitEndsTheImportNamingItAndKeepsWhatCameBefore) {
  struct Case {
    const char* name;
    ImportLimits limits;
    std::string message;
    std::uint32_t searchable;  // posts found afterwards
  };
  ImportLimits inflated, items, attachments;
  inflated.inflated_bytes = 1 << 20;
  items.items = 1000;
  attachments.attachment_bytes = 1500;
  const Case cases[] = {
      {"bytes inflated", inflated, "limit of 1048576 bytes inflated per import", 3},
      {"items read", items, "limit of 1000 items read per import", 3},
      {"attachment bytes written", attachments, "limit of 1500 attachment bytes written per import", 3},
  };
  auto path = dir_.path() / "amplified.zip";
  // Three posts, each naming a 1000-byte media file, then 2 MiB of zeros in the item list.
  std::string head = R"({"orderedItems":[)";
  for (int i = 0; i < 3; ++i) {
    head += activity(i, fmt::format(R"({{"url":"/media_attachments/{}.png"}})", i)) + ",";
  }
  ASSERT_TRUE(testsupport::write_amplified_archive(path, Container::Zip, "outbox.json", head, "0,", 1 << 20, "0]}",
                                                   {file_entry("media_attachments/0.png", std::string(1000, 'x')),
                                                    file_entry("media_attachments/1.png", std::string(1000, 'y'))})
                  .ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db_.reset();
    std::filesystem::remove_all(dir_.path() / "db");
    SetUp();
    auto result = file_import(*db_, path, nullptr, nullptr, c.limits);
    ASSERT_FALSE(result.ok());
    EXPECT_THAT(result.error().full(), HasSubstr(c.message));
    EXPECT_EQ(total("post"), c.searchable);
  }
  // With the default limits the archive imports whole, and only the named media present are written.
  db_.reset();
  std::filesystem::remove_all(dir_.path() / "db");
  SetUp();
  auto whole = file_import(*db_, path, nullptr);
  ASSERT_TRUE(whole.ok()) << whole.error().full();
  EXPECT_EQ(attachment_files(), 2u);
}

// An index that lists one part 2,000 times: the part is read once.
TEST(AmplifiedArchive, TweetIndexListingAPartAgainReadsItOnce) {
  test::TempDir dir;
  std::string index = "var tweet_index = [";
  for (int i = 0; i < 2000; ++i) index += std::string(i ? "," : "") + R"({"file_name":"data\/js\/tweets\/2018_10.js"})";
  index += "]";
  std::string part = "Grailbird.data.tweets_2018_10 = [";
  for (int i = 1; i <= 50; ++i) {
    part += (i > 1 ? "," : "") +
            fmt::format(R"({{"id_str":"{}","created_at":"Wed Oct 10 20:19:24 +0000 2018","text":"t{}"}})", i, i);
  }
  part += "]";
  auto path = dir.path() / "t.zip";
  ASSERT_TRUE(write_archive(path, Container::Zip,
                            {file_entry("data/js/tweet_index.js", index), file_entry("data/js/tweets/2018_10.js", part)})
                  .ok());
  auto reader = open(path);
  RecordingSink sink;
  ASSERT_TRUE(reader->process(sink, nullptr).ok());
  EXPECT_EQ(sink.posts.size(), 50u);
  EXPECT_EQ(reader->stats().items_read, 50u);
}

// Media files are written only for posts that are kept: a refused post's file, or one no post
// names, costs no disk.
TEST_F(ImportLimitsTest, MediaOfPostsNotKeptAreNotWritten) {
  std::string refused = activity(9, R"({"url":"/media_attachments/big.bin"})");
  refused.replace(refused.find("\"Create\""), 8, "\"Like\"");
  auto mastodon = dir_.path() / "m.zip";
  ASSERT_TRUE(write_archive(mastodon, Container::Zip,
                            {file_entry("media_attachments/big.bin", std::string(1 << 20, 'b')),
                             file_entry("media_attachments/unnamed.bin", std::string(1 << 20, 'u')),
                             file_entry("outbox.json", outbox(1, 1, refused))})
                  .ok());
  std::string summary;
  ASSERT_TRUE(file_import(*db_, mastodon, nullptr, &summary).ok());
  EXPECT_EQ(total("post"), 1u);
  EXPECT_EQ(attachment_files(), 0u);
  EXPECT_THAT(summary, HasSubstr("2 media files not stored because no imported post names them"));

  auto twitter = dir_.path() / "t.zip";
  ASSERT_TRUE(write_archive(twitter, Container::Zip,
                            {file_entry("data/tweets.js", "window.YTD.tweets.part0 = [" + tweet(1) + R"(,{"tweet":{"id_str":"2"}}])"),
                             file_entry("data/tweets_media/1-a.jpg", "A"),
                             file_entry("data/tweets_media/2-big.jpg", std::string(1 << 20, 'b'))})
                  .ok());
  ASSERT_TRUE(file_import(*db_, twitter, nullptr).ok());
  EXPECT_EQ(total("tweet"), 1u);
  EXPECT_EQ(attachment_files(), 1u);
}

// A damaged item at the end of the post file: every post before it is stored and searchable,
// and the error says where the reading stopped.
TEST_F(ImportLimitsTest, DamagedLastItemKeepsEveryEarlierPost) {
  struct Case {
    const char* name;
    std::vector<testsupport::ArchiveEntry> entries;
    std::string message;
  };
  std::string tweets = "window.YTD.tweets.part0 = [";
  for (int i = 1; i <= 300; ++i) tweets += tweet(i) + ",";
  const Case cases[] = {
      {"outbox.json", {file_entry("outbox.json", outbox(0, 300, R"({"type":"Create","object":{"content":"x",}})"))},
       "outbox.json could not be read to its end: its first 300 items were read, the rest of the file is skipped"},
      {"outbox.json cut short", {file_entry("outbox.json", outbox(0, 300).substr(0, outbox(0, 300).size() - 40))},
       "outbox.json is cut short inside item 300"},
      {"data/tweets.js", {file_entry("data/tweets.js", tweets + R"({"tweet":{"id_str":"x",}}])")},
       "data/tweets.js could not be read to its end: its first 300 items were read, the rest of the file is skipped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db_.reset();
    std::filesystem::remove_all(dir_.path() / "db");
    SetUp();
    auto path = dir_.path() / "damaged.zip";
    ASSERT_TRUE(write_archive(path, Container::Zip, c.entries).ok());
    auto result = file_import(*db_, path, nullptr);
    ASSERT_FALSE(result.ok());
    EXPECT_THAT(result.error().full(), HasSubstr(c.message));
    const std::uint32_t expected = std::string(c.name) == "outbox.json cut short" ? 299 : 300;
    EXPECT_EQ(total(std::string(c.name).starts_with("outbox") ? "post" : "tweet"), expected);
    EXPECT_EQ(total("word1"), 1u);
  }
}

// Each real archive, read in chunks, hands over its posts in the order and number the reference
// model of the import rules gives.
TEST(StreamingReader, RealArchivesKeepTheReferenceOrderAndCounts) {
  const std::map<std::string, std::string> accounts = {{"twitter-andreruffert.zip", "andreruffert"},
                                                       {"twitter-dsajgiouawj.zip", "E31415926"}};
  for (const char* archive : {"mastodon-dealingwith.zip", "mastodon-hikurry.tar.gz", "twitter-andreruffert.zip",
                              "twitter-dsajgiouawj.zip", "twitter-06b-grailbird.zip"}) {
    SCOPED_TRACE(archive);
    std::filesystem::path path = std::filesystem::path(KOR_FIXTURES_DIR) / archive;
    std::ifstream in(path.string() + ".expect.json");
    auto expect = nlohmann::json::parse(in);
    auto reader = open(path);
    RecordingSink sink;
    auto result = reader->process(sink, nullptr);
    ASSERT_TRUE(result.ok()) << result.error().full();
    // The owner's posts first, in the reference order; likes and bookmarks after them.
    const auto own = static_cast<std::size_t>(std::count_if(sink.posts.begin(), sink.posts.end(), [](const auto& p) {
      return p.item_type == db::ItemType::post || p.item_type == db::ItemType::boost;
    }));
    EXPECT_EQ(own, expect.at("posts").get<std::size_t>());
    for (std::size_t i = own; i < sink.posts.size(); ++i) EXPECT_GE(static_cast<int>(sink.posts[i].item_type), 2) << i;
    EXPECT_EQ(reader->stats().items_read, expect.at("items_read").get<std::uint64_t>());
    EXPECT_EQ(reader->stats().not_objects, expect.at("passed_over_not_object").get<std::uint64_t>());
    for (const auto& sample : expect.at("sample_posts")) {
      auto at = sample.at("import_position").get<std::size_t>();
      ASSERT_LT(at, sink.posts.size());
      std::string url = sample.at("url").get<std::string>();
      if (url.starts_with("{twitter_base}")) url = indexers::twitter::web_base() + url.substr(14);
      // Newer layouts name their account in data/account.js, which the address now uses.
      if (const auto at = url.find("/@Twitter/"); at != std::string::npos && accounts.contains(archive)) {
        url.replace(at, 10, "/@" + accounts.at(archive) + "/");
      }
      EXPECT_EQ(sink.posts[at].url, url) << "position " << at;
    }
    // The media stored are those the reference stores, in its order.
    std::vector<std::string> media;
    for (const auto& a : sink.attachments) media.push_back(a.name);
    std::vector<std::string> expected_media;
    for (const auto& e : expect.at("attachments_stored").at("entries")) expected_media.push_back(e.at("name"));
    EXPECT_EQ(media, expected_media);
  }
}

}  // namespace
}  // namespace korvane::input
