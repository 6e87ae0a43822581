// Finding the stored file behind the media names posts give: Mastodon names with an instance
// segment before media_attachments/, and Twitter videos asked for under another variant than
// the one the archive kept; through the lookup and through the export.
#include "db/attachment.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <map>

#include "db/export.h"
#include "db_test_util.h"
#include "input/import.h"
#include "support/archive_gen.h"

namespace korvane::db {
namespace {

namespace fs = std::filesystem;
using dbtest::json;
using testsupport::file_entry;

// Zip entry name -> bytes, for the files below `prefix`.
std::map<std::string, std::string> zip_files_below(const fs::path& path, const std::string& prefix) {
  int err = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &err);
  EXPECT_NE(archive, nullptr) << "zip_open error " << err;
  std::map<std::string, std::string> files;
  if (archive == nullptr) return files;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(archive, i, 0, &st);
    std::string name = st.name;
    if (!name.starts_with(prefix) || name.ends_with("/")) continue;
    std::string data(st.size, '\0');
    zip_file_t* file = zip_fopen_index(archive, i, 0);
    EXPECT_EQ(zip_fread(file, data.data(), st.size), static_cast<zip_int64_t>(st.size));
    zip_fclose(file);
    files[name.substr(prefix.size())] = std::move(data);
  }
  zip_close(archive);
  return files;
}

class AttachmentLookup : public testing::Test {
 protected:
  void SetUp() override { db_.emplace(dbtest::open_db(tmp_.path() / "db")); }

  void import(const std::vector<testsupport::ArchiveEntry>& entries) {
    const fs::path archive = tmp_.path() / "archive.zip";
    ASSERT_TRUE(testsupport::write_archive(archive, testsupport::Container::Zip, entries).ok());
    auto imported = input::file_import(*db_, archive, nullptr);
    ASSERT_TRUE(imported.ok()) << imported.error().full();
  }
  std::map<std::string, std::string> exported(const std::string& source_type) {
    const fs::path zip = tmp_.path() / "export.zip";
    auto written = cli_export(*db_, zip);
    EXPECT_TRUE(written.ok()) << written.error().full();
    return zip_files_below(zip, "korvane-export/attachments/" + source_type + "/");
  }
  // The lookup gives `bytes`, or with nullptr fails naming what was asked for, not what the
  // fallback tried.
  void expect_lookup(const char* source_type, const std::string& name, const char* bytes) {
    SCOPED_TRACE(std::string(source_type) + " " + name);
    auto found = find_post_attachment(*db_, source_type, name);
    if (bytes != nullptr) {
      ASSERT_TRUE(found.ok()) << found.error().full();
      EXPECT_EQ(*found, bytes);
    } else {
      ASSERT_FALSE(found.ok());
      EXPECT_EQ(found.error().message().rfind("couldnt open attachment " + name + ": ", 0), 0u)
          << found.error().message();
    }
  }

  test::TempDir tmp_;
  std::optional<Database> db_;
};

TEST_F(AttachmentLookup, MastodonNameWithAnInstanceSegment) {
  const json outbox = {
      {"@context", "https://www.w3.org/ns/activitystreams"},
      {"type", "OrderedCollection"},
      {"totalItems", 2},
      {"orderedItems",
       {dbtest::as_note(1, "2023-01-01T00:00:00Z", "prefixed",
                        {"/indiewebsocial/media_attachments/files/1/original/a.png",
                         "/media_attachments/files/2/original/b.png"}),
        dbtest::as_note(2, "2023-01-02T00:00:00Z", "missing",
                        {"/indiewebsocial/media_attachments/files/9/original/gone.png"})}}};
  import({file_entry("outbox.json", outbox.dump()),
          file_entry("media_attachments/files/1/original/a.png", "PNG-A"),
          file_entry("media_attachments/files/2/original/b.png", "PNG-B")});

  struct Case {
    const char* source_type;
    const char* name;
    const char* bytes;  // nullptr: not found
  };
  const Case cases[] = {
      {"activitystreams", "media_attachments/files/1/original/a.png", "PNG-A"},
      {"activitystreams", "indiewebsocial/media_attachments/files/1/original/a.png", "PNG-A"},
      {"activitystreams", "a/b/media_attachments/files/1/original/a.png", "PNG-A"},
      {"activitystreams", "media_attachments/files/2/original/b.png", "PNG-B"},
      // Only a whole path segment counts.
      {"activitystreams", "xmedia_attachments/files/1/original/a.png", nullptr},
      {"activitystreams", "indiewebsocial/media_attachments/files/9/original/gone.png", nullptr},
      // The fallback belongs to Mastodon names.
      {"twitter", "indiewebsocial/media_attachments/files/1/original/a.png", nullptr},
  };
  for (const auto& c : cases) expect_lookup(c.source_type, c.name, c.bytes);

  // The export writes each file under the name its post gives; the missing one is left out.
  const std::map<std::string, std::string> want = {
      {"indiewebsocial/media_attachments/files/1/original/a.png", "PNG-A"},
      {"media_attachments/files/2/original/b.png", "PNG-B"}};
  EXPECT_EQ(exported("activitystreams"), want);
}

