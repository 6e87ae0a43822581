// Tests of the built-in analysers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scrivel/analysis.h"

namespace scrivel {
namespace {

struct Expect {
  std::string text;
  std::uint32_t position;
};

std::vector<Expect> run(std::string_view analyzer, std::string_view text) {
  const Analyzer* a = find_analyzer(analyzer);
  EXPECT_NE(a, nullptr);
  std::vector<Expect> out;
  for (const auto& t : a->tokens(text)) out.push_back({t.text, t.position});
  return out;
}

bool operator==(const Expect& a, const Expect& b) { return a.text == b.text && a.position == b.position; }
void PrintTo(const Expect& e, std::ostream* os) { *os << "{" << e.text << "@" << e.position << "}"; }

struct AnalysisCase {
  const char* analyzer;
  std::string text;
  std::vector<Expect> tokens;
};

const std::string kLong40(40, 'a');
const std::string kLong39(39, 'b');

const AnalysisCase kCases[] = {
    {"default", "Hello, World!", {{"hello", 0}, {"world", 1}}},
    {"default", "don't e-mail; x", {{"don", 0}, {"t", 1}, {"e", 2}, {"mail", 3}, {"x", 4}}},
    {"default", "https://example.org/a/b.html",
     {{"https", 0}, {"example", 1}, {"org", 2}, {"a", 3}, {"b", 4}, {"html", 5}}},
    {"default", "x " + kLong40 + " y", {{"x", 0}, {"y", 2}}},
    {"default", "x " + kLong39 + " y", {{"x", 0}, {kLong39, 1}, {"y", 2}}},
    {"default", "ÉCOLE Ünïcode 12345", {{"école", 0}, {"ünïcode", 1}, {"12345", 2}}},
    {"default", "東京 café🙂ok", {{"東京", 0}, {"café", 1}, {"ok", 2}}},
    {"default", R"({"type":"Note","to":["x"]})", {{"type", 0}, {"note", 1}, {"to", 2}, {"x", 3}}},
    {"default", "İ ΣΑΣ", {{"i̇", 0}, {"σας", 1}}},  // full mappings: the dot stays, final sigma
    {"default", "", {}},
    {"raw", "  Mixed Case  ", {{"  Mixed Case  ", 0}}},
    {"raw", "", {{"", 0}}},
    {"en_stem", "Running foxes", {{"run", 0}, {"fox", 1}}},
    {"whitespace", " a-b\tC\u00a0d ", {{"a-b", 0}, {"C", 1}, {"d", 2}}},
};

TEST(Analysis, Cases) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.analyzer) + ": " + c.text);
    EXPECT_EQ(run(c.analyzer, c.text), c.tokens);
  }
}

TEST(Analysis, OffsetsAreByteOffsetsOfTheRun) {
  auto tokens = find_analyzer("default")->tokens("é-Ab");
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(tokens[0].offset_from, 0u);
  EXPECT_EQ(tokens[0].offset_to, 2u);
  EXPECT_EQ(tokens[1].offset_from, 3u);
  EXPECT_EQ(tokens[1].offset_to, 5u);
}

TEST(Analysis, UnknownNameAndMalformedUtf8) {
  EXPECT_EQ(find_analyzer("zstd"), nullptr);
  // Malformed bytes separate words; nothing crashes.
  EXPECT_EQ(run("default", std::string("ab\xff\xfe" "cd")), (std::vector<Expect>{{"ab", 0}, {"cd", 1}}));
}

}  // namespace
}  // namespace scrivel
