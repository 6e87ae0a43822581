// Splitting console lines into words.
#include "cli/cli_parser.h"

#include <gtest/gtest.h>

namespace korvane::cli {
namespace {

// Runs each console line through console_words and compares the words that come back, covering
// blanks, both quote styles and backslash escapes.
TEST(ConsoleLine, WordsAsAShellWouldSplitThem) {
  using W = std::vector<std::string>;
  struct Case { const char* line; W words; };
  // Quoted pieces that touch join into one word, so 'it''s.zip' gives its.zip. An empty pair of
  // quotes still makes a word, while blank input makes none.
  const Case cases[] = {
      {"import a.zip", {"import", "a.zip"}},
      {"  import   a.zip  ", {"import", "a.zip"}},
      {"import\ta.zip", {"import", "a.zip"}},
      {"import \"my archive.zip\" b.zip", {"import", "my archive.zip", "b.zip"}},
      {"import 'it''s.zip'", {"import", "its.zip"}},
      {"import 'a \"b\".zip'", {"import", "a \"b\".zip"}},
      {"import \"a \\\"b\\\".zip\"", {"import", "a \"b\".zip"}},
      {"import a\\ b.zip", {"import", "a b.zip"}},
      {"export ''", {"export", ""}},
      {"", {}},
      {"   ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(console_words(c.line), c.words);
  }
}

}  // namespace
}  // namespace korvane::cli
