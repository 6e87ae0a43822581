// The hosts of linked pages: the address rule, and which links of each source count.
#include <gtest/gtest.h>

#include "db/db_test_util.h"
#include "indexers/indexer.h"

namespace korvane::indexers {
namespace {

using dbtest::json;

TEST(Sites, HostOfALink) {
  const struct {
    const char* url;
    std::optional<std::string> host;
  } cases[] = {
      {"https://example.com/a?b#c", "example.com"},
      {"HTTP://WWW.Example.COM", "example.com"},
      {"https://user:pw@news.example.org:8443/x", "news.example.org"},
      {"https://example.com./", "example.com"},
      {"https://", std::nullopt},
      {"mailto:me@example.com", std::nullopt},
      {"ftp://example.com/file", std::nullopt},
      {"/relative/path", std::nullopt},
      {"https://exa mple.com/", std::nullopt},
      {"https://bücher.example/", "bücher.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(link_host(c.url), c.host);
  }
}

TEST(Sites, MastodonLinksLeaveOutMentionsAndHashtags) {
  // Only the first two links count. The others drop out by their mention or hashtag class, by
  // rel="tag", by an address listed in the activity's tags, or for want of an href.
  const std::string content =
      "<p>Read <a href=\"https://www.example.com/post\" rel=\"nofollow noopener\" target=\"_blank\">"
      "<span>example.com/post</span></a> and <a href='http://blog.example.org'>this</a>, "
      "<span class=\"h-card\"><a href=\"https://other.social/@ann\" class=\"u-url mention\">@<span>ann</span></a></span> "
      "<a href=\"https://example.social/tags/cat\" class=\"mention hashtag\" rel=\"tag\">#<span>cat</span></a> "
      "<a href=\"https://plain.social/@bob\">@bob</a> <a href=\"https://tagged.example/x\" rel=\"tag\">t</a> "
      "<a name=\"anchor\">no link</a></p>";
  json activity = dbtest::as_note(1, "2024-01-01T00:00:00Z", "");
  activity["object"]["content"] = content;
  // A mention written without the server's classes is still known by its address.
  activity["object"]["tag"] = json::array({{{"type", "Mention"}, {"href", "https://plain.social/@bob"}, {"name", "@bob@plain.social"}}});
  // The hosts are sorted and joined by a space, so "blog" comes first although its link is second
  // in the text.
  EXPECT_EQ(dbtest::make_post(db::SourceType::activitystreams, activity).sites, "blog.example.org example.com");

  // A boost carries no text of its own, so no site.
  EXPECT_EQ(dbtest::make_post(db::SourceType::activitystreams, dbtest::as_boost(2, "2024-01-01T00:00:00Z")).sites, "");
}

TEST(Sites, TweetsUseTheExpandedAddresses) {
  json t = dbtest::tweet("1", "Thu Nov 03 08:50:26 +0000 2022", "look https://t.co/a https://t.co/b");
  // The third entity has no expanded address and adds nothing: neither its short link nor those in
  // the text make "t.co" a site. The result is sorted, not in entity order.
  t["entities"]["urls"] = json::array({{{"url", "https://t.co/a"}, {"expanded_url", "https://www.youtube.com/watch?v=1"}},
                                       {{"url", "https://t.co/b"}, {"expanded_url", "http://Example.com"}},
                                       {{"url", "https://t.co/c"}}});
  EXPECT_EQ(dbtest::make_post(db::SourceType::twitter, t).sites, "example.com youtube.com");
}

}  // namespace
}  // namespace korvane::indexers
