// Percent-decoding, UTF-8 repair and media-type parsing.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "web/media_type.h"
#include "web/security_headers.h"
#include "web/text.h"

namespace korvane::web {
namespace {

TEST(PercentDecode, DecodesEscapesAndKeepsBrokenOnes) {
  EXPECT_EQ(percent_decode("/home/me/my%20archive.zip"), "/home/me/my archive.zip");
  EXPECT_EQ(percent_decode("%E6%97%A5"), "\xE6\x97\xA5");
  EXPECT_EQ(percent_decode("100%"), "100%");
  EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
  EXPECT_EQ(percent_decode("a+b"), "a+b");
}

TEST(Utf8, ValidationAndLossyRepair) {
  EXPECT_TRUE(is_valid_utf8("plain ascii"));
  EXPECT_TRUE(is_valid_utf8("\xE6\x97\xA5\xF0\x9F\x8E\x89"));
  EXPECT_FALSE(is_valid_utf8("\xFF"));
  EXPECT_FALSE(is_valid_utf8("\xE6\x97"));        // truncated
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));    // surrogate
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));        // overlong
  EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(utf8_lossy("\xE6\x97" "x"), "\xEF\xBF\xBD" "x");
  EXPECT_EQ(utf8_lossy("\xE6\x97\xA5"), "\xE6\x97\xA5");
}

TEST(MediaType, ParsesEssenceAndRejectsNonTypes) {
  auto plain = parse_media_type("Text/Plain; charset=UTF-8");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->essence, "text/plain");
  EXPECT_EQ(plain->text, "text/plain; charset=UTF-8");

  auto multipart = parse_media_type("multipart/form-data; boundary=----abc");
  ASSERT_TRUE(multipart);
  EXPECT_EQ(multipart->essence, "multipart/form-data");

  auto quoted = parse_media_type(R"(multipart/form-data; boundary="a b")");
  ASSERT_TRUE(quoted);

  ASSERT_TRUE(parse_media_type("video/mp4"));
  EXPECT_EQ(parse_media_type("video/mp4")->text, "video/mp4");

  for (const char* bad : {"", "text", "/plain", "text/", "text/plain\r\nX-Evil: 1", "te xt/plain",
                          "text/plain; charset", "text/plain; a=b c"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_media_type(bad).has_value());
  }
}

TEST(AttachmentType, OnlyPassiveMediaGoesOutAsItself) {
  struct Case {
    std::optional<std::string> asked;
    const char* name;
    const char* type;  // "application/octet-stream" means a download
  };
  const Case kCases[] = {
      {std::nullopt, "media_attachments/files/1/original/cat.jpg", "image/jpeg"},
      {std::nullopt, "tweet_media/1-a.PNG", "image/png"},
      {std::nullopt, "a/b.mp4", "video/mp4"},
      {std::nullopt, "a/b.m4a", "audio/mp4"},
      {"video/mp4", "tweet_media/1-a", "video/mp4"},
      {"Image/WEBP; q=1", "x", "image/webp"},
      {"audio/mpeg", "x.bin", "audio/mpeg"},
      // Asked for something that could run script: the name decides, else a download.
      {"text/html", "page.html", "application/octet-stream"},
      {"text/html", "cat.jpg", "image/jpeg"},
      {"image/svg+xml", "evil.svg", "application/octet-stream"},
      {"application/xhtml+xml", "x.xhtml", "application/octet-stream"},
      {"text/xml", "x.xml", "application/octet-stream"},
      {"application/pdf", "x.pdf", "application/octet-stream"},
      {std::nullopt, "evil.svg", "application/octet-stream"},
      {std::nullopt, "evil.SVGZ", "application/octet-stream"},
      {std::nullopt, "no-extension", "application/octet-stream"},
      {std::nullopt, ".jpg", "application/octet-stream"},
      {"not a type", "x.txt", "application/octet-stream"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + " asked " + c.asked.value_or("nothing"));
    auto type = attachment_type(c.asked, c.name);
    EXPECT_EQ(type.content_type, c.type);
    EXPECT_EQ(type.inline_ok, std::string_view(c.type) != "application/octet-stream");
  }
}

TEST(SecurityHeaders, PagePolicyAllowsExactlyThePagesInlineScripts) {
  const std::string page =
      "<html><head><script>alert(1)</script><SCRIPT src=\"/js/lib.js\"></SCRIPT>"
      "<script type=\"text/javascript\">\n    var x = 1;\n  </script></head><body>"
      "<p>a <scripted> word</p></body></html>";
  auto policy = page_policy(page);
  EXPECT_TRUE(policy.starts_with("default-src 'none'; script-src 'self' "
                                 "'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI=' "
                                 "'sha256-n4GmPwxhWCb/PzK8zKpdBsnaEHDXRcMvBbN6IO+mc4s=';"))
      << policy;
  EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos);
  EXPECT_NE(policy.find("connect-src 'self'"), std::string::npos);
  EXPECT_EQ(policy.find("unsafe-eval"), std::string::npos);
  EXPECT_EQ(policy.find("script-src 'self' 'unsafe-inline'"), std::string::npos);
  EXPECT_EQ(page_policy("<p>no scripts</p>").find("'sha256-"), std::string::npos);
}

TEST(SecurityHeaders, DownloadNamesOnlyPlainFileNames) {
  EXPECT_EQ(download_disposition("media_attachments/files/1/original/evil.svg"),
            "attachment; filename=\"evil.svg\"");
  for (const char* odd : {"a/x\"; filename=y.html", "a/\r\nX: y", "a/", "a/caf\xc3\xa9.svg"}) {
    SCOPED_TRACE(odd);
    EXPECT_EQ(download_disposition(odd), "attachment");
  }
}

}  // namespace
}  // namespace korvane::web
