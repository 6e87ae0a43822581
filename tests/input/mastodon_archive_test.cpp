// Mastodon reader: outbox items and media through a recording sink, progress, failures.
#include "input/mastodon_archive.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/log.h"
#include "support/archive_gen.h"
#include "support/archive_sink.h"
#include "support/temp_dir.h"

namespace korvane::input {
namespace {

using testsupport::Container;
using testsupport::file_entry;
using testsupport::RecordingSink;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Builds one outbox activity as JSON; the doubled braces are fmt's escape for literal ones. The
// day is 1 + n % 9, so it stays one digit behind the fixed 0: create(8) is dated 2022-01-09 and
// create(9) is back at 2022-01-01. Tests recognise a post by the /@u/n at the end of its object
// url, and with_media relies on the attachment list being written exactly as "attachment":[].
std::string create(int n, const char* type = "Create") {
  return fmt::format(
      R"({{"id":"https://m.example/users/u/statuses/{0}/activity","type":"{1}","published":"2022-01-0{2}T10:00:00Z",)"
      R"("to":["https://www.w3.org/ns/activitystreams#Public"],"cc":[],)"
      R"("object":{{"id":"https://m.example/users/u/statuses/{0}","url":"https://m.example/@u/{0}","content":"<p>post {0}</p>",)"
      R"("published":"2022-01-0{2}T10:00:00Z","attributedTo":"https://m.example/users/u",)"
      R"("to":["https://www.w3.org/ns/activitystreams#Public"],"cc":[],"attachment":[]}}}})",
      n, type, 1 + n % 9);
}

// The item with attachments at these URL paths.
std::string with_media(std::string item, const std::vector<std::string>& urls) {
  // The urls go into the JSON unescaped, with a comma before each one but the first: a and b give
  // {"url":"a"},{"url":"b"}.
  std::string list;
  for (const auto& u : urls) list += fmt::format("{}{{\"url\":\"{}\"}}", list.empty() ? "" : ",", u);
  // 15 is the length of "attachment":[]. The item must still hold that empty list: on an item that
  // already names media, find returns npos and replace throws std::out_of_range.
  item.replace(item.find(R"("attachment":[])"), 15, "\"attachment\":[" + list + "]");
  return item;
}

// Joins the items as raw text without checking them, so a test can pass a bare JSON string, a
// broken object or no items. A string item has to bring its own quotes.
std::string outbox(const std::vector<std::string>& items) {
  std::string out = R"({"type":"OrderedCollection","orderedItems":[)";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out + "]}";
}

// What a test can look at after an import. When the archive or the reader cannot be opened, result
// holds that error and the sink, progress and stats stay as constructed.
struct Run {
  Result<void> result;
  RecordingSink sink;
  std::vector<float> progress;
  ImportStats stats;
};

// Runs a whole import in three stages: wrap the archive, open the reader, process. A failure at
// any of them ends up in result, so tests check one place and tell the stages apart by the
// message.
std::unique_ptr<Run> import(const std::filesystem::path& path) {
  auto run = std::make_unique<Run>();
  auto wrapper = ArchiveWrapper::create(path);
  if (!wrapper.ok()) {
    run->result = std::move(wrapper).error();
    return run;
  }
  auto reader = MastodonExtractor::open(std::move(*wrapper));
  if (!reader.ok()) {
    run->result = std::move(reader).error();
    return run;
  }
  // EXPECT, because gtest's ASSERT macros return without a value and do not compile in a function
  // that returns one.
  EXPECT_EQ((*reader)->source_type(), db::SourceType::activitystreams);
  run->result = (*reader)->process(run->sink, [&](float p) { run->progress.push_back(p); });
  // Taken after process returns, also when it failed, so a broken-off import still shows its
  // counts.
  run->stats = (*reader)->stats();
  return run;
}

// Media listed before the outbox are fetched by a second walk once the posts that name them are
// known: they follow the posts.
TEST(MastodonArchive, PrefixedArchiveWithMediaFirstStoresNamedMediaAfterThePosts) {
  test::TempDir dir;
  for (auto container : {Container::Zip, Container::TarGz}) {
    SCOPED_TRACE(container == Container::Zip ? "zip" : "tar.gz");
    auto path = dir.path() / (container == Container::Zip ? "m.zip" : "m.tar.gz");
    ASSERT_TRUE(write_archive(path, container,
                              {testsupport::dir_entry("export-2024/"),
                               file_entry("export-2024/media_attachments/files/1/small/a.png", "PNG"),
                               file_entry("export-2024/media_attachments/files/1/small/unnamed.png", "PNG"),
                               file_entry("export-2024/outbox.json",
                                          outbox({with_media(create(1), {"/media_attachments/files/1/small/a.png"}),
                                                  create(2)})),
                               file_entry("export-2024/actor.json", "{}")})
                    .ok());
    auto run = import(path);
    ASSERT_TRUE(run->result.ok()) << run->result.error().full();
    // The media name has lost both the archive's export-2024/ directory and the leading slash of
    // the url in the post; without that the two would not match.
    EXPECT_THAT(run->sink.calls, ElementsAre("post https://m.example/@u/1", "post https://m.example/@u/2",
                                             "media media_attachments/files/1/small/a.png"));
    // unnamed.png is counted but not stored, since neither post names it.
    EXPECT_EQ(run->stats.media_unreferenced, 1u);
    EXPECT_EQ(run->sink.attachments[0].data, "PNG");
    EXPECT_EQ(run->sink.attachments[0].source_type, db::SourceType::activitystreams);
    // Never 1.0, and never backwards in this layout.
    ASSERT_FALSE(run->progress.empty());
    EXPECT_LT(run->progress.back(), 1.0f);
    EXPECT_TRUE(std::is_sorted(run->progress.begin(), run->progress.end()));
  }
}

TEST(MastodonArchive, StringsAndUnknownTypesAreSkippedAndProgressFollowsTheOutbox) {
  test::TempDir dir;
  auto path = dir.path() / "m.zip";
  std::vector<std::string> items;
  for (int i = 0; i < 10; ++i) items.push_back(create(i));
  // Two elements become JSON strings and one an activity of type Like. Of ten, that leaves 10 - 2
  // - 1 = 7 posts. The strings are counted in not_objects and the Like in rejected, and neither
  // fails the import.
  items[3] = R"("https://m.example/a-string")";
  items[6] = R"("another string")";
  items[8] = create(8, "Like");
  ASSERT_TRUE(write_archive(path, Container::Zip, {file_entry("outbox.json", outbox(items))}).ok());
  auto run = import(path);
  ASSERT_TRUE(run->result.ok()) << run->result.error().full();
  EXPECT_EQ(run->sink.posts.size(), 7u);
  EXPECT_EQ(run->stats.not_objects, 2u);
  EXPECT_EQ(run->stats.rejected, 1u);
  // One file: the walk half stays 0, the outbox half follows the bytes read and stays below its end.
  ASSERT_FALSE(run->progress.empty());
  EXPECT_TRUE(std::is_sorted(run->progress.begin(), run->progress.end()));
  EXPECT_GT(run->progress.back(), 0.4f);
  EXPECT_LT(run->progress.back(), 0.5f);
}

TEST(MastodonArchive, OutboxProblems) {
  // An empty error means the import must succeed; any other text must appear in the message. posts
  // is checked either way, so a failing case can still expect the posts handed over before the
  // fault.
  struct Case {
    const char* name;
    std::string outbox;
    std::size_t posts;
    std::string error;  // a part of the message; empty when the outbox reads whole
  };
  std::string bad_utf8 = outbox({create(1), create(2)});
  // Swaps the four bytes of "post" for four others, so nothing behind them moves. 0xC3 opens a
  // two-byte UTF-8 sequence, and 0x28 cannot continue one.
  bad_utf8.replace(bad_utf8.find("post 2"), 4, "p\xC3\x28t");
  // Item numbers in these messages count from 1. The cut at 200 bytes falls inside the first item:
  // the text before it takes 44 bytes, and the item is longer than the 156 that remain. A missing
  // or mistyped orderedItems, or a complete root of another type, reads as an outbox without
  // posts, while broken JSON is an error.
  const Case cases[] = {
      {"not json", "this is not json", 0, "outbox.json is not valid JSON"},
      {"truncated", outbox({create(1), create(2)}).substr(0, 200), 0, "outbox.json is cut short inside item 1"},
      {"no orderedItems", R"({"type":"OrderedCollection"})", 0, ""},
      {"orderedItems not an array", R"({"orderedItems":{"a":1}})", 0, ""},
      {"root is an array", "[1,2,3]", 0, ""},
      {"root is a number", "12", 0, ""},
      {"root array cut short", "[1,2,", 0, "outbox.json is cut short"},
      {"orderedItems named twice: the last counts", R"({"orderedItems":[],"type":"x","orderedItems":[)" + create(1) + "]}", 1, ""},
      // Items are handed over as they are read: what came before the damage stays.
      {"garbage after the outbox", outbox({create(1)}) + "]]", 1, "outbox.json is not valid JSON: unexpected ']' after its end"},
      {"a damaged item", outbox({create(1), R"({"type":"Create",,})", create(3)}), 1,
       "outbox.json item 2 is not valid JSON"},
      {"a missing comma between keys", R"({"type":"x" "orderedItems":[]})", 0, "outbox.json is not valid JSON: unexpected '\"'"},
      {"invalid UTF-8 in the second item", bad_utf8, 1, "outbox.json is not valid UTF-8"},
      {"empty", "", 0, "outbox.json is empty"},
      {"post without url", outbox({R"({"type":"Create","object":{"content":"x"}})", create(5)}), 1, ""},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one file name, so each depends on write_archive replacing what the case
    // before it wrote.
    auto path = dir.path() / "m.zip";
    ASSERT_TRUE(write_archive(path, Container::Zip, {file_entry("outbox.json", c.outbox)}).ok());
    auto run = import(path);
    // A success where a failure was expected is caught here, since the next line looks at failed
    // results only.
    EXPECT_EQ(run->result.ok(), c.error.empty()) << (run->result.ok() ? "" : run->result.error().full());
    if (!run->result.ok()) EXPECT_THAT(run->result.error().full(), HasSubstr(c.error));
    EXPECT_EQ(run->sink.posts.size(), c.posts);
  }
}

TEST(MastodonArchive, PostNestedTooDeepIsRefusedByNameAndTheRestImports) {
  test::TempDir dir;
  // 513 arrays are one more than the 512 levels allowed, even before the object around them is
  // counted. The larger values check that far deeper nesting ends the same way.
  for (int levels : {513, 10'000, 100'000}) {
    SCOPED_TRACE(levels);
    // One post carries an extra member of nested arrays; it alone is refused.
    std::string deep = create(2);
    // Position 1 is just behind the opening brace, so the new member comes first and its trailing
    // comma keeps the object valid JSON. Two levels would give {"extra":[[]],"id":...
    deep.insert(1, R"("extra":)" + std::string(levels, '[') + std::string(levels, ']') + ",");
    auto path = dir.path() / "m.zip";
    ASSERT_TRUE(write_archive(path, Container::Zip, {file_entry("outbox.json", outbox({create(1), deep, create(3)}))}).ok());
    // The refusal shows as a warning, so stderr is captured and the filter set to warn for the
    // import. The capture ends before the next ASSERT: a failing ASSERT leaves the test at once,
    // and stderr would stay captured for later tests.
    testing::internal::CaptureStderr();
    log::set_filter("warn");
    auto run = import(path);
    log::set_filter("error");
    const std::string logged = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(run->result.ok()) << run->result.error().full();
    EXPECT_THAT(run->sink.calls, ElementsAre("post https://m.example/@u/1", "post https://m.example/@u/3"));
    EXPECT_EQ(run->stats.rejected, 1u);
    // This #1 counts from 0 and means the second item, unlike the item numbers in the outbox
    // errors. The message has the activity's id although the nested member stands before it.
    EXPECT_THAT(logged, HasSubstr("failed to read post #1 (https://m.example/users/u/statuses/2/activity): nested "
                                  "deeper than 512 levels of arrays and objects"));
  }
}

TEST(MastodonArchive, OutboxOnlyInASubdirectoryIsNotAMastodonArchive) {
  test::TempDir dir;
  auto path = dir.path() / "m.zip";
  // readme.txt lies outside sub/, so that directory does not hold the whole archive as
  // export-2024/ does in the prefixed test. The outbox itself is well formed, which leaves its
  // place as the cause of the error.
  ASSERT_TRUE(write_archive(path, Container::Zip, {file_entry("sub/outbox.json", outbox({})), file_entry("readme.txt", "")}).ok());
  auto run = import(path);
  ASSERT_FALSE(run->result.ok());
  EXPECT_EQ(run->result.error().message(), "no outbox.json found, mastodon extractor cannot continue");
}

TEST(MastodonArchive, MediaDirectoryByFirstComponentOnly) {
  test::TempDir dir;
  auto path = dir.path() / "m.zip";
  // The archive holds a file for each of these paths, so one that is not stored was turned down
  // for its place: the first component must be media_attachments. The first path is that name
  // alone, and a plain file called so counts.
  const std::string item = with_media(create(1), {"/media_attachments", "/other/media_attachments/x.png", "/avatar.png"});
  ASSERT_TRUE(write_archive(path, Container::Zip,
                            {file_entry("outbox.json", outbox({item})), file_entry("media_attachments", "a file"),
                             file_entry("other/media_attachments/x.png", "x"), file_entry("avatar.png", "y")})
                  .ok());
  auto run = import(path);
  ASSERT_TRUE(run->result.ok());
  EXPECT_THAT(run->sink.calls, ElementsAre("post https://m.example/@u/1", "media media_attachments"));
}

TEST(MastodonArchive, CountsReferencedMediaMissingFromTheArchive) {
  test::TempDir dir;
  auto path = dir.path() / "m.zip";
  std::string item = create(1);
  item.replace(item.find(R"("attachment":[])"), 15,
               R"("attachment":[{"url":"/media_attachments/a.png"},{"url":"/media_attachments/gone.png"}])");
  ASSERT_TRUE(write_archive(path, Container::Zip,
                            {file_entry("outbox.json", outbox({item})), file_entry("media_attachments/a.png", "A")})
                  .ok());
  auto run = import(path);
  ASSERT_TRUE(run->result.ok());
  // Two files are named and one is in the archive. The missing one is counted and the import still
  // succeeds.
  EXPECT_EQ(run->stats.media_stored, 1u);
  EXPECT_EQ(run->stats.media_missing, 1u);
}

TEST(MastodonArchive, AttachmentFailureEndsTheImport) {
  test::TempDir dir;
  auto path = dir.path() / "m.zip";
  ASSERT_TRUE(write_archive(path, Container::Zip,
                            {file_entry("media_attachments/a.png", "a"),
                             file_entry("outbox.json", outbox({with_media(create(1), {"/media_attachments/a.png"})}))})
                  .ok());
  // Opened by hand instead of through import, since the sink must be told to fail before process
  // starts.
  auto wrapper = ArchiveWrapper::create(path);
  ASSERT_TRUE(wrapper.ok());
  auto reader = MastodonExtractor::open(std::move(*wrapper));
  ASSERT_TRUE(reader.ok());
  RecordingSink sink;
  sink.fail_attachments = "disk full";
  auto result = (*reader)->process(sink, nullptr);
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.error().message(), HasSubstr("disk full"));
  // The post is stored although the image comes first in the archive: media follow the posts, so
  // the failing attachment comes too late to keep the post out.
  EXPECT_EQ(sink.posts.size(), 1u);
}

TEST(MastodonArchive, GeneratedArchivesReadWhole) {
  test::TempDir dir;
  for (auto kind : {testsupport::ArchiveKind::MastodonZip, testsupport::ArchiveKind::MastodonTarGz}) {
    testsupport::ArchiveSpec plan;
    plan.kind = kind;
    plan.posts = 300;
    plan.seed = 7;
    plan.media_ratio = 0.1;
    plan.prefix = "archive";
    // The tar.gz has its media in front of the outbox and the zip does not, so both orders of
    // reading are covered.
    plan.media_before_outbox = kind == testsupport::ArchiveKind::MastodonTarGz;
    auto path = dir.path() / (kind == testsupport::ArchiveKind::MastodonZip ? "g.zip" : "g.tar.gz");
    auto gen = generate_archive(plan, path);
    ASSERT_TRUE(gen.ok()) << gen.error().full();
    auto run = import(path);
    ASSERT_TRUE(run->result.ok()) << run->result.error().full();
    // ASSERT, so that an import with too few posts ends the test here and the loop below does not
    // index past them.
    ASSERT_EQ(run->sink.posts.size(), gen->posts);
    for (std::size_t i = 0; i < gen->urls.size(); ++i) EXPECT_EQ(run->sink.posts[i].url, gen->urls[i]);
    std::vector<std::string> media;
    for (const auto& a : run->sink.attachments) media.push_back(a.name);
    EXPECT_EQ(media, gen->media_names);
    std::uint64_t boosts = 0;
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

// Like outbox, with an @context member in front. Items are raw JSON here too, so an address must
// be passed with its quotes.
std::string collection(const std::vector<std::string>& items) {
  std::string out = R"({"@context":"https://www.w3.org/ns/activitystreams","type":"OrderedCollection","orderedItems":[)";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out + "]}";
}

// Likes and bookmarks listed before or after the outbox follow the posts; an address without a
// snowflake has an unknown time (not, say, the newest post's).
TEST(MastodonArchive, LikesAndBookmarksFollowThePosts) {
  test::TempDir dir;
  const std::string snowflake = "https://mastodon.social/users/robotspacer/statuses/100532741303956178";
  const std::string note = "https://calckey.social/notes/9f6pj6hk0i";
  for (auto container : {Container::Zip, Container::TarGz}) {
    SCOPED_TRACE(container == Container::Zip ? "zip" : "tar.gz");
    auto path = dir.path() / (container == Container::Zip ? "s.zip" : "s.tar.gz");
    ASSERT_TRUE(write_archive(path, container,
                              {file_entry("archive/bookmarks.json", collection({"\"" + note + "\"", "\"" + snowflake + "\""})),
                               file_entry("archive/likes.json", collection({"\"" + snowflake + "\"", "5", "\"\""})),
                               file_entry("archive/outbox.json", outbox({create(1), create(4), create(2)}))})
                    .ok());
    auto run = import(path);
    ASSERT_TRUE(run->result.ok()) << run->result.error().full();
    // Posts keep the outbox order 1, 4, 2; then come likes, then bookmarks, although
    // bookmarks.json stands before likes.json. The #like and #bookmark endings give the status
    // found in both lists two different addresses.
    EXPECT_THAT(run->sink.calls,
                ElementsAre("post https://m.example/@u/1", "post https://m.example/@u/4", "post https://m.example/@u/2",
                            "post " + snowflake + "#like", "post " + note + "#bookmark", "post " + snowflake + "#bookmark"));
    ASSERT_EQ(run->sink.posts.size(), 6u);
    EXPECT_EQ(run->sink.posts[3].item_type, db::ItemType::like);
    EXPECT_EQ(run->sink.posts[4].item_type, db::ItemType::bookmark);
    EXPECT_EQ(run->sink.posts[4].time_precision, db::TimePrecision::unknown);
    EXPECT_EQ(run->sink.posts[3].time_precision, db::TimePrecision::subsecond);
    // Both items stand for the same status, so the time taken from its address must be the same.
    EXPECT_EQ(run->sink.posts[5].time, run->sink.posts[3].time);
    EXPECT_EQ(run->stats.items_read, 3u);
    // The read count includes refused elements: of three likes, 5 is not a string and "" is empty,
    // which leaves one handed over and gives the two in saved_rejected. items_read counts the
    // outbox alone.
    EXPECT_EQ(run->stats.likes_read, 3u);
    EXPECT_EQ(run->stats.likes_handed_over, 1u);
    EXPECT_EQ(run->stats.bookmarks_read, 2u);
    EXPECT_EQ(run->stats.bookmarks_handed_over, 2u);
    EXPECT_EQ(run->stats.saved_rejected, 2u);
    EXPECT_EQ(run->stats.saved_problem, "");
  }
}

// A likes file that breaks off keeps the addresses before the fault and the posts, and says so.
TEST(MastodonArchive, DamagedLikesFileCostsOnlyItsRest) {
  test::TempDir dir;
  auto path = dir.path() / "d.zip";
  ASSERT_TRUE(write_archive(path, Container::Zip,
                            {file_entry("likes.json", R"({"orderedItems":["https://a.example/users/x/statuses/1", "https://b.example/)"),
                             file_entry("outbox.json", outbox({create(1)}))})
                  .ok());
  auto run = import(path);
  // Unlike a truncated outbox, a likes file cut inside its second address does not fail the
  // import; the loss is told through saved_problem.
  ASSERT_TRUE(run->result.ok()) << run->result.error().full();
  EXPECT_THAT(run->sink.calls, ElementsAre("post https://m.example/@u/1", "post https://a.example/users/x/statuses/1#like"));
  EXPECT_THAT(run->stats.saved_problem, HasSubstr("likes.json could not be read to its end: 1 addresses were kept"));
}

}  // namespace
}  // namespace korvane::input
