// Twitter reader: layouts and their precedence, JS arrays, media names, nested zips, CSV rows.
#include "input/twitter_archive.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "indexers/csv.h"
#include "indexers/twitter.h"
#include "support/archive_gen.h"
#include "support/archive_sink.h"
#include "support/temp_dir.h"

namespace korvane::input {
namespace {

using testsupport::ArchiveKind;
using testsupport::Container;
using testsupport::file_entry;
using testsupport::RecordingSink;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A bare tweet with a fixed date and no user, so tests tell tweets apart by id. The text goes in
// unescaped and must already be fit for a JSON string.
std::string tweet(const std::string& id, const std::string& text = "hello") {
  return fmt::format(R"({{"id_str":"{}","created_at":"Wed Oct 10 20:19:24 +0000 2018","full_text":"{}"}})", id, text);
}
// The address expected when neither the tweet nor the archive names the account: @Twitter stands
// in for the name.
std::string url(const std::string& id) { return indexers::twitter::web_base() + "/@Twitter/statuses/" + id; }

// The outcome of one import. If the archive or its layout is refused, result holds the error and
// the other members stay as constructed.
struct Run {
  Result<void> result;
  RecordingSink sink;
  std::vector<float> progress;
  ImportStats stats;
};

// Wraps the archive, lets open_twitter pick the layout and processes it into the recording sink.
// An error from any of these steps lands in result. The wrapper is declared before the reader, so
// it is still there while the reader works and is destroyed after it.
std::unique_ptr<Run> import(const std::filesystem::path& path) {
  auto run = std::make_unique<Run>();
  auto wrapper = ArchiveWrapper::create(path);
  if (!wrapper.ok()) {
    run->result = std::move(wrapper).error();
    return run;
  }
  auto reader = open_twitter(*wrapper);
  if (!reader.ok()) {
    run->result = std::move(reader).error();
    return run;
  }
  run->result = (*reader)->process(run->sink, [&](float p) { run->progress.push_back(p); });
  run->stats = (*reader)->stats();
  return run;
}

// Writes the entries in the given order, which several tests rely on, then imports the file. The
// name t.zip is the same on each call, so a test that loops over cases needs the earlier archive
// replaced. A failed write is reported and the import is still tried.
std::unique_ptr<Run> import_entries(const test::TempDir& dir, const std::vector<testsupport::ArchiveEntry>& entries) {
  auto path = dir.path() / "t.zip";
  EXPECT_TRUE(write_archive(path, Container::Zip, entries).ok());
  return import(path);
}

// Addresses in the order of handing over, with likes among them, since a like reaches the sink as
// a post too. Media are not included.
std::vector<std::string> urls(const Run& run) {
  std::vector<std::string> out;
  for (const auto& p : run.sink.posts) out.push_back(p.url);
  return out;
}

TEST(JsArray, FindsTheFirstArray) {
  // items and error work together: a number means success with that many elements, nullopt means
  // failure. A failing case with an empty error accepts any message.
  struct Case {
    std::string text;
    std::optional<std::size_t> items;  // nullopt: an error
    std::string error;
  };
  const Case cases[] = {
      {"var x = [1, 2, 3]", 3, ""},
      {"[]", 0, ""},
      {"window.YTD.tweets.part0 = [ {\"tweet\": {}} ]\n", 1, ""},
      {"no array here", std::nullopt, "couldnt find start of array"},
      {"x = {\"a\": [1]}", std::nullopt, ""},  // "[" inside the leading text: the rest is no JSON
      {"x = [1, 2] ;", std::nullopt, ""},      // text after the array
      {"x = [1, 2", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = find_js_array(c.text);
    // Stops on a wrong outcome, because the branches below read either the value or the error
    // according to r.ok().
    ASSERT_EQ(r.ok(), c.items.has_value()) << (r.ok() ? "" : r.error().message());
    if (r.ok()) {
      EXPECT_EQ(r->size(), *c.items);
    } else if (!c.error.empty()) {
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(JsArray, UnwrapsTweetsAndUnescapesSlashes) {
  // An element without a tweet member becomes null and is not dropped, so three elements in give
  // three out and positions still match the file.
  auto r = find_js_array(R"(x = [{"tweet":{"a":1}}, {"other":2}, 5])", JsUnwrap::Tweet);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 3u);
  EXPECT_TRUE((*r)[0].view().is_document());
  EXPECT_TRUE((*r)[1].view().is_null());
  EXPECT_TRUE((*r)[2].view().is_null());
  // A raw string literal, so the backslashes are really in the text. Each \/ becomes / in place,
  // and the surrounding quotes stay.
  std::string text = R"("data\/js\/tweets\/2015_10.js")";
  unescape_slashes(text);
  EXPECT_EQ(text, "\"data/js/tweets/2015_10.js\"");
}

TEST(TwitterMedia, AttachmentNames) {
  // Both folder spellings, tweets_media and tweet_media, with or without data/, end up under
  // tweet_media/. The same file thus gets one name whichever layout it came from.
  const std::pair<const char*, const char*> cases[] = {
      {"data/tweets_media/123-abc.jpg", "tweet_media/123-abc.jpg"},
      {"data/tweet_media/123-abc.jpg", "tweet_media/123-abc.jpg"},
      {"tweet_media/123-abc.jpg", "tweet_media/123-abc.jpg"},
      {"data/tweets_media/a.mp4", "tweet_media/a.mp4"},
  };
  for (auto [entry, name] : cases) EXPECT_EQ(twitter_media_name(entry), name) << entry;
}

TEST(TwitterArchive, LayoutPrecedence) {
  test::TempDir dir;
  // Each source below holds a tweet with an id of its own: 1 for the index, 2 for data/tweets.js,
  // 3 for data/tweet.js, 4 for the root tweet.js and 5 for the CSV. The address that comes out
  // therefore tells which source was read.
  const std::string index = R"(var tweet_index = [ {"file_name" : "data\/js\/tweets\/2018_10.js"} ])";
  const std::string part = "Grailbird.data.tweets_2018_10 = \n[" + tweet("1") + "]";
  const std::string tweets_js = "window.YTD.tweets.part0 = [{\"tweet\":" + tweet("2") + "}]";
  const std::string tweet_js = "window.YTD.tweet.part0 = [{\"tweet\":" + tweet("3") + "}]";
  // The root file lists tweets directly, without the {"tweet": ...} wrapper of the files under
  // data/, so it needs a different unwrapping.
  const std::string root_js = "window.YTD.tweet.part0 = [" + tweet("4") + "]";
  const std::string csv =
      "tweet_id,in_reply_to_status_id,in_reply_to_user_id,retweeted_status_id,retweeted_status_user_id,timestamp,source,text,"
      "expanded_urls\n5,,,,,2018-10-10 20:19:24 +0000,web,from csv,\n";
  struct Case {
    const char* name;
    std::vector<testsupport::ArchiveEntry> entries;
    std::vector<std::string> urls;
  };
  // The pairs set the order: the index beats data/tweets.js and the CSV, data/tweet.js beats
  // data/tweets.js, that beats the root tweet.js, and the root file beats the CSV. One source is
  // read and the others are left, so each case expects a single address. An unreadable
  // data/tweet.js gives way to the root file and does not end the import.
  const Case cases[] = {
      {"index wins", {file_entry("data/js/tweet_index.js", index), file_entry("data/js/tweets/2018_10.js", part),
                      file_entry("data/tweets.js", tweets_js), file_entry("tweets.csv", csv)}, {url("1")}},
      {"tweet.js before tweets.js", {file_entry("data/tweets.js", tweets_js), file_entry("data/tweet.js", tweet_js)}, {url("3")}},
      {"data/tweets.js", {file_entry("data/tweets.js", tweets_js), file_entry("tweet.js", root_js)}, {url("2")}},
      {"unreadable data/tweet.js falls back", {file_entry("data/tweet.js", "\xff\xfe"), file_entry("tweet.js", root_js)}, {url("4")}},
      {"root tweet.js has bare tweets", {file_entry("tweet.js", root_js), file_entry("tweets.csv", csv)}, {url("4")}},
      {"tweets.csv", {file_entry("tweets.csv", csv)}, {url("5")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = import_entries(dir, c.entries);
    ASSERT_TRUE(run->result.ok()) << run->result.error().full();
    EXPECT_EQ(urls(*run), c.urls);
  }
}

// Newer layouts name the account in data/account.js only: its username becomes the author and
// the address, with the "@Twitter" address kept as the alternative an earlier import used.
TEST(TwitterArchive, AccountNameOfNewerLayouts) {
  test::TempDir dir;
  const std::string account = R"(window.YTD.account.part0 = [ {"account": {"username": "someone", "accountId": "1"}} ])";
  // The first tweet has no user and takes the account's name. The second carries a screen_name of
  // its own, which wins over the account in each case below.
  const std::string tweets_js = "window.YTD.tweets.part0 = [{\"tweet\":" + tweet("2") + "}, {\"tweet\":" +
                                R"({"id_str":"3","created_at":"Wed Oct 10 20:19:24 +0000 2018","user":{"screen_name":"other"}})" +
                                "}]";
  const std::string named = indexers::twitter::web_base() + "/@someone/statuses/2";
  const std::string other = indexers::twitter::web_base() + "/@other/statuses/3";
  struct Case {
    // An empty account_js leaves data/account.js out of the archive altogether. A username that is
    // a number has the same effect as no file: the import goes on and the author falls back to
    // Twitter.
    const char* name;
    std::string account_js;
    std::vector<std::string> urls;
    std::vector<std::string> authors;
  };
  const Case cases[] = {
      {"named", account, {named, other}, {"someone", "other"}},
      {"no account file", "", {url("2"), other}, {"Twitter", "other"}},
      {"unreadable account file", "window.YTD.account.part0 = [ {\"account\": {\"username\": 5}} ]", {url("2"), other},
       {"Twitter", "other"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<testsupport::ArchiveEntry> entries = {file_entry("data/tweets.js", tweets_js)};
    if (!c.account_js.empty()) entries.push_back(file_entry("data/account.js", c.account_js));
    auto run = import_entries(dir, entries);
    ASSERT_TRUE(run->result.ok()) << run->result.error().full();
    EXPECT_EQ(urls(*run), c.urls);
    ASSERT_EQ(run->sink.posts.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(run->sink.posts[i].author, c.authors[i]);
      // Every named post keeps the earlier address as its alternative.
      if (c.authors[i] != "Twitter") {
        // A post whose author is Twitter already has this address as its main one, so the check is
        // made for named authors only.
        EXPECT_EQ(run->sink.posts[i].alt_url,
                  indexers::twitter::web_base() + "/@Twitter/statuses/" + run->sink.posts[i].id);
      }
    }
    // The name is in the stored record, so a rebuild extracts the same post.
    auto again = indexers::twitter::tw_indexer(run->sink.posts[0].source);
    ASSERT_TRUE(again.ok());
    // Indexing the stored source alone, without the archive or its account file, must lead to the
    // same address as the import did.
    EXPECT_EQ(again->url, c.urls[0]);
  }
}

TEST(TwitterArchive, OpenFailures) {
  test::TempDir dir;
  struct Case {
    const char* name;
    std::vector<testsupport::ArchiveEntry> entries;
    std::string message;
  };
  // Messages are matched in part. In the case with 70000 spaces, 104 bytes of text and tweet stand
  // before them and a quote after them, so the bad byte is at offset 70105 and "at byte 70"
  // matches its first digits. A like file alone does not make a layout, and a damaged tweet,
  // unlike one that is only incomplete, fails the import.
  const Case cases[] = {
      {"nothing known", {file_entry("data/like.js", "[]")}, "could not determine twitter archive type/layout"},
      {"index without array", {file_entry("data/js/tweet_index.js", "var x = 1")}, "failed to load tweet index"},
      {"index element without name", {file_entry("data/js/tweet_index.js", R"([{"name":"x"}])")}, "failed to get part file name"},
      {"missing part", {file_entry("data/js/tweet_index.js", R"([{"file_name":"data\/js\/tweets\/x.js"}])")},
       "failed to load part data/js/tweets/x.js"},
      {"tweets.js without array", {file_entry("data/tweets.js", "window.x = {}")},
       "data/tweets.js holds no array: couldnt find start of array"},
      // An unreadable tweet file is named when no older layout stands in for it.
      {"tweets.js not UTF-8", {file_entry("data/tweets.js", "window.x = [\xff\xfe]")}, "data/tweets.js is not valid UTF-8"},
      {"tweets.js not UTF-8 past its first bytes",
       {file_entry("data/tweets.js", "window.x = [{\"tweet\":" + tweet("1") + "}, " + std::string(70000, ' ') + "\"\xff\"]")},
       "data/tweets.js is not valid UTF-8 at byte 70"},
      {"a damaged tweet", {file_entry("data/tweets.js", "window.x = [{\"tweet\":" + tweet("1") + "}, {\"tweet\":{,}}]")},
       "data/tweets.js could not be read to its end: its first 1 items were read, the rest of the file is skipped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = import_entries(dir, c.entries);
    ASSERT_FALSE(run->result.ok());
    EXPECT_THAT(run->result.error().full(), HasSubstr(c.message));
  }
  // A gzip tar is not a zip: the zip reader's error.
  auto tar = dir.path() / "t.tar.gz";
  // The entry has a name the reader knows, so the container is what gets refused. import is called
  // directly because import_entries writes zips.
  ASSERT_TRUE(write_archive(tar, Container::TarGz, {file_entry("tweet.js", "[]")}).ok());
  auto run = import(tar);
  ASSERT_FALSE(run->result.ok());
  EXPECT_THAT(run->result.error().message(), HasSubstr("Not a zip archive"));
}

TEST(TwitterArchive, BadTweetsAreSkippedAndMediaStoredWithProgress) {
  test::TempDir dir;
  // Between two good tweets stand an element without a tweet member and a tweet with nothing but
  // an id. Both are passed over without ending the import, which leaves 1 and 3.
  std::string js = "window.YTD.tweets.part0 = [{\"tweet\":" + tweet("1") + "}, {\"no_tweet\":1}, {\"tweet\":{\"id_str\":\"2\"}}, {\"tweet\":" +
                   tweet("3") + "}]";
  auto run = import_entries(dir, {file_entry("data/tweets.js", js), testsupport::dir_entry("data/tweets_media/"),
                                  file_entry("data/tweets_media/1-a.jpg", "A"), file_entry("data/tweets_media/3-b.mp4", "B"),
                                  file_entry("data/profile_media/me.jpg", "P")});
  ASSERT_TRUE(run->result.ok()) << run->result.error().full();
  // me.jpg is absent because data/profile_media/ is not a tweet media folder, and the directory
  // entry makes no call either.
  EXPECT_THAT(run->sink.calls, ElementsAre("post " + url("1"), "post " + url("3"), "media tweet_media/1-a.jpg",
                                           "media tweet_media/3-b.mp4"));
  // Progress follows the bytes read: tweets, then media; never backwards, never 1.0.
  ASSERT_FALSE(run->progress.empty());
  EXPECT_TRUE(std::is_sorted(run->progress.begin(), run->progress.end()));
  EXPECT_LT(run->progress.back(), 1.0f);
}

TEST(TwitterArchive, NestedZipEntriesAreStoredUnderTweetMedia) {
  test::TempDir dir;
  auto inner = dir.path() / "inner.zip";
  // Only the files of a tweet handed over are stored: 1-y.png, not 2-w.png (no such tweet) nor
  // sub/x.jpg (no tweet at all).
  ASSERT_TRUE(write_archive(inner, Container::Zip,
                            {testsupport::dir_entry("sub/"), file_entry("sub/x.jpg", "X"), file_entry("1-y.png", "Y"),
                             file_entry("2-w.png", "W")})
                  .ok());
  std::ifstream in(inner, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration. The stream is binary, so the zip's bytes arrive unchanged.
  std::string inner_bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The digits before the dash tie a file to its tweet: 1-z.gif belongs to tweet 1, while z.gif
  // names none. broken.zip checks that a nested zip that cannot be opened does not end the import.
  auto run = import_entries(dir, {file_entry("tweet.js", "[" + tweet("1") + "]"),
                                  file_entry("data/tweet_media/old.zip", inner_bytes),
                                  file_entry("data/tweet_media/broken.zip", "not a zip"),
                                  file_entry("tweet_media/1-z.gif", "Z"), file_entry("tweet_media/z.gif", "Z")});
  ASSERT_TRUE(run->result.ok()) << run->result.error().full();
  EXPECT_THAT(run->sink.calls, ElementsAre("post " + url("1"), "media tweet_media/1-y.png", "media tweet_media/1-z.gif"));
  // In the outer archive only z.gif and broken.zip were left out, so a count of 3 has to take in
  // files from inside old.zip.
  EXPECT_EQ(run->stats.media_unreferenced, 3u);
}

TEST(TwitterArchive, FailingAttachmentStoreIsLoggedAndPassedOver) {
  test::TempDir dir;
  auto path = dir.path() / "t.zip";
  ASSERT_TRUE(write_archive(path, Container::Zip,
                            {file_entry("tweet.js", "[" + tweet("1") + "]"), file_entry("tweet_media/1-a.jpg", "A")})
                  .ok());
  // Goes through the steps of import by hand, because the sink must be set to fail before process
  // runs.
  auto wrapper = ArchiveWrapper::create(path);
  ASSERT_TRUE(wrapper.ok());
  auto reader = open_twitter(*wrapper);
  ASSERT_TRUE(reader.ok());
  RecordingSink sink;
  sink.fail_attachments = "no space left";
  // The result is ok and the loss appears in media_failed only. The Mastodon reader ends its
  // import on the same failure, so the two must not be assumed to behave alike.
  ASSERT_TRUE((*reader)->process(sink, nullptr).ok());
  EXPECT_EQ(sink.posts.size(), 1u);
  EXPECT_EQ((*reader)->stats().media_failed, 1u);
}

TEST(TwitterArchive, SplitTweetFilesAreReadInOrder) {
  test::TempDir dir;
  // The entries are shuffled on purpose. The plain file comes first and the parts follow by
  // number, so part10 comes after part2, where sorting by name would put it before. partx has no
  // number and is ignored; its text holds no array.
  auto run = import_entries(dir, {file_entry("data/tweets-part2.js", "x = [{\"tweet\":" + tweet("3") + "}]"),
                                  file_entry("data/tweets.js", "x = [{\"tweet\":" + tweet("1") + "}]"),
                                  file_entry("data/tweets-part10.js", "x = [{\"tweet\":" + tweet("4") + "}]"),
                                  file_entry("data/tweets-part1.js", "x = [{\"tweet\":" + tweet("2") + "}]"),
                                  file_entry("data/tweets-partx.js", "not read")});
  ASSERT_TRUE(run->result.ok()) << run->result.error().full();
  EXPECT_THAT(urls(*run), ElementsAre(url("1"), url("2"), url("3"), url("4")));
}

TEST(TweetsCsv, ColumnsByHeaderNameAndRepairedRows) {
  // The column order of real exports, with an extra column korvane does not read.
  const std::string text =
      "\"tweet_id\",\"in_reply_to_status_id\",\"in_reply_to_user_id\",\"timestamp\",\"source\",\"text\","
      "\"retweeted_status_id\",\"retweeted_status_user_id\",\"retweeted_status_timestamp\",\"expanded_urls\"\n"
      "\"1\",\"\",\"\",\"2015-10-14 03:02:00 +0000\",\"web\",\"RT @a: hi\",\"9\",\"8\",\"2015-09-02 12:24:04 +0000\",\"http://x.org/\"\n"
      "\"2\",\"\",\"\",\"2015-10-14 03:02:00 +0000\",\"web\",\"no urls\",\"\",\"\",\"\"\n"
      "\"3\",\"\",\"\",\"2015-10-14 03:02:00 +0000\",\"web\",\"split\",\"\",\"\",\"\",http://a.org/,http://b.org/\n"
      "\"4\",\"\",\"\",\"2015-10-14 03:02:00 +0000\",\"web\",\"two\nlines\",\"\",\"\",\"\",\"\"\n"
      "\"5\",\"\",\"short\"\n"
      "\"6\",\"\",\"\",\"2015-10-14 03:02:00 +0000\",\"web\",\"bad \xff utf8\",\"\",\"\",\"\",\"\"\n";
  // Six records give four rows: 5 has too few cells and 6 holds a byte that is not UTF-8, and both
  // are dropped without an error.
  auto rows = read_tweets_csv(text);
  ASSERT_EQ(rows.size(), 4u);
  // The cells were put into the fixed order of nine fields by their header names, so 9 and 8 move
  // ahead of the timestamp. The extra retweeted_status_timestamp is gone.
  EXPECT_EQ(rows[0].fields, (std::vector<std::string>{"1", "", "", "9", "8", "2015-10-14 03:02:00 +0000", "web", "RT @a: hi",
                                                      "http://x.org/"}));
  // Record 2 ends one cell early, and the missing expanded_urls is filled in as empty.
  EXPECT_EQ(rows[1].fields[8], "");
  // Record 3 has two unquoted addresses that the comma split into separate cells; they are joined
  // again into the last field.
  EXPECT_EQ(rows[2].fields[8], "http://a.org/,http://b.org/");
  EXPECT_EQ(rows[3].fields[7], "two\nlines");
  // The stored source is the canonical nine columns, so re-extraction reads it back.
  for (const auto& row : rows) {
    auto again = indexers::csv::read_records(row.source);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0], row.fields);
    auto record = indexers::twitter::CsvTweet::from_fields(again[0]);
    EXPECT_TRUE(record.ok()) << row.source;
  }
}

TEST(TweetsCsv, PositionalRowsThatDoNotFitEndTheImport) {
  test::TempDir dir;
  // The header has none of the known names, so cells are taken by position. In the second data row
  // x falls in the fourth place, retweeted_status_id, where it does not fit.
  const std::string csv = "a,b,c,d,e,f,g,h,i\n1,,,,,2018-10-10 20:19:24 +0000,web,fine,\n2,,,x,,2018-10-10 20:19:24 +0000,web,bad,\n";
  auto run = import_entries(dir, {file_entry("tweets.csv", csv)});
  ASSERT_FALSE(run->result.ok());
  EXPECT_THAT(run->result.error().message(), HasSubstr("CSV data row 2 does not fit the record"));
  // The first row had been handed over before the second one failed, and it stays in the sink.
  EXPECT_EQ(run->sink.posts.size(), 1u);
}

TEST(TwitterArchive, GeneratedLayoutsReadWhole) {
  test::TempDir dir;
  struct Case {
    ArchiveKind kind;
    bool data_tweet_js;
    std::uint32_t split;
  };
  const Case cases[] = {{ArchiveKind::TwitterTweetIndex, false, 0}, {ArchiveKind::TwitterDataJs, false, 0},
                        {ArchiveKind::TwitterDataJs, true, 2},      {ArchiveKind::TwitterRootJs, false, 0},
                        {ArchiveKind::TwitterCsv, false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    testsupport::ArchiveSpec plan;
    plan.kind = c.kind;
    plan.posts = 250;
    plan.seed = 11;
    plan.media_ratio = 0.1;
    plan.data_tweet_js = c.data_tweet_js;
    plan.split_parts = c.split;
    auto gen = generate_archive(plan, dir.path() / "g.zip");
    ASSERT_TRUE(gen.ok()) << gen.error().full();
    auto run = import(gen->path);
    ASSERT_TRUE(run->result.ok()) << run->result.error().full();
    // Whole lists are compared, so a lost, doubled or misplaced tweet fails here. The media names
    // below are checked for order in the same way.
    EXPECT_EQ(urls(*run), gen->urls);
    std::vector<std::string> media;
    for (const auto& a : run->sink.attachments) media.push_back(a.name);
    EXPECT_EQ(media, gen->media_names);
    std::uint64_t boosts = 0;
    // The comparison adds 1 for a boost and 0 for any other type.
    for (const auto& p : run->sink.posts) boosts += p.item_type == db::ItemType::boost;
    EXPECT_EQ(boosts, gen->boosts);
    EXPECT_EQ(run->stats.media_missing, 0u);
    EXPECT_EQ(run->stats.media_stored, gen->media_files);
  }
}

}  // namespace
}  // namespace korvane::input

namespace korvane::input {
namespace {

// One element of a like file. The id is used twice, as tweetId and inside expandedUrl, and the
// latter is what the like's address is built to match.
std::string like(const std::string& id, const std::string& text = "liked text") {
  return fmt::format(R"({{"like":{{"tweetId":"{0}","fullText":"{1}","expandedUrl":"https://twitter.com/i/web/status/{0}"}}}})", id,
                     text);
}
// The ending #like keeps a liked tweet's address distinct from that of the tweet itself.
std::string like_url(const std::string& id) { return "https://twitter.com/i/web/status/" + id + "#like"; }

// Likes follow the tweets in the layouts that have a like file; the oldest layouts have none.
TEST(TwitterArchive, LikesOfEachLayout) {
  test::TempDir dir;
  const std::string like_js = "window.YTD.like.part0 = [" + like("1588475316858675200") + ",\n" +
                              like("1588107571940016128") + "]";
  const std::string like_part = "window.YTD.like.part1 = [" + like("1587919612078739456") + "]";
  const std::string index = R"(var tweet_index = [ {"file_name" : "data\/js\/tweets\/2018_10.js"} ])";
  struct Case {
    const char* name;
    std::vector<testsupport::ArchiveEntry> entries;
    std::vector<std::string> urls;
  };
  // Likes come after the tweet even where like.js stands first in the archive, and like-part1.js
  // follows like.js. Within a file they keep their order. The root layout looks for like.js at the
  // root, beside tweet.js.
  const Case cases[] = {
      {"data/tweet.js",
       {file_entry("data/like.js", like_js), file_entry("data/tweet.js", "x = [{\"tweet\":" + tweet("3") + "}]"),
        file_entry("data/like-part1.js", like_part)},
       {url("3"), like_url("1588475316858675200"), like_url("1588107571940016128"), like_url("1587919612078739456")}},
      {"data/tweets.js",
       {file_entry("data/tweets.js", "x = [{\"tweet\":" + tweet("2") + "}]"), file_entry("data/like.js", like_js)},
       {url("2"), like_url("1588475316858675200"), like_url("1588107571940016128")}},
      {"root tweet.js", {file_entry("tweet.js", "x = [" + tweet("4") + "]"), file_entry("like.js", like_js)},
       {url("4"), like_url("1588475316858675200"), like_url("1588107571940016128")}},
      {"tweet index: a like file is not read",
       {file_entry("data/js/tweet_index.js", index),
        file_entry("data/js/tweets/2018_10.js", "Grailbird.data.tweets_2018_10 = \n[" + tweet("1") + "]"),
        file_entry("data/like.js", like_js)},
       {url("1")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = import_entries(dir, c.entries);
    ASSERT_TRUE(run->result.ok()) << run->result.error().full();
    EXPECT_EQ(urls(*run), c.urls);
    // Each case holds a single tweet, and likes are counted apart from it. The expected number of
    // likes is therefore the list's size less one, which is 0 for the tweet index.
    EXPECT_EQ(run->stats.items_read, 1u);
    EXPECT_EQ(run->stats.handed_over, 1u);
    EXPECT_EQ(run->stats.likes_read, c.urls.size() - 1);
    EXPECT_EQ(run->stats.likes_handed_over, c.urls.size() - 1);
    for (std::size_t i = 1; i < run->sink.posts.size(); ++i) {
      EXPECT_EQ(run->sink.posts[i].item_type, db::ItemType::like);
    }
  }
}

// A like that is no like is refused alone; a like file cut short keeps the tweets and the likes
// before the fault, and says so, without failing the import.
TEST(TwitterArchive, DamagedLikesCostOnlyThemselves) {
  test::TempDir dir;
  const std::string tweets = "x = [{\"tweet\":" + tweet("2") + "}]";
  // The like file holds a good like, a string, a like without an id, a second good like and one
  // that is cut off. The string and the like without an id are the two in saved_rejected; the
  // cut-off one is reported through saved_problem.
  auto run = import_entries(dir, {file_entry("data/tweets.js", tweets),
                                  file_entry("data/like.js", "x = [" + like("1588475316858675200") +
                                                                 R"(, "text", {"like":{"fullText":"no id"}}, )" +
                                                                 like("1588107571940016128") + ", {\"like\":")});
  ASSERT_TRUE(run->result.ok()) << run->result.error().full();
  EXPECT_EQ(urls(*run), (std::vector<std::string>{url("2"), like_url("1588475316858675200"), like_url("1588107571940016128")}));
  EXPECT_EQ(run->stats.likes_handed_over, 2u);
  EXPECT_EQ(run->stats.saved_rejected, 2u);
  EXPECT_THAT(run->stats.saved_problem, HasSubstr("data/like.js could not be read to its end"));
}

// A tweet nested deeper than the parser or the store allow is refused alone, as a Mastodon
// post is, and the tweets after it are read.
TEST(TwitterArchive, TweetNestedTooDeepIsRefusedAloneAndTheRestImports) {
  test::TempDir dir;
  for (int levels : {513, 1'100, 100'000}) {
    SCOPED_TRACE(levels);
    std::string deep = tweet("2");
    // The nested member goes in just behind the tweet's opening brace, so the tweet stays valid
    // JSON and its depth is the one thing wrong with it.
    deep.insert(1, R"("extra":)" + std::string(levels, '[') + std::string(levels, ']') + ",");
    const std::string js = "window.YTD.tweets.part0 = [{\"tweet\":" + tweet("1") + "}, {\"tweet\":" + deep +
                           "}, {\"tweet\":" + tweet("3") + "}]";
    auto run = import_entries(dir, {file_entry("data/tweets.js", js)});
    ASSERT_TRUE(run->result.ok()) << run->result.error().full();
    // Tweet 3 shows that reading picks up again behind the refused one, even after 100,000 levels.
    EXPECT_EQ(urls(*run), (std::vector<std::string>{url("1"), url("3")}));
    EXPECT_EQ(run->stats.rejected, 1u);
  }
}

}  // namespace
}  // namespace korvane::input
