// Percent-decoding, UTF-8 repair and media-type parsing.
#include <gtest/gtest.h>

#include "web/media_type.h"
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

}  // namespace
}  // namespace korvane::web
