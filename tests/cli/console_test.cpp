// Splitting console lines into words.
#include "cli/console.h"

#include <gtest/gtest.h>

namespace korvane::cli {
namespace {

TEST(ConsoleLine, SplitsAtEverySpaceOnly) {
  using W = std::vector<std::string>;
  EXPECT_EQ(split_console_line("search cat"), (W{"search", "cat"}));
  EXPECT_EQ(split_console_line(" search"), (W{"", "search"}));
  EXPECT_EQ(split_console_line("import  a.zip"), (W{"import", "", "a.zip"}));
  EXPECT_EQ(split_console_line("search a\tb"), (W{"search", "a\tb"}));
  EXPECT_EQ(split_console_line("search \"a b\""), (W{"search", "\"a", "b\""}));
  EXPECT_EQ(split_console_line("q "), (W{"q", ""}));
}

}  // namespace
}  // namespace korvane::cli
