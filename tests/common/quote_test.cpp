// Quoting of paths in messages.
#include "common/quote.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

TEST(Quote, EscapesLikeADebugString) {
  struct Case { std::string_view in; const char* out; };
  // The NUL case passes its length because a view built from the bare literal would stop at the
  // NUL. Valid UTF-8 stays as it is, a control becomes its code point, and an invalid byte becomes
  // \xFF.
  const Case cases[] = {
      {"/home/a b/db", "\"/home/a b/db\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {"line\nbreak\ttab", "\"line\\nbreak\\ttab\""},
      {std::string_view("nul\0x", 5), "\"nul\\0x\""},
      {"bell\x07", "\"bell\\u{7}\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", "\"bad\\xFF\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(quoted(c.in), c.out);
  }
}

}  // namespace
}  // namespace korvane
