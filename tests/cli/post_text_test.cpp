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

// A retweet reads as the page shows it: who was retweeted, then the text once, never as a
// content warning.
TEST(PostBlock, RetweetsNameTheRetweetedAccount) {
  struct Case {
    const char* summary;
    const char* body;
    const char* want;
  };
  const Case cases[] = {
      // An older archive: the retweeting tweet's text as the summary, the original as the body.
      {"RT @jasongay: There's a guy in this coffee shop…", "There's a guy in this coffee shop sitting there.",
       "retweeted @jasongay\nThere's a guy in this coffee shop sitting there.\n"},
      {"RT @a_b: only here", "", "retweeted @a_b\nonly here\n"},
      {"", "RT @someone: the text", "retweeted @someone\nthe text\n"},
      // Not a marker: shown as it is.
      {"", "RT @: no account", "RT @: no account\n"},
      {"a warning", "RTfm", "CW: a warning\nRTfm\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    nlohmann::ordered_json post = {{"url", "https://twitter.com/@me/statuses/1"},
                                   {"summary", c.summary},
                                   {"body", c.body},
                                   {"source_type", "twitter"},
                                   {"time", "2015-09-22T21:54:00Z"},
                                   {"item_type", "boost"}};
    EXPECT_EQ(post_block(post, nullptr),
              std::string("2015-09-22 21:54 UTC · twitter\nhttps://twitter.com/@me/statuses/1\n") + c.want + "\n");
  }
}

// An archive's text can hold terminal controls, raw or as character references; the block
// shows them escaped, in every field, and the query marks stay the only escapes it writes.
TEST(PostBlock, TerminalControlsFromArchivesAreEscaped) {
  nlohmann::ordered_json post = {{"url", "https://x.example/1\x1b]8;;http://evil\x07"},
                                 {"body", "<p>hi \x1b[2J\x1b]0;title\x07 &#27;[31mred &#x9b;1A \xe2\x80\xae" "evil</p>"},
                                 {"summary", "cw\x1b[H&#8238;"},
                                 {"source_type", "activitystreams\x1b[5m"},
                                 {"time", "2024-07-23T18:41:00Z"},
                                 {"item_type", "post"}};
  const std::string plain = post_block(post, nullptr);
  EXPECT_EQ(plain,
            "2024-07-23 18:41 UTC · activitystreams\\u{1b}[5m\n"
            "https://x.example/1\\u{1b}]8;;http://evil\\u{7}\n"
            "CW: cw\\u{1b}[H\\u{202e}\n"
            "hi \\u{1b}[2J\\u{1b}]0;title\\u{7} \\u{1b}[31mred \\u{9b}1A \\u{202e}evil\n\n");
  MatchMarker marker("hi");
  const std::string marked = post_block(post, &marker);
  std::string without_marks = marked;
  for (std::string_view mark : {std::string_view("\x1b[1;4m"), std::string_view("\x1b[0m")}) {
    for (auto at = without_marks.find(mark); at != std::string::npos; at = without_marks.find(mark)) {
      without_marks.erase(at, mark.size());
    }
  }
  EXPECT_NE(marked, plain) << "the query word is marked";
  EXPECT_EQ(without_marks, plain);
  EXPECT_EQ(without_marks.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace korvane::cli
