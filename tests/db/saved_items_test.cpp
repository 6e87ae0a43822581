// Likes and bookmarks in the post database: kept apart from the owner's posts unless a kind or
// an item_type in the query asks for them, found by their text, address and host, stored once,
// and the same after a rebuild of the index.
#include <gtest/gtest.h>

#include <algorithm>

#include "db_test_util.h"
#include "db/web_repr.h"
#include "indexers/activitystreams.h"

namespace korvane::db {
namespace {

using dbtest::json;
using dbtest::make_post;

json twitter_like(const std::string& id, const std::string& text) {
  return {{"like", {{"tweetId", id}, {"fullText", text}, {"expandedUrl", "https://twitter.com/i/web/status/" + id}}}};
}

IndexedPost saved(ItemType type, const std::string& address) {
  auto record = indexers::activitystreams::saved_record(type, address);
  auto doc = indexers::activitystreams::extract_saved(record.view());
  EXPECT_TRUE(doc.ok()) << doc.error().full();
  auto post = IndexedPost::from_new_document(std::move(doc).value());
  EXPECT_TRUE(post.ok()) << post.error().full();
  return std::move(post).value();
}

// Two posts of the owner, one boost, and what they liked and bookmarked: a tweet, two Mastodon
// posts (one liked and bookmarked both) and one of the owner's own posts.
std::vector<IndexedPost> mixed() {
  return {
      dbtest::note(1, "2023-03-01T10:00:00Z", "my own espresso"),
      dbtest::note(2, "2023-03-02T10:00:00Z", "another post"),
      make_post(SourceType::activitystreams, dbtest::as_boost(3, "2023-03-03T10:00:00Z")),
      make_post(SourceType::twitter, twitter_like("1588107571940016128", "A great example of an async approach")),
      saved(ItemType::like, "https://mastodon.social/users/robotspacer/statuses/100532741303956178"),
      saved(ItemType::bookmark, "https://mastodon.social/users/robotspacer/statuses/100532741303956178"),
      saved(ItemType::bookmark, "https://calckey.social/notes/9f6pj6hk0i"),
      // The owner liked their own post: its address is the post's ActivityPub id.
      saved(ItemType::like, "https://example.social/users/me/statuses/1"),
  };
}

class SavedItems : public testing::Test {
 protected:
  void SetUp() override {
    db_.emplace(dbtest::open_db(tmp_.path() / "db"));
    dbtest::add_posts(*db_, mixed());
  }
  std::uint32_t total(std::string_view query, std::optional<ItemKind> kind) {
    auto found = db_->search(query, 0, 100, SearchOrder::Newest, kind);
    EXPECT_TRUE(found.ok()) << found.error().full();
    return found.ok() ? found->total : 0;
  }
  std::uint32_t counted(std::string_view query, std::optional<ItemKind> kind) {
    auto days = db_->query_counts(query, kind);
    EXPECT_TRUE(days.ok()) << days.error().full();
    std::uint32_t n = 0;
    for (const auto& day : days.value()) n += day.twitter + day.activitystreams;
    return n;
  }
  test::TempDir tmp_;
  std::optional<Database> db_;
};

TEST_F(SavedItems, KindChoosesWhatASearchAndItsDailyCountsCover) {
  struct Case {
    std::string_view query;
    std::optional<ItemKind> kind;
    std::uint32_t want;
    // Of them, items whose time is unknown (the calckey bookmark, the like of the owner's own
    // post, whose address holds no snowflake): on no day of the counts.
    std::uint32_t undated = 0;
  };
  const Case cases[] = {
      {"", std::nullopt, 3},
      {"", ItemKind::posts, 3},
      {"", ItemKind::likes, 3, 1},
      {"", ItemKind::bookmarks, 2, 1},
      {"", ItemKind::all, 8, 2},
      // Words of a liked tweet are found only among the likes.
      {"async", std::nullopt, 0},
      {"async", ItemKind::likes, 1},
      {"async", ItemKind::all, 1},
      // A query that names the item type is taken as it stands.
      {"item_type:like", std::nullopt, 3, 1},
      {"item_type:bookmark", std::nullopt, 2, 1},
      {"item_type:like OR item_type:post", std::nullopt, 5, 1},
      {"item_type:post", std::nullopt, 2},
      // Excluding a type asks for none: the user's own posts without it.
      {"source_type:mastodon -item_type:boost", std::nullopt, 2},
      {"source_type:mastodon -item_type:post", std::nullopt, 1},
      // ... unless a kind is given as well.
      {"item_type:like", ItemKind::posts, 0},
      {"item_type:like", ItemKind::likes, 3, 1},
      // The address's host and words, as words or in the liked field.
      {"mastodon.social", ItemKind::all, 2},
      {"liked:mastodon.social", ItemKind::likes, 1},
      {"liked:calckey.social", ItemKind::bookmarks, 1, 1},
      // Naming the liked field asks for likes and bookmarks, as naming the item type does.
      {"liked:mastodon.social", std::nullopt, 2},
      {"liked:calckey.social", std::nullopt, 1, 1},
      {"(liked:mastodon.social OR liked:calckey.social)", std::nullopt, 3, 1},
      {"https://mastodon.social/users/robotspacer/statuses/100532741303956178", ItemKind::all, 2},
      {"author:robotspacer@mastodon.social", ItemKind::all, 2},
      {"source_type:twitter", ItemKind::likes, 1},
      {"espresso", ItemKind::all, 1},
  };
  for (const auto& c : cases) {
    const std::string name = c.kind ? std::string(item_kind_name(*c.kind)) : "default";
    EXPECT_EQ(total(c.query, c.kind), c.want) << c.query << " kind " << name;
    EXPECT_EQ(counted(c.query, c.kind), c.want - c.undated) << c.query << " kind " << name << " (daily counts)";
  }
}

TEST_F(SavedItems, ShownWithTheirTypeAddressAndTheLikedPostsTime) {
  auto found = db_->search("async", 0, 10, SearchOrder::Newest, ItemKind::likes);
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found->posts.size(), 1u);
  const auto shown = json::parse(web_repr_text(found->posts[0]));
  EXPECT_EQ(shown["item_type"], "like");
  EXPECT_EQ(shown["url"], "https://twitter.com/i/web/status/1588107571940016128#like");
  EXPECT_EQ(shown["liked"], "https://twitter.com/i/web/status/1588107571940016128");
  EXPECT_EQ(shown["body"], "A great example of an async approach");
  // The snowflake id holds the instant the liked tweet was written.
  EXPECT_EQ(shown["time"], "2022-11-03T09:55:25.419+00:00");
  EXPECT_EQ(shown["source"], twitter_like("1588107571940016128", "A great example of an async approach"));