// A tweet as the 2019+ archives write it: the video's variants carry query strings, and the
// archive keeps one variant (the highest bitrate) as tweet_media/<id>-<file>.
json video_tweet(const std::string& id, const std::string& type, const std::vector<std::string>& variant_files) {
  json variants = json::array();
  int bitrate = 256000;
  for (const auto& file : variant_files) {
    variants.push_back({{"bitrate", std::to_string(bitrate)},
                        {"content_type", "video/mp4"},
                        {"url", "https://video.twimg.com/ext_tw_video/" + id + "/pu/vid/720x720/" + file + "?tag=10"}});
    bitrate *= 2;
  }
  variants.push_back({{"content_type", "application/x-mpegURL"},
                      {"url", "https://video.twimg.com/ext_tw_video/" + id + "/pu/pl/list.m3u8?tag=10"}});
  json t = dbtest::tweet(id, "Mon Jan 03 08:00:00 +0000 2022", "a " + type);
  t["extended_entities"] = {{"media",
                             {{{"type", type},
                               {"media_url", "http://pbs.twimg.com/ext_tw_video_thumb/" + id + "/pu/img/thumb.jpg"},
                               {"video_info", {{"variants", variants}}}}}}};
  return t;
}

TEST_F(AttachmentLookup, TwitterVideoAskedForUnderAnyOfItsVariants) {
  const json tweets = {
      {{"tweet", video_tweet("100", "video", {"low.mp4", "mid.mp4", "high.mp4"})}},
      {{"tweet", video_tweet("200", "animated_gif", {"gif.mp4"})}},
      {{"tweet", video_tweet("300", "video", {"other-low.mp4", "other-high.mp4"})}},  // not in the archive
      {{"tweet", dbtest::tweet("400", "Mon Jan 03 09:00:00 +0000 2022", "photo", {"http://pbs.twimg.com/media/P.jpg"})}},
  };
  import({file_entry("data/tweets.js", "window.YTD.tweets.part0 = " + tweets.dump()),
          file_entry("data/tweets_media/100-high.mp4", "VIDEO-100"),
          file_entry("data/tweets_media/200-gif.mp4", "GIF-200"),
          file_entry("data/tweets_media/400-P.jpg", "JPEG-400")});

  struct Case {
    const char* name;
    const char* bytes;  // nullptr: not found
  };
  const Case cases[] = {
      {"tweet_media/100-high.mp4", "VIDEO-100"},
      {"tweet_media/100-low.mp4", "VIDEO-100"},  // the lowest bitrate, as the page asks
      {"tweet_media/100-mid.mp4", "VIDEO-100"},
      {"tweet_media/200-gif.mp4", "GIF-200"},
      {"tweet_media/400-P.jpg", "JPEG-400"},
      {"tweet_media/300-other-low.mp4", nullptr},  // no variant of it was archived
      {"tweet_media/100-unknown.mp4", nullptr},    // not a variant of that tweet
      {"tweet_media/300-low.mp4", nullptr},        // another tweet's variant name
      {"tweet_media/999-low.mp4", nullptr},        // no such tweet
      {"tweet_media/x1-low.mp4", nullptr},
      {"tweet_media/100-", nullptr},
  };
  for (const auto& c : cases) expect_lookup("twitter", c.name, c.bytes);
  // Without the tweet lookup only the archived variant itself is found.
  EXPECT_FALSE(find_attachment(*db_, "twitter", "tweet_media/100-low.mp4").ok());
  EXPECT_FALSE(find_post_attachment(*db_, "activitystreams", "tweet_media/100-low.mp4").ok());

  // The export holds every archived file once, under its archive name.
  const std::map<std::string, std::string> want = {{"tweet_media/100-high.mp4", "VIDEO-100"},
                                                   {"tweet_media/200-gif.mp4", "GIF-200"},
                                                   {"tweet_media/400-P.jpg", "JPEG-400"}};
  EXPECT_EQ(exported("twitter"), want);
}

TEST(TwitterMediaName, FileOfTheUrlWithoutQueryOrFragment) {
  struct Case {
    const char* url;
    const char* name;
  };
  const Case cases[] = {
      {"https://video.twimg.com/ext_tw_video/1/pu/vid/720x720/abc.mp4?tag=10", "tweet_media/7-abc.mp4"},
      {"https://video.twimg.com/v/abc.mp4#t=1", "tweet_media/7-abc.mp4"},
      {"http://pbs.twimg.com/media/A.jpg", "tweet_media/7-A.jpg"},
      {"noslash.png", "tweet_media/7-noslash.png"},
      {"https://x/dir/?q=1", "tweet_media/7-"},
  };
  for (const auto& c : cases) EXPECT_EQ(twitter_media_name("7", c.url), c.name) << c.url;
}

}  // namespace
}  // namespace korvane::db
