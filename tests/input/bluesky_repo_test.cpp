// The Bluesky reader on the real exports (the counts of their .expect.json) and on hand-made
// exports with a blobs folder and a DID document: blobs checked by digest, symbolic links and
// oversized files refused, addresses with the handle, damage counted in the summary.
#include "input/bluesky_repo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <date/date.h>
#include <fmt/format.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "input/atproto/repository.h"
#include "input/import.h"
#include "support/archive_gen.h"
#include "support/archive_sink.h"
#include "support/bluesky_gen.h"
#include "support/car_writer.h"
#include "support/temp_dir.h"

namespace korvane::input {
namespace {

namespace fs = std::filesystem;
using namespace testsupport;
using atproto::Cid;
using ::testing::HasSubstr;

// Imports exports through the same route as a user's file, open_path and then process, and
// compares what reached the RecordingSink with the statistics and the summary text. import_path
// holds that route for most tests. The real exports are measured against their JSON, while
// HandMadeExport builds a small repository that each test alters or surrounds with files before
// importing it. The generated export at the end is read twice, once as an import and once as a
// bare repository. Tests refer to posts by position, so the key order of the records matters
// throughout.
const fs::path kFixtures = KOR_FIXTURES_DIR;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
// Replaces a file that already exists. The stream closes on return, so the caller can open the
// file at once.
void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Holds all that a test looks at after the import, so the reader itself need not outlive
// import_path.
struct Imported {
  RecordingSink sink;
  ImportStats stats;
  std::string summary;
};

// Uses EXPECT because ASSERT cannot return from a function with a result. If the path does not
// open, the caller gets an empty Imported; if process fails, the failure is recorded and the
// statistics are still filled in.
Imported import_path(const fs::path& path) {
  Imported out;
  auto reader = open_path(path);
  EXPECT_TRUE(reader.ok()) << (reader.ok() ? "" : reader.error().full());
  if (!reader.ok()) return out;
  EXPECT_EQ((*reader)->source_type(), db::SourceType::bluesky);
  auto processed = (*reader)->process(out.sink, nullptr);
  EXPECT_TRUE(processed.ok()) << (processed.ok() ? "" : processed.error().full());
  // Read after process, since the counts build up while it runs. No database takes part, so the
  // summary gets default outcomes.
  out.stats = (*reader)->stats();
  out.summary = summary_text(out.stats, ImportOutcomes{});
  return out;
}

// Spaces are put around both the list and the word so that only whole words match: "reply quote"
// has the flag "quote", but "quoted" would not count as it.
bool has_flag(const db::IndexedPost& p, std::string_view word) {
  return (" " + p.flags + " ").find(" " + std::string(word) + " ") != std::string::npos;
}

TEST(BlueskyRepo, RealExportsGiveTheirExpectedCounts) {
  for (const char* file : {"bluesky-bnewbold.car", "bluesky-paul-staging.car", "bluesky-no-posts.car",
                           "bluesky-incomplete-slice.car"}) {
    SCOPED_TRACE(file);
    const auto expected = nlohmann::json::parse(read_file(kFixtures / (std::string(file) + ".expect.json")));
    Imported got = import_path(kFixtures / file);
    std::uint64_t posts = 0, replies = 0, reposts = 0, likes = 0, images = 0, with_alt = 0;
    std::map<std::string, std::uint64_t> by_year;
    for (const auto& p : got.sink.posts) {
      EXPECT_EQ(p.source_type, db::SourceType::bluesky);
      if (p.item_type == db::ItemType::post) {
        ++posts;
        // The boolean adds 1 or 0; the item type tests below are summed in the same way.
        replies += has_flag(p, "reply");
        images += p.attachment_count;
        ++by_year[date::format("%Y", p.time)];
        // rfind with position 0 looks only at the start of the string, so this is a prefix test.
        // The profile part is the DID here, not a handle.
        EXPECT_EQ(p.url.rfind("https://bsky.app/profile/" + expected["did"].get<std::string>() + "/post/", 0), 0u);
        EXPECT_EQ(p.reply.key.rfind("at://" + expected["did"].get<std::string>() + "/app.bsky.feed.post/", 0), 0u);
      }
      reposts += p.item_type == db::ItemType::boost;
      likes += p.item_type == db::ItemType::like;
    }
    for (const auto& p : got.sink.posts) {
      if (p.item_type != db::ItemType::post) continue;
      // Alt texts: every image of these exports has a description or none; count images with one.
      auto source = p.source["record"]["embed"];
      // Images sit directly in the embed, or one level down under media when the post also quotes
      // a record. Both places are tried for each post.
      for (auto embed : {source, source["media"]}) {
        for (const auto& image : embed["images"]) {
          // The type is tested before the string is read, and an empty description counts as none.
          with_alt += image.value["alt"].is_string() && !image.value["alt"].string().empty();
        }
      }
    }
    EXPECT_EQ(posts, expected["posts"].get<std::uint64_t>());
    EXPECT_EQ(replies, expected["replies"].get<std::uint64_t>());
    EXPECT_EQ(reposts, expected["reposts"].get<std::uint64_t>());
    EXPECT_EQ(likes, expected["likes"].get<std::uint64_t>());
    EXPECT_EQ(images, expected["images"].get<std::uint64_t>());
    EXPECT_EQ(with_alt, expected["images_with_alt"].get<std::uint64_t>());
    std::map<std::string, std::uint64_t> expected_years;
    for (const auto& [year, n] : expected["by_year"].items()) expected_years[year] = n.get<std::uint64_t>();
    EXPECT_EQ(by_year, expected_years);

    // Likes are left out of items_read and handed_over; they have a counter of their own, checked
    // below.
    EXPECT_EQ(got.stats.items_read, posts + reposts);
    EXPECT_EQ(got.stats.handed_over, posts + reposts);
    EXPECT_EQ(got.stats.likes_handed_over, likes);
    EXPECT_EQ(got.stats.rejected, 0u);
    // No blobs folder: every image is named as missing, each blob once (posts share some).
    EXPECT_LE(got.stats.media_missing, images);
    // Equality with images would be too strict: two posts showing the same blob give two images
    // but one missing blob. What must hold is that one count is zero exactly when the other is.
    EXPECT_EQ(got.stats.media_missing > 0, images > 0);
    const auto other = expected["other_collections"].get<std::uint64_t>();
    if (other > 0) {
      EXPECT_THAT(got.summary, HasSubstr(fmt::format("{} records of other kinds not imported", other)));
    }
    const auto& missing = expected["missing_blocks"];
    // One nonzero number is enough for the sentence to appear, and it then gives both, zero
    // included.
    if (missing["nodes"].get<int>() + missing["records"].get<int>() > 0) {
      EXPECT_THAT(got.summary, HasSubstr(fmt::format("missing from the file: {} tree nodes and {} records",
                                                     missing["nodes"].get<int>(), missing["records"].get<int>())));
    } else {
      EXPECT_THAT(got.summary, ::testing::Not(HasSubstr("missing from the file")));
    }
    EXPECT_THAT(got.summary, HasSubstr("bookmarks are private on Bluesky and not in its export"));
  }
}

TEST(BlueskyRepo, ExpandsShortenedLinksAndQuotesOfTheRealExport) {
  Imported got = import_path(kFixtures / "bluesky-bnewbold.car");
  bool expanded = false, quote = false;
  for (const auto& p : got.sink.posts) {
    // One post with the full address is enough, and likewise one quote, whereas the shortened form
    // below must be absent from every body.
    expanded = expanded || p.body.find("https://linkat.blue/board/") != std::string::npos;
    quote = quote || has_flag(p, "quote");
    EXPECT_EQ(p.body.find("bnewbo..."), std::string::npos) << p.body;
  }
  EXPECT_TRUE(expanded);
  EXPECT_TRUE(quote);
}

// A hand-made export: one post with two images, one repost of it, one like.
class HandMadeExport : public ::testing::Test {
 protected:
  // Not a decodable picture: the tests depend only on the digest of these bytes. The hex escape
  // ends after 89 because P is not a hex digit.
  const std::string kImage = "\x89PNG a real image's bytes";
  const std::string kOther = "\x89PNG another image";
  // Members are initialised in the order they are declared, so the CIDs must stay below the
  // strings they are computed from.
  const Cid kImageCid = cid_of(kImage, atproto::kCodecRaw);
  const Cid kOtherCid = cid_of(kOther, atproto::kCodecRaw);

