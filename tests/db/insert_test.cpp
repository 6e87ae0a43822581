// DatabaseInserter: attachment keys and files, duplicate skipping, records and documents.
#include "db/insert.h"

#include <gtest/gtest.h>

#include "db/attachment.h"
#include "db_test_util.h"

namespace korvane::db {
namespace {

namespace fs = std::filesystem;
using dbtest::LogCapture;
using dbtest::note;

TEST(AttachmentKey, Sha256OfTypeSlashName) {
  struct Case {
    const char* type;
    const char* name;
    const char* key;
  };
  const Case cases[] = {
      {"twitter", "tweet_media/123-abc.jpg",
       "6fee39c94ba891c949482737ac28992d246ee0c573869961c1f58bf00087745e"},
      {"activitystreams", "media_attachments/files/1/2/small/x.png",
       "0790d87be870fb2676755ee53674d968c0e9c26551afa736d149d1442907983c"},
      {"twitter", "", "0f17556651e13bda0989cebc39b33606ccc926ccf4bc62ebbc7246c3e9a31b7c"},
      {"mastodon", "tweet_media/123-abc.jpg",
       "16cb88a562fb650fbb3842c19f22c00f4b75683da9d6e27acdea7518e978453f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(attachment_key(c.type, c.name), c.key);
  }
  EXPECT_EQ(attachment_source_name(1633907817), "activitystreams");
  EXPECT_EQ(attachment_source_name(1953982836), "twitter");
}

class InsertTest : public testing::Test {
 protected:
  void SetUp() override { db_.emplace(dbtest::open_db(tmp_.path())); }
  Database& db() { return *db_; }
  fs::path file_of(const char* type, const char* name) {
    return db().attachments_dir() / attachment_key(type, name);
  }

  test::TempDir tmp_;
  std::optional<Database> db_;
};

TEST_F(InsertTest, AttachmentsSameSizeSkippedOtherwiseReplaced) {
  auto inserter = db().inserter();
  ASSERT_TRUE(inserter.ok());
  const auto path = file_of("twitter", "tweet_media/1-a.jpg");

  ASSERT_TRUE(inserter->add_attachment(SourceType::twitter, "tweet_media/1-a.jpg", "first").ok());
  EXPECT_EQ(dbtest::read_file(path), "first");
  // Same size: kept as it is, without writing.
  ASSERT_TRUE(inserter->add_attachment(SourceType::twitter, "tweet_media/1-a.jpg", "other").ok());
  EXPECT_EQ(dbtest::read_file(path), "first");
  // Different size: replaced.
  ASSERT_TRUE(inserter->add_attachment(SourceType::twitter, "tweet_media/1-a.jpg", "longer").ok());
  EXPECT_EQ(dbtest::read_file(path), "longer");

  // An empty attachment is saved (with a warning), and an empty file is always replaced.
  const auto empty = file_of("activitystreams", "m/e.png");
  {
    LogCapture log;
    ASSERT_TRUE(inserter->add_attachment(SourceType::activitystreams, "m/e.png", "").ok());
    EXPECT_TRUE(log.contains("saving 0B empty attachement m/e.png"));
  }
  EXPECT_TRUE(fs::exists(empty));
  EXPECT_EQ(fs::file_size(empty), 0u);
  const std::byte bytes[] = {std::byte{1}, std::byte{2}};
  ASSERT_TRUE(inserter->add_attachment(SourceType::activitystreams, "m/e.png", std::span(bytes)).ok());
  EXPECT_EQ(dbtest::read_file(empty), std::string("\x01\x02", 2));
  ASSERT_TRUE(inserter->commit().ok());
}

TEST_F(InsertTest, AttachmentWriteFailureIsReturned) {
  auto inserter = db().inserter();
  ASSERT_TRUE(inserter.ok());
  fs::remove_all(db().attachments_dir());  // gone after the inserter was made
  auto added = inserter->add_attachment(SourceType::twitter, "tweet_media/x.jpg", "x");
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(added.error().message().rfind("couldnt create attachment tweet_media/x.jpg: ", 0), 0u);
}

TEST_F(InsertTest, DuplicatesByUrlAndAltUrlAreSkipped) {
  dbtest::add_posts(db(), {note(1, "2022-01-01T00:00:00Z", "original")});

  // The same URL again, and a post whose alt_url names the stored one.
  IndexedPost again = note(1, "2022-01-01T00:00:00Z", "changed text");
  IndexedPost aliased = note(2, "2022-01-02T00:00:00Z", "alias");
  aliased.alt_url = "https://example.social/@me/1";
  IndexedPost fresh = note(3, "2022-01-03T00:00:00Z", "fresh");
  fresh.alt_url = "https://example.social/@me/unknown";
  dbtest::add_posts(db(), {again, aliased, fresh});

  auto all = db().search("", 0, 10);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->total, 2u);
  EXPECT_EQ(dbtest::urls_of(*all), (std::vector<std::string>{"https://example.social/@me/3",
                                                              "https://example.social/@me/1"}));
  EXPECT_EQ(db().search("changed", 0, 10)->total, 0u);
  EXPECT_FALSE(db().get_post_by_url("https://example.social/@me/2").ok());
  // An alt_url is never written as a key.
  EXPECT_FALSE(db().get_post_by_url("https://example.social/@me/unknown").ok());
}

TEST_F(InsertTest, RecordIsTheStoredPostOfTheSource) {
  IndexedPost post = note(7, "2022-01-01T00:00:00Z", "kept whole");
  const BsonValue source = post.source;
  dbtest::add_posts(db(), {post});
  auto stored = db().get_post_by_url("https://example.social/@me/7");
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->source_type, SourceType::activitystreams);
  EXPECT_EQ(stored->data, source);
}

TEST_F(InsertTest, DroppedInserterLeavesRecordsButNoDocuments) {
  {
    auto inserter = db().inserter();
    ASSERT_TRUE(inserter.ok());
    ASSERT_TRUE(inserter->add_status(note(1, "2022-01-01T00:00:00Z", "uncommitted")).ok());
  }
  EXPECT_EQ(db().search("", 0, 10)->total, 0u);
  EXPECT_TRUE(db().get_post_by_url("https://example.social/@me/1").ok());
  // A rebuild brings the stored post back into the index.
  ASSERT_TRUE(db().rebuild_index().ok());
  EXPECT_EQ(db().search("uncommitted", 0, 10)->total, 1u);
}

// A key the store cannot hold concerns that post alone: it is passed over, and not indexed
// either, since an index entry without its record would name a post that cannot be shown.
TEST_F(InsertTest, UrlThatCannotBeAKeyIsLoggedNotFatal) {
  IndexedPost post = note(1, "2022-01-01T00:00:00Z", "no key");
  post.url.clear();
  LogCapture log;
  auto inserter = db().inserter();
  ASSERT_TRUE(inserter.ok());
  EXPECT_TRUE(inserter->add_status(std::move(post)).ok());
  EXPECT_TRUE(inserter->add_status(note(2, "2022-01-02T00:00:00Z", "with key")).ok());
  ASSERT_TRUE(inserter->commit().ok());
  EXPECT_TRUE(log.contains("passed over, its key cannot be stored"));
  EXPECT_EQ(db().search("key", 0, 10)->total, 1u);
}

}  // namespace
}  // namespace korvane::db
