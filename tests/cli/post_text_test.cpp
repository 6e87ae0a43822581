// Text blocks of the search command: likes and bookmarks name themselves and the liked post.
#include "cli/post_text.h"

#include <gtest/gtest.h>

namespace korvane::cli {
namespace {

TEST(PostBlock, LikesAndBookmarksShowTheAddressOfThePost) {
  struct Case {
    const char* item_type;
    const char* body;
    const char* want;
  };
  const Case cases[] = {
      {"post", "<p>mine</p>", "2024-07-23 18:41 UTC · mastodon\nhttps://x.example/@me/1\nmine\n\n"},
      {"like", "", "2024-07-23 18:41 UTC · mastodon · liked\nhttps://y.example/users/a/statuses/2\n\n"},
      {"bookmark", "their words", "2024-07-23 18:41 UTC · mastodon · bookmarked\nhttps://y.example/users/a/statuses/2\ntheir words\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item_type);
    nlohmann::ordered_json post = {{"url", std::string(c.item_type) == "post" ? "https://x.example/@me/1"
                                                                             : "https://y.example/users/a/statuses/2#" +
                                                                                   std::string(c.item_type)},
                                   {"body", c.body},
                                   {"source_type", "activitystreams"},
                                   {"time", "2024-07-23T18:41:00Z"},
                                   {"item_type", c.item_type}};
    if (std::string(c.item_type) != "post") post["liked"] = "https://y.example/users/a/statuses/2";
    EXPECT_EQ(post_block(post, nullptr), c.want);
  }
}

}  // namespace
}  // namespace korvane::cli
