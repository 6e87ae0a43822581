// Conversations: reply links of every source, threads of the real archives, and the bounds.
#include "views/conversation.h"

#include <gtest/gtest.h>

#include "db/db_test_util.h"
#include "db/lookup.h"
#include "db/web_repr.h"
#include "indexers/csv.h"
#include "indexers/twitter.h"
#include "input/import.h"

namespace korvane::views {
namespace {

namespace fs = std::filesystem;
using dbtest::json;

// Checks reply links and the threads built from them, using hand-made notes and tweets as well as
// imported fixture archives. The thread tests fill a database in a temporary directory, ask
// conversation() for a post by some reference, and compare the ancestors, the post itself and the
// descendants with known lists. Ancestors are compared by id alone and descendants by id and
// depth. In those tests the TempDir is declared before the database, so the database is destroyed
// before its directory is removed.
std::vector<std::string> ids_of(const std::vector<ThreadPost>& posts) {
  std::vector<std::string> ids;
  for (const auto& p : posts) ids.push_back(p.post.id);
  return ids;
}

// Depth and order together fix the shape of the tree: {1, a}, {2, b} says b replies to a, while
// {1, a}, {1, b} makes them siblings.
std::vector<std::pair<std::uint32_t, std::string>> tree_of(const std::vector<ThreadPost>& posts) {
  std::vector<std::pair<std::uint32_t, std::string>> tree;
  for (const auto& p : posts) tree.emplace_back(p.depth, p.post.id);
  return tree;
}

// The parent address has the same pattern as the object ids of the notes, so reply_note(2, 1, ...)
// points at note 1 if that note is in the database, and at an absent post otherwise.
json reply_note(int n, int parent, const std::string& published) {
  json note = dbtest::as_note(n, published, "post " + std::to_string(n));
  note["object"]["inReplyTo"] = "https://example.social/users/me/statuses/" + std::to_string(parent);
  return note;
}

// Each expected link gives the post's own key, the parent's key and the parent's address. A plain
// post has only the first, and a boost has none of the three.
TEST(ReplyLink, EachSourceNamesItsParent) {
  const std::string base = indexers::twitter::web_base();
  json tweet_reply = dbtest::tweet("20", "Thu Nov 03 08:50:26 +0000 2022", "@them yes");
  tweet_reply["in_reply_to_status_id_str"] = "19";
  tweet_reply["in_reply_to_screen_name"] = "them";
  // A record may give the id as a 64-bit number only, and no name.
  bson_t old_reply = BSON_INITIALIZER;
  bson_append_utf8(&old_reply, "id_str", -1, "21", -1);
  bson_append_utf8(&old_reply, "created_at", -1, "2012-01-31 12:34:56 +0000", -1);
  // The value is above the 32-bit limit of 4294967295, so a reader that narrowed it could not
  // produce the expected key "5000000000". With no screen name in the record, the expected address
  // uses /i/status/ in place of a name.
  bson_append_int64(&old_reply, "in_reply_to_status_id", -1, 5'000'000'000);
  auto old_post = indexers::twitter::read_json_post(BsonValue::from_document(&old_reply));
  bson_destroy(&old_reply);
  // This has to stop the test before the case table is built, because the table moves the value
  // out of old_post.
  ASSERT_TRUE(old_post.ok());
  struct Case {
    const char* what;
    db::IndexedPost post;
    db::ReplyLink want;
  };
  const Case cases[] = {
      {"mastodon reply", dbtest::make_post(db::SourceType::activitystreams, reply_note(2, 1, "2023-01-01T00:00:00Z")),
       {"https://example.social/users/me/statuses/2", "https://example.social/users/me/statuses/1",
        "https://example.social/users/me/statuses/1"}},
      {"mastodon post", dbtest::note(3, "2023-01-01T00:00:00Z", "hello"),
       {"https://example.social/users/me/statuses/3", "", ""}},
      {"mastodon boost", dbtest::make_post(db::SourceType::activitystreams, dbtest::as_boost(4, "2023-01-01T00:00:00Z")),
       {"", "", ""}},
      {"tweet reply", dbtest::make_post(db::SourceType::twitter, tweet_reply), {"20", "19", base + "/them/status/19"}},
      {"numeric reply id", db::IndexedPost::from_new_document(std::move(old_post).value()).value(),
       {"21", "5000000000", base + "/i/status/5000000000"}},
      {"tweet", dbtest::make_post(db::SourceType::twitter, dbtest::tweet("22", "Thu Nov 03 08:50:26 +0000 2022", "hi")),
       {"22", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.post.reply, c.want);
  }
  // The row opens with the tweet's own id, 7, and the id it replies to, 6. Although the text
  // starts with @a, the expected address is the nameless /i/status/6 form.
  const std::string row = "7,6,1,,,2012-02-01 00:49:34 +0000,web,@a hi,";
  auto record = indexers::twitter::CsvTweet::from_fields(indexers::csv::read_records(row).front());
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(indexers::twitter::read_csv_post(*record, row).reply, (db::ReplyLink{"7", "6", base + "/i/status/6"}));
}

// Ancestors run from the start of the thread down to the direct parent. The focus is in neither
// list, and descendants count their depth from 1 for a direct reply.
struct ThreadCase {
  const char* archive;
  const char* ref;  // how the post is named
  std::vector<std::string> ancestors;
  std::string focus;
  std::vector<std::pair<std::uint32_t, std::string>> descendants;
};

// Self-threads of the fixtures, counted from their records apart from korvane: each post's
// parent by inReplyTo or in_reply_to_status_id_str, replies depth first, oldest first.
TEST(Conversation, SelfThreadsOfTheArchives) {
  const ThreadCase cases[] = {
      {"mastodon-dealingwith.zip",
       "https://indieweb.social/@dealingwith/110899424435404021",
       {"110897364210632286", "110897394926443329", "110899420375068626", "110899421354306982",
        "110899422475447768"},
       "110899424435404021",
       {{1, "110899436996925601"},
        {2, "110899439943683634"},
        {3, "110899448315240961"},
        {4, "110899452045551251"},
        {5, "110899453987290831"}}},
      {"twitter-dsajgiouawj.zip",
       "1139995295826116609",
       {"1136989632044752896", "1138141784498888706", "1138406383244664832", "1138461580339945479",
        "1138800553285128196", "1139204325433937925", "1139982556588232704"},
       "1139995295826116609",
       {{1, "1140636407188221953"},
        {2, "1140636621156450305"},
        {3, "1144899303296528385"},
        {4, "1145753011920068608"},
        {5, "1145774564942598144"},
        {6, "1146481069987729408"},
        {7, "1146483350451806208"}}},
      {"twitter-andreruffert.zip", "745951244032872448", {"745950862275641345"}, "745951244032872448",
       {{1, "745951701912424448"}}},
  };
  // Every case imports into a new database, so the counts and links of one archive cannot affect
  // another.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive);
    test::TempDir tmp;
    auto db = dbtest::open_db(tmp.path());
    ASSERT_TRUE(input::file_import(db, fs::path(KOR_FIXTURES_DIR) / c.archive, nullptr).ok());
    auto found = conversation(db, c.ref);
    ASSERT_TRUE(found.ok()) << found.error().full();
    // There are two layers to check: the result says whether the lookup worked, and the optional
    // inside it says whether the post was found. Both must hold before the double dereference
    // below.
    ASSERT_TRUE(found->has_value());
    const Conversation& conv = **found;
    EXPECT_EQ(ids_of(conv.ancestors), c.ancestors);
    EXPECT_EQ(conv.post.post.id, c.focus);
    EXPECT_EQ(tree_of(conv.descendants), c.descendants);
    EXPECT_FALSE(conv.missing_parent);  // each thread starts with a post that replies to nobody
    EXPECT_FALSE(conv.ancestors_cut);
    EXPECT_FALSE(conv.descendants_cut);
    // Holds for all three cases because each focus has exactly one direct reply. Deeper
    // descendants are not counted here: the first case has five of them and still expects 1.
    EXPECT_EQ(conv.post.replies, 1u);
    EXPECT_EQ(conv.descendants.back().replies, 0u);

    // The same thread from its last post: the whole chain above it.
    auto from_leaf = conversation(db, conv.descendants.back().post.url);
    ASSERT_TRUE(from_leaf.ok() && from_leaf->has_value());
    // Seen from the leaf, the ancestors are the old ancestors, the old focus and all descendants
    // but the leaf itself. For the first archive that is 5 + 1 + 5 - 1 = 10.
    EXPECT_EQ((*from_leaf)->ancestors.size(), c.ancestors.size() + 1 + c.descendants.size() - 1);

    // A search page marks the posts that open a conversation.
    auto page = db.search("id:" + c.focus, 0, 5);
    ASSERT_TRUE(page.ok());
    ASSERT_EQ(page->posts.size(), 1u);
    // The reply counts run parallel to the posts of the page, so replies[0] belongs to posts[0]
    // and is passed along with it to write_web_repr below.
    EXPECT_EQ(page->replies, std::vector<std::uint32_t>{1});
    const std::string repr = [&] {
      std::string text;
      JsonWriter out(text);
      db::write_web_repr(out, page->posts[0], false, nullptr, page->replies[0]);
      return text;
    }();
    // Only the opening of the value is matched, since the parent's address differs from case to
    // case.
    EXPECT_NE(repr.find(R"("in_reply_to":")"), std::string::npos);
    EXPECT_NE(repr.find(R"("replies":1)"), std::string::npos);
  }
}

// A parent outside the archive is no error: the post is found, its ancestors are empty, and the
// link's key and address are reported as the missing parent.
TEST(Conversation, ParentNotInTheArchive) {
  struct Case {
    const char* archive;
    const char* ref;
    std::string key;
    std::string url;
  };
  // For the Mastodon post the parent's key is itself an address, so key and url are equal. For the
  // tweet the key is the bare id, and the address is put together from the web base, the screen
  // name and that id.
  const Case cases[] = {
      {"mastodon-dealingwith.zip", "https://indieweb.social/@dealingwith/109309145334822499",
       "https://social.lol/users/mcg/statuses/109308078398027392",
       "https://social.lol/users/mcg/statuses/109308078398027392"},
      {"twitter-dsajgiouawj.zip", "841602824714694656", "841599408428924928",
       indexers::twitter::web_base() + "/Nafmo2/status/841599408428924928"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive);
    test::TempDir tmp;
    auto db = dbtest::open_db(tmp.path());
    ASSERT_TRUE(input::file_import(db, fs::path(KOR_FIXTURES_DIR) / c.archive, nullptr).ok());
    auto found = conversation(db, c.ref);
    ASSERT_TRUE(found.ok() && found->has_value());
    EXPECT_TRUE((*found)->ancestors.empty());
    // An assertion rather than an expectation, because the next two lines read through the
    // optional.
    ASSERT_TRUE((*found)->missing_parent);
    EXPECT_EQ((*found)->missing_parent->key, c.key);
    EXPECT_EQ((*found)->missing_parent->url, c.url);

    std::string text;
    JsonWriter out(text);
    write_conversation(out, **found, false);
    // The key and url are matched as plain text, so the test also requires slashes to be written
    // unescaped and key to come before url.
    EXPECT_NE(text.find(R"("missing_parent":{"key":")" + c.key + R"(","url":")" + c.url + R"("})"),
              std::string::npos)
        << text;
  }
}

TEST(Conversation, UnknownPostIsNotFound) {
  test::TempDir tmp;
  auto db = dbtest::open_db(tmp.path());
  dbtest::add_posts(db, {dbtest::note(1, "2023-01-01T00:00:00Z", "alone")});
  // An unknown page address, a bare id, an empty reference and an object id must each give a
  // successful result with no value, not an error.
  for (const char* ref : {"https://example.social/@me/2", "2", "", "https://example.social/users/me/statuses/9"}) {
    SCOPED_TRACE(ref);
    auto found = conversation(db, ref);
    ASSERT_TRUE(found.ok());
    EXPECT_FALSE(found->has_value());
  }
  // The post by its address, its object id and its bare id.
  for (const char* ref : {"https://example.social/@me/1", "https://example.social/users/me/statuses/1", "1"}) {
    SCOPED_TRACE(ref);
    auto found = conversation(db, ref);
    ASSERT_TRUE(found.ok() && found->has_value());
    EXPECT_EQ((*found)->post.post.id, "1");
  }
}

TEST(Conversation, CyclesEndTheWalk) {
  test::TempDir tmp;
  auto db = dbtest::open_db(tmp.path());
  // 1 and 2 reply to each other; 3 replies to itself.
  dbtest::add_posts(db, {dbtest::make_post(db::SourceType::activitystreams, reply_note(1, 2, "2023-01-01T00:00:00Z")),
                         dbtest::make_post(db::SourceType::activitystreams, reply_note(2, 1, "2023-01-02T00:00:00Z")),
                         dbtest::make_post(db::SourceType::activitystreams, reply_note(3, 3, "2023-01-03T00:00:00Z"))});
  auto pair = conversation(db, "1");
  ASSERT_TRUE(pair.ok() && pair->has_value());
  // Going up from 1, the walk lists 2, whose parent is 1 again, and stops there with the cut flag
  // set. Going down, 2 is also the reply to 1 but already stands among the ancestors, so it is not
  // listed twice and the descendants count as cut.
  EXPECT_EQ(ids_of((*pair)->ancestors), std::vector<std::string>{"2"});
  EXPECT_TRUE((*pair)->ancestors_cut);
  EXPECT_TRUE((*pair)->descendants.empty());
  EXPECT_TRUE((*pair)->descendants_cut);

  auto self = conversation(db, "3");
  ASSERT_TRUE(self.ok() && self->has_value());
  EXPECT_TRUE((*self)->ancestors.empty());
  EXPECT_TRUE((*self)->descendants.empty());
  EXPECT_TRUE((*self)->ancestors_cut);
  // The reply count is separate from the lists: post 3 is its own single reply, yet it appears in
  // neither ancestors nor descendants.
  EXPECT_EQ((*self)->post.replies, 1u);
}

TEST(Conversation, LongChainsAreBounded) {
  test::TempDir tmp;
  auto db = dbtest::open_db(tmp.path());
  // Post n replies to post n - 1, one minute apart; post 0 replies to nothing.
  constexpr int kChain = 70;
  std::vector<db::IndexedPost> posts;
  for (int n = 0; n < kChain; ++n) {
    // The minutes carry over into the hour, as the chain is longer than 60: post 69 gets 01:09.
    const std::string time = fmt::format("2023-01-01T{:02}:{:02}:00Z", n / 60, n % 60);
    posts.push_back(n == 0 ? dbtest::note(0, time, "root")
                           : dbtest::make_post(db::SourceType::activitystreams, reply_note(n, n - 1, time)));
  }
  dbtest::add_posts(db, std::move(posts));

  auto from_last = conversation(db, std::to_string(kChain - 1));
  ASSERT_TRUE(from_last.ok() && from_last->has_value());
  // Post 69 has 69 posts above it, more than the limit, so the list must be exactly full. It is
  // asserted because front() is called on it below.
  ASSERT_EQ((*from_last)->ancestors.size(), kMaxAncestors);
  EXPECT_TRUE((*from_last)->ancestors_cut);
  // Stopping at the limit must not look like a missing parent: the next post up exists and was
  // merely not listed.
  EXPECT_FALSE((*from_last)->missing_parent);
  // The nearest ancestors are kept: the earliest shown is 64 posts up.
  EXPECT_EQ((*from_last)->ancestors.front().post.id, std::to_string(kChain - 1 - kMaxAncestors));

  auto from_root = conversation(db, "0");
  ASSERT_TRUE(from_root.ok() && from_root->has_value());
  // Every post in the chain has one reply, so each level adds one entry and the number of
  // descendants equals the depth limit.
  ASSERT_EQ((*from_root)->descendants.size(), kMaxReplyDepth);
  EXPECT_EQ((*from_root)->descendants.back().depth, kMaxReplyDepth);
  EXPECT_TRUE((*from_root)->descendants_cut);
  // The deepest listed reply still counts its own reply.
  EXPECT_EQ((*from_root)->descendants.back().replies, 1u);
}

}  // namespace
}  // namespace korvane::views
