// Error chains and their layout.
#include "common/error.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

// Checks how context is stacked on an error and how a Result hands on a value or an error, with
// parse_digit failing inside sum_digits as the example.
Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return Error("not a digit");
  return c - '0';
}

Result<int> sum_digits(const char* text) {
  int sum = 0;
  for (const char* p = text; *p; ++p) {
    auto d = parse_digit(*p);
    // The error is moved out because d is not used again; the new text becomes the message and
    // "not a digit" moves down to the causes.
    if (!d) return std::move(d).error().context("sum of digits");
    sum += *d;
  }
  return sum;
}

TEST(Error, ContextChainsOutermostFirst) {
  Error e = Error("disk full").context("couldnt write attachment a.jpg").context("import failed");
  EXPECT_EQ(e.message(), "import failed");
  ASSERT_EQ(e.causes().size(), 2u);
  EXPECT_EQ(e.causes()[0], "couldnt write attachment a.jpg");
  EXPECT_EQ(e.causes()[1], "disk full");
  EXPECT_EQ(e.full(), "import failed\n\nCaused by:\n    0: couldnt write attachment a.jpg\n    1: disk full");
  EXPECT_EQ(Error("alone").full(), "alone");
  // A single cause is printed without a number; numbering starts with two.
  EXPECT_EQ(Error("inner").context("outer").full(), "outer\n\nCaused by:\n    inner");
}

TEST(Error, ResultCarriesValueOrError) {
  auto good = sum_digits("123");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 6);
  auto bad = sum_digits("1x");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "sum of digits");
  EXPECT_EQ(bad.error().causes().at(0), "not a digit");
}

}  // namespace
}  // namespace korvane