  // The size field is a fixed 10 although kImage has 25 bytes, and the tests still expect the
  // image to be stored.
  std::string blob(const Cid& cid) {
    return cbor_map({{"$type", cbor_text("blob")}, {"ref", cbor_link(cid)}, {"mimeType", cbor_text("image/png")},
                     {"size", cbor_int(10)}});
  }
  // Gives a fresh builder on each call, so a test can change its copy freely. The records are
  // listed in key order and tests address them by index: 0 like, 1 post, 2 repost, 3 follow.
  RepoBuilder repo() {
    RepoBuilder b;
    const std::string images = cbor_map(
        {{"$type", cbor_text("app.bsky.embed.images")},
         {"images", cbor_array({cbor_map({{"alt", cbor_text("kite")}, {"image", blob(kImageCid)}}),
                                cbor_map({{"alt", cbor_text("")}, {"image", blob(kOtherCid)}})})}});
    // Shared by the like and the repost. The address must match the key of the post below, because
    // that is how the repost comes to show the post's text.
    const std::string subject = cbor_map({{"uri", cbor_text("at://" + b.did + "/app.bsky.feed.post/3l3bqi2yq6d2k")},
                                          {"cid", cbor_text("bafyrei")}});
    b.records = {
        {"app.bsky.feed.like/3l3bqi2yq7aaa",
         cbor_map({{"createdAt", cbor_text("2024-09-04T00:00:00Z")}, {"subject", subject}})},
        {"app.bsky.feed.post/3l3bqi2yq6d2k",
         cbor_map({{"text", cbor_text("my kite")}, {"embed", images}, {"createdAt", cbor_text("2024-09-03T21:19:13Z")}})},
        {"app.bsky.feed.repost/3l3bqi2yq7bbb",
         cbor_map({{"createdAt", cbor_text("2024-09-04T00:00:00Z")}, {"subject", subject}})},
        {"app.bsky.graph.follow/3l3bqi2yq7ccc", cbor_map({{"subject", cbor_text("did:plc:friend")}})},
    };
    return b;
  }
  // GoogleTest makes a new fixture object for each test, so files written by one do not reach the
  // next.
  test::TempDir dir_;
};

// The three names share the stem alice.test, which ties the DID document and the blobs folder to
// the repository. The import must give the same result from the .car path and from the folder that
// holds it.
TEST_F(HandMadeExport, BlobsAreCheckedAndTheDidDocumentGivesTheHandle) {
  const RepoBuilder b = repo();
  write_file(dir_.path() / "alice.test.car", b.car());
  write_file(dir_.path() / "alice.test.json",
             R"({"id":")" + b.did + R"(","alsoKnownAs":["at://alice.test"],"service":[]})");
  fs::create_directory(dir_.path() / "alice.test_blobs");
  write_file(dir_.path() / "alice.test_blobs" / kImageCid.text(), kImage);
  // A file under the other image's CID whose bytes are not that image.
  write_file(dir_.path() / "alice.test_blobs" / kOtherCid.text(), "tampered");

  for (const fs::path& given : {dir_.path() / "alice.test.car", dir_.path()}) {
    SCOPED_TRACE(given.string());
    Imported got = import_path(given);
    // ASSERT, because the lines below index into the list. The posts arrive in key order, and the
    // follow is not among them.
    ASSERT_EQ(got.sink.posts.size(), 3u);
    const auto& like = got.sink.posts[0];
    const auto& post = got.sink.posts[1];
    const auto& repost = got.sink.posts[2];
    EXPECT_EQ(like.item_type, db::ItemType::like);
    EXPECT_EQ(post.url, "https://bsky.app/profile/alice.test/post/3l3bqi2yq6d2k");
    // The address built on the DID is kept beside the one with the handle.
    EXPECT_EQ(post.alt_url.value_or(""), "https://bsky.app/profile/" + b.did + "/post/3l3bqi2yq6d2k");
    // The second image has an empty description and adds nothing, not even a separator.
    EXPECT_EQ(post.attachments, "kite");
    EXPECT_EQ(repost.item_type, db::ItemType::boost);
    EXPECT_EQ(repost.body, "my kite");  // the account's own post: its text
    ASSERT_EQ(got.sink.attachments.size(), 1u);
    EXPECT_EQ(got.sink.attachments[0].name, kImageCid.text());
    EXPECT_EQ(got.sink.attachments[0].data, kImage);
    EXPECT_EQ(got.sink.attachments[0].source_type, db::SourceType::bluesky);
    EXPECT_EQ(got.stats.media_stored, 1u);
    // The altered file counts twice, once as failed for its digest and once as missing because its
    // image was never obtained. The three counters therefore add up to 3 for two images.
    EXPECT_EQ(got.stats.media_failed, 1u);
    EXPECT_EQ(got.stats.media_missing, 1u);
    EXPECT_THAT(got.summary, HasSubstr("1 records of other kinds not imported"));
  }
}

// The blob precedes the repository in the archive, so it is met before any post that names it has
// been read, and it must still end up stored. Both containers have to give the same result.
TEST_F(HandMadeExport, PackedInAnArchiveItIsFoundByContent) {
  const RepoBuilder b = repo();
  for (Container container : {Container::Zip, Container::TarGz}) {
    SCOPED_TRACE(container == Container::Zip ? "zip" : "tar.gz");
    const fs::path path = dir_.path() / (container == Container::Zip ? "backup.zip" : "backup.tar.gz");
    // The repository file has no telling name; the blob is listed before it.
    ASSERT_TRUE(write_archive(path, container,
                              {file_entry("backup/alice.test_blobs/" + kImageCid.text(), kImage),
                               file_entry("backup/README.txt", "daily backup"),
                               file_entry("backup/alice.test", b.car()),
                               file_entry("backup/alice.test.json",
                                          R"({"id":")" + b.did + R"(","alsoKnownAs":["at://alice.test"]})")})
                    .ok());
    Imported got = import_path(path);
    ASSERT_EQ(got.sink.posts.size(), 3u);
    EXPECT_EQ(got.sink.posts[1].url, "https://bsky.app/profile/alice.test/post/3l3bqi2yq6d2k");
    ASSERT_EQ(got.sink.attachments.size(), 1u);
    EXPECT_EQ(got.sink.attachments[0].data, kImage);
    // No file was packed for the second image.
    EXPECT_EQ(got.stats.media_missing, 1u);
  }
}

// The link points at the right bytes under the right CID, so a digest check alone would accept
// them. The failure counted here can thus come only from refusing the link, and the posts are
// imported all the same.
TEST_F(HandMadeExport, SymbolicLinksInTheBlobsFolderAreNotFollowed) {
  write_file(dir_.path() / "repo.car", repo().car());
  fs::create_directory(dir_.path() / "repo_blobs");
  write_file(dir_.path() / "outside", kImage);
  fs::create_symlink(dir_.path() / "outside", dir_.path() / "repo_blobs" / kImageCid.text());
  Imported got = import_path(dir_.path() / "repo.car");
  EXPECT_TRUE(got.sink.attachments.empty());
  EXPECT_EQ(got.stats.media_failed, 1u);
  EXPECT_EQ(got.sink.posts.size(), 3u);
}

TEST_F(HandMadeExport, AMissingRecordAndAnUnreadableOneCostOnlyThemselves) {
  RepoBuilder b = repo();
  // Must come before the insertion below, which moves the follow to index 4. These bytes must not
  // add to rejected, which stays at 1 for the post.
  b.records[3].second = "\xf9\x3c\x00";  // the follow: never read
  // Placed between the post and the repost to keep the key order, as 6zzz sorts after 6d2k. The
  // explicit length of 15 keeps the zero bytes, the first of which would otherwise end the string.
  b.records.insert(b.records.begin() + 2,
                   {"app.bsky.feed.post/3l3bqi2yq6zzz", std::string("\xa1\x64text\xfb\x3f\xf0\x00\x00\x00\x00\x00\x00", 15)});
  // The like's bytes must differ from the repost's, or the repost's block would stand in for it.
  b.records[0].second = cbor_map({{"createdAt", cbor_text("2024-09-05T00:00:00Z")}});
  // Leaves out the like's block while the tree still names the record, so it is reported as
  // missing and not as rejected.
  b.omitted_blocks = {"app.bsky.feed.like/3l3bqi2yq7aaa"};
  write_file(dir_.path() / "repo.car", b.car());
  Imported got = import_path(dir_.path() / "repo.car");
  // Of the four records of imported kinds, the like is missing and the inserted post is refused,
  // which leaves two.
  ASSERT_EQ(got.sink.posts.size(), 2u);  // the post and the repost
  EXPECT_EQ(got.stats.rejected, 1u);     // the post holding a float
  EXPECT_THAT(got.summary, HasSubstr("missing from the file: 0 tree nodes and 1 records"));
}

TEST_F(HandMadeExport, ATruncatedFileKeepsWhatComesBeforeTheCut) {
  const std::string car = repo().car();
  // The records come first, the tree node and commit last: a file cut anywhere loses the commit.
  for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{30}, car.size() / 2, car.size() - 1}) {
    SCOPED_TRACE(cut);
    write_file(dir_.path() / "cut.car", car.substr(0, cut));
    auto reader = open_path(dir_.path() / "cut.car");
    // Either refusal is accepted, at opening or in process. A file that does open must fail in
    // process with an error naming it.
    if (!reader.ok()) continue;  // too short to be recognised: refused as no archive
    RecordingSink sink;
    auto processed = (*reader)->process(sink, nullptr);
    ASSERT_FALSE(processed.ok());
    EXPECT_THAT(processed.error().full(), HasSubstr("cut.car"));
    // Nothing is handed over, even where whole record blocks come before the cut.
    EXPECT_TRUE(sink.posts.empty());
  }
}

}  // namespace
}  // namespace korvane::input

namespace korvane::input {
namespace {

// The benchmark's generator makes what the reader reads: a tree of several layers, every
// record found, links expanded.
TEST(BlueskyGenerated, ReadsBackWhatWasWritten) {
  test::TempDir dir;
  testsupport::BlueskyExportShape shape;
  shape.posts = 600;
  // The generator returns the counts of what it wrote, and these are the expected values below, so
  // the test needs no fixed numbers.
  auto made = testsupport::write_bluesky_export(dir.path() / "generated.car", shape);
  ASSERT_TRUE(made.ok()) << made.error().message();
  Imported got = import_path(dir.path() / "generated.car");
  std::uint64_t posts = 0, reposts = 0, likes = 0, replies = 0, images = 0;
  for (const auto& p : got.sink.posts) {
    posts += p.item_type == db::ItemType::post;
    reposts += p.item_type == db::ItemType::boost;
    likes += p.item_type == db::ItemType::like;
    replies += has_flag(p, "reply");
    images += p.attachment_count;
    // Three dots in a body would be a link left shortened. This relies on the generator putting
    // none in its ordinary text.
    EXPECT_EQ(p.body.find("..."), std::string::npos) << p.body;
  }
  EXPECT_EQ(posts, made->posts);
  EXPECT_EQ(reposts, made->reposts);
  EXPECT_EQ(likes, made->likes);
  EXPECT_EQ(replies, made->replies);
  EXPECT_EQ(images, made->images);
  EXPECT_EQ(got.stats.rejected, 0u);
  EXPECT_THAT(got.summary, ::testing::Not(HasSubstr("missing from the file")));

  const std::string bytes = read_file(dir.path() / "generated.car");
  // The file is read again as a bare repository because the walk returns the node count. The
  // callback accepts each record without looking at it.
  auto repo = atproto::Repository::open({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  ASSERT_TRUE(repo.ok());
  auto walked = repo->for_each_record([](const atproto::RepoRecord&) -> Result<void> { return ok(); });
  ASSERT_TRUE(walked.ok());
  // Guards the test's own input: with a tree of a few nodes, the counts above would say little
  // about walking through layers.
  EXPECT_GT(walked->nodes, 10u);  // keys spread over layers, as in real trees
}

}  // namespace
}  // namespace korvane::input
