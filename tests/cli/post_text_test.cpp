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

// The date says only what is known of the time: no clock for a date alone, no date for an
// unknown time (its value is a placeholder); an answer without a precision shows its clock.
TEST(PostBlock, TimeShownAsFarAsItIsKnown) {
  struct Case {
    const char* time;
    const char* precision;  // nullptr: not in the answer
    const char* want_first_line;
  };
  const Case cases[] = {
      {"2009-04-24T00:00:00+00:00", "day", "2009-04-24 · twitter · liked\n"},
      {"1970-01-01T00:00:00+00:00", "unknown", "date unknown · twitter · liked\n"},
      {"2024-07-23T18:41:03.703+00:00", "subsecond", "2024-07-23 18:41 UTC · twitter · liked\n"},
      {"2024-07-23T18:41:00+00:00", "second", "2024-07-23 18:41 UTC · twitter · liked\n"},
      {"2024-07-23T18:41:00+00:00", nullptr, "2024-07-23 18:41 UTC · twitter · liked\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.time);
    nlohmann::ordered_json post = {{"url", "https://twitter.com/i/web/status/20#like"},
                                   {"body", ""},
                                   {"source_type", "twitter"},
                                   {"time", c.time},
                                   {"item_type", "like"},
                                   {"liked", "https://twitter.com/i/web/status/20"}};
    if (c.precision != nullptr) post["time_precision"] = c.precision;
    const std::string block = post_block(post, nullptr);
    EXPECT_EQ(block.substr(0, block.find('\n') + 1), c.want_first_line);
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
