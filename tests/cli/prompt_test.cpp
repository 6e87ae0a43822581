// Yes/no prompt answers.
#include "cli/prompt.h"

#include <gtest/gtest.h>

#include <sstream>

namespace korvane::cli {
namespace {

// Feeds cli_prompt from string streams; of these inputs only a single y in either case, blanks
// around it allowed, is a yes, and end of input is a no.
TEST(CliPrompt, OnlyAYesIsAYes) {
  struct Case { const char* input; bool yes; };
  const Case cases[] = {
      {"y\n", true}, {"Y\n", true}, {"  Y \t\n", true}, {"y", true},
      {"yes\n", false}, {"\n", false}, {"", false}, {"n\n", false}, {"y y\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    std::istringstream in(c.input);
    std::ostringstream out;
    EXPECT_EQ(cli_prompt("erase?", in, out), c.yes);
    EXPECT_EQ(out.str(), "erase?\n> ");
  }
}

}  // namespace
}  // namespace korvane::cli