  auto bookmark = db_->search("liked:calckey.social", 0, 10, SearchOrder::Newest, ItemKind::bookmarks);
  ASSERT_TRUE(bookmark.ok());
  ASSERT_EQ(bookmark->posts.size(), 1u);
  const auto mark = json::parse(web_repr_text(bookmark->posts[0]));
  EXPECT_EQ(mark["item_type"], "bookmark");
  EXPECT_EQ(mark["url"], "https://calckey.social/notes/9f6pj6hk0i#bookmark");
  EXPECT_EQ(mark["liked"], "https://calckey.social/notes/9f6pj6hk0i");
  EXPECT_EQ(mark["body"], "");

  // The owner's posts say what they are and have no "liked".
  auto own = db_->search("espresso", 0, 10, SearchOrder::Newest);
  ASSERT_TRUE(own.ok());
  ASSERT_EQ(own->posts.size(), 1u);
  const auto post = json::parse(web_repr_text(own->posts[0]));
  EXPECT_EQ(post["item_type"], "post");
  EXPECT_FALSE(post.contains("liked"));
}

// The addresses of the calckey bookmark and of the like of the owner's post hold no time: they
// are shown as unknown, come after every dated item in both orders and fall in no date range.
TEST_F(SavedItems, UnknownTimesComeLastAndFallInNoRange) {
  for (SearchOrder order : {SearchOrder::Newest, SearchOrder::Oldest}) {
    SCOPED_TRACE(order == SearchOrder::Oldest ? "oldest first" : "newest first");
    auto found = db_->search("", 0, 100, order, ItemKind::all);
    ASSERT_TRUE(found.ok()) << found.error().full();
    ASSERT_EQ(found->posts.size(), 8u);
    std::vector<std::string> last_two;
    for (std::size_t i = 0; i < found->posts.size(); ++i) {
      const auto shown = json::parse(web_repr_text(found->posts[i]));
      EXPECT_EQ(shown["time_precision"] == "unknown", i >= 6) << i;
      if (i >= 6) last_two.push_back(shown["url"]);
    }
    std::sort(last_two.begin(), last_two.end());
    EXPECT_EQ(last_two, (std::vector<std::string>{"https://calckey.social/notes/9f6pj6hk0i#bookmark",
                                                  "https://example.social/users/me/statuses/1#like"}));
  }
  // The placeholder time is no date: neither its year nor a range around it finds the items.
  EXPECT_EQ(total("1970", ItemKind::all), 0u);
  EXPECT_EQ(total("timef:[19700101 TO 20301231]", ItemKind::all), 6u);
  EXPECT_EQ(total("timef:[19700101 TO 20301231]", ItemKind::bookmarks), 1u);
}

TEST_F(SavedItems, AddedAgainTheyAreDuplicates) {
  auto inserter = db_->inserter();
  ASSERT_TRUE(inserter.ok());
  for (auto& item : mixed()) {
    const std::string url = item.url;
    auto added = inserter->add_status_if_new(std::move(item));
    ASSERT_TRUE(added.ok());
    EXPECT_FALSE(*added) << url;
  }
  ASSERT_TRUE(inserter->commit().ok());
  EXPECT_EQ(total("", ItemKind::all), 8u);
}

TEST_F(SavedItems, RebuildGivesTheSameIndex) {
  auto before = db_->search("", 0, 100, SearchOrder::Newest, ItemKind::all);
  ASSERT_TRUE(before.ok());
  auto rebuilt = db_->rebuild_index();
  ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().full();
  EXPECT_EQ(rebuilt->indexed, 8u);
  EXPECT_EQ(rebuilt->skipped, 0u);
  auto after = db_->search("", 0, 100, SearchOrder::Newest, ItemKind::all);
  ASSERT_TRUE(after.ok());
  // A like and a bookmark of one post share its time: their order among themselves is free.
  auto texts = [](const SearchResult& result) {
    std::vector<std::string> out;
    for (const auto& post : result.posts) out.push_back(web_repr_text(post));
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(texts(*after), texts(*before));
  EXPECT_EQ(total("async", ItemKind::likes), 1u);
  EXPECT_EQ(total("liked:calckey.social", std::nullopt), 1u);
  EXPECT_EQ(total("liked:calckey.social", ItemKind::bookmarks), 1u);
}

}  // namespace
}  // namespace korvane::db
