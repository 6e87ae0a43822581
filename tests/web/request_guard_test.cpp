// Host and Origin checks of the loopback server.
#include "web/request_guard.h"

#include <gtest/gtest.h>

namespace korvane::web {
namespace {

TEST(RequestGuard, HostMustNameThisServerWithItsPort) {
  RequestGuard guard;
  EXPECT_FALSE(guard.host_allowed("127.0.0.1:29804")) << "nothing bound yet";
  guard.set_bound("127.0.0.1", 29804);
  struct Case {
    const char* host;
    bool allowed;
  };
  constexpr Case kCases[] = {
      {"127.0.0.1:29804", true},
      {"localhost:29804", true},
      {"LOCALHOST:29804", true},
      {"127.1.2.3:29804", true},
      {"[::1]:29804", true},
      {"127.0.0.1:29805", false},  // another port: another server
      {"127.0.0.1", false},        // port 80 implied
      {"evil.example:29804", false},
      {"attacker.localhost.example.com:29804", false},
      {"10.0.0.1:29804", false},
      {"127.0.0.1:", false},
      {"127.0.0.1:x", false},
      {"", false},
      {"[::1", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(guard.host_allowed(c.host), c.allowed);
  }
}

TEST(RequestGuard, BoundAndExtraNamesAreAccepted) {
  RequestGuard guard;
  guard.set_bound("192.168.1.5", 9000);
  guard.allow_host("MyBox");
  EXPECT_TRUE(guard.host_allowed("192.168.1.5:9000"));
  EXPECT_TRUE(guard.host_allowed("mybox:9000"));
  EXPECT_FALSE(guard.host_allowed("192.168.1.6:9000"));

  RequestGuard v6;
  v6.set_bound("::1", 4000);
  EXPECT_TRUE(v6.host_allowed("[::1]:4000"));
}

TEST(RequestGuard, WritesFromForeignOriginsAreRefused) {
  RequestGuard guard;
  guard.set_bound("127.0.0.1", 29804);
  const std::optional<std::string> host = "127.0.0.1:29804";
  EXPECT_FALSE(guard.check("POST", host, std::nullopt));
  EXPECT_FALSE(guard.check("POST", host, "http://127.0.0.1:29804"));
  EXPECT_FALSE(guard.check("DELETE", host, "http://localhost:29804"));
  EXPECT_TRUE(guard.check("POST", host, "http://evil.example"));
  EXPECT_TRUE(guard.check("POST", host, "null"));
  EXPECT_TRUE(guard.check("DELETE", host, "https://127.0.0.1:29804"));
  EXPECT_TRUE(guard.check("POST", host, "http://127.0.0.1:8000"));
  // Reads are not refused for their Origin: the browser keeps their answers from other sites.
  EXPECT_FALSE(guard.check("GET", host, "http://evil.example"));
  // A foreign Host is refused whatever the method.
  EXPECT_TRUE(guard.check("GET", std::string("evil.example:29804"), std::nullopt));
  // No Host header: not a browser, so not a rebinding attack. An empty one is not absent.
  EXPECT_FALSE(guard.check("GET", std::nullopt, std::nullopt));
  EXPECT_TRUE(guard.check("GET", std::string(), std::nullopt));
}

TEST(RequestGuard, WritesWithoutOriginAreJudgedByTheirReferer) {
  RequestGuard guard;
  guard.set_bound("127.0.0.1", 29804);
  const std::optional<std::string> host = "127.0.0.1:29804";
  struct Case {
    const char* referer;
    bool refused;
  };
  constexpr Case kCases[] = {
      {"http://127.0.0.1:29804/", false},
      {"http://localhost:29804/?q=coffee#top", false},
      {"http://127.0.0.1:29804", false},
      {"http://evil.example/page.html", true},
      {"http://127.0.0.1:8000/", true},
      {"https://127.0.0.1:29804/", true},
      {"http://127.0.0.1:29804@evil.example/", true},
      {"", true},
      {"about:blank", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.referer);
    EXPECT_EQ(guard.check("POST", host, std::nullopt, std::string(c.referer)).has_value(), c.refused);
  }
  // The Origin decides when there is one; neither header: not a browser's cross-site write.
  EXPECT_FALSE(guard.check("POST", host, "http://127.0.0.1:29804", std::string("http://evil.example/")));
  EXPECT_FALSE(guard.check("POST", host, std::nullopt, std::nullopt));
  // Reads are not judged by where they come from.
  EXPECT_FALSE(guard.check("GET", host, std::nullopt, std::string("http://evil.example/")));
}

// An export holds the database for seconds: a GET of /export passes only from this server's own
// pages (by Origin, Sec-Fetch-Site, then Referer) or from a client that names no page at all,
// as a write does. Other reads stay open to any page.
TEST(RequestGuard, ExportsStartOnlyFromOurOwnPages) {
  RequestGuard guard;
  guard.set_bound("127.0.0.1", 29804);
  const std::optional<std::string> host = "127.0.0.1:29804";
  using Opt = std::optional<std::string>;
  struct Case {
    const char* name;
    const char* path;
    Opt origin, referer, fetch_site;
    bool refused;
  };
  const Case cases[] = {
      {"download link on our page", "/export", {}, "http://127.0.0.1:29804/?q=x", "same-origin", false},
      {"address typed by the user", "/export", {}, {}, "none", false},
      {"our page, old browser", "/export", {}, "http://127.0.0.1:29804/", {}, false},
      {"the CLI with the page's origin", "/export", "http://127.0.0.1:29804", {}, {}, false},
      {"no browser at all", "/export", {}, {}, {}, false},
      {"foreign img with referer", "/export", {}, "http://evil.example/a.html", "cross-site", true},
      {"foreign img without referer", "/export", {}, {}, "cross-site", true},
      {"sibling site", "/export", {}, {}, "same-site", true},
      {"foreign referer, old browser", "/export", {}, "http://evil.example/", {}, true},
      {"foreign fetch with origin", "/export", "http://evil.example", {}, "cross-site", true},
      {"other reads stay open", "/status", {}, {}, "cross-site", false},
      {"attachments stay open", "/attachment/x/y.jpg", {}, "http://evil.example/", "cross-site", false},
      {"writes judged the same way", "/clear", {}, {}, "cross-site", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string method = std::string(c.path) == "/clear" ? "POST" : "GET";
    EXPECT_EQ(guard.check_request(method, c.path, host, c.origin, c.referer, c.fetch_site).has_value(), c.refused);
  }
}

}  // namespace
}  // namespace korvane::web
