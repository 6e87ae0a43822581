// Tests of the built-in analysers.
#include <gtest/gtest.h>

#include <random>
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
std::string repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}
const std::string kCyrillic39 = repeat("ж", 39);

const AnalysisCase kCases[] = {
    {"default", "Hello, World!", {{"hello", 0}, {"world", 1}}},
    {"default", "don't e-mail; x", {{"don", 0}, {"t", 1}, {"e", 2}, {"mail", 3}, {"x", 4}}},
    {"default", "https://example.org/a/b.html",
     {{"https", 0}, {"example", 1}, {"org", 2}, {"a", 3}, {"b", 4}, {"html", 5}}},
    {"default", "x " + kLong40 + " y", {{"x", 0}, {"y", 2}}},
    {"default", "x " + kLong39 + " y", {{"x", 0}, {kLong39, 1}, {"y", 2}}},
    {"default", "ÉCOLE Ünïcode 12345", {{"ecole", 0}, {"unicode", 1}, {"12345", 2}}},
    {"default", "東京 café🙂ok", {{"東京", 0}, {"cafe", 2}, {"ok", 3}}},
    {"default", R"({"type":"Note","to":["x"]})", {{"type", 0}, {"note", 1}, {"to", 2}, {"x", 3}}},
    {"default", "İ ΣΑΣ", {{"i", 0}, {"σασ", 1}}},  // full case mappings, then folded
    // Accents of Latin, Greek and Cyrillic go; letters with a stroke or ligature are spelt out.
    {"default", "Ελλάδα Ёлка Straße Øre ŁÓDŹ Œuvre", {{"ελλαδα", 0}, {"елка", 1}, {"strasse", 2},
                                                     {"ore", 3}, {"lodz", 4}, {"oeuvre", 5}}},
    {"default", "cafe\u0301 na\u00efve", {{"cafe", 0}, {"naive", 1}}},  // a combining accent separates
    // Marks that make other letters stay: Devanagari, Hangul, Japanese voicing.
    {"default", "हिंदी", {{"हिंदी", 0}}},
    // CJK runs: overlapping pairs at consecutive positions, a run taking one position per
    // character; one character stands alone. Fullwidth and halfwidth forms fold.
    {"default", "我想听三首歌", {{"我想", 0}, {"想听", 1}, {"听三", 2}, {"三首", 3}, {"首歌", 4}}},
    {"default", "松鼠。好", {{"松鼠", 0}, {"好", 2}}},
    {"default", "ｃｏｆｆｅｅ ＣＡＦＥ １２", {{"coffee", 0}, {"cafe", 1}, {"12", 2}}},
    {"default", "ｶﾀｶﾅ", {{"カタ", 0}, {"タカ", 1}, {"カナ", 2}}},
    {"default", "日本語のテキスト", {{"日本", 0}, {"本語", 1}, {"語の", 2}, {"のテ", 3}, {"テキ", 4},
                                   {"キス", 5}, {"スト", 6}}},
    {"default", "コーヒー", {{"コー", 0}, {"ーヒ", 1}, {"ヒー", 2}}},
    {"default", "사랑해요 친구", {{"사랑", 0}, {"랑해", 1}, {"해요", 2}, {"친구", 4}}},
    {"default", "東京tower猫 Ünï東", {{"東京", 0}, {"tower", 2}, {"猫", 3}, {"uni", 4}, {"東", 5}}},
    // The length limit counts letters, not bytes; CJK runs have none.
    {"default", "x " + kCyrillic39 + " y", {{"x", 0}, {kCyrillic39, 1}, {"y", 2}}},
    {"default", "x " + kCyrillic39 + "я y", {{"x", 0}, {"y", 2}}},
    {"handle", " #Café @Tim@Mastodon.Social plain ## @", {{"cafe", 0}, {"tim@mastodon.social", 1},
                                                        {"plain", 2}}},
    {"handle", "https://Host.example/users/Me", {{"https://host.example/users/me", 0}}},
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

// The index's terms add each character of a longer CJK run at its position, after the pair
// that starts there; queries keep the pairs alone, so a phrase of pairs still means adjacency.
TEST(Analysis, IndexTermsAddSingleCjkCharacters) {
  const Analyzer* a = find_analyzer("default");
  auto index_run = [&](std::string_view text) {
    std::vector<Expect> out;
    for (const auto& t : a->index_tokens(text)) out.push_back({t.text, t.position});
    return out;
  };
  const std::vector<Expect> expected = {{"我", 0}, {"我想", 0}, {"想", 1}, {"想听", 1}, {"听", 2},
                                        {"ok", 3}, {"猫", 4}};
  EXPECT_EQ(index_run("我想听ok猫"), expected);
  // The batch the index writer takes holds the same terms at the same positions.
  TermBatch batch;
  a->index_terms("我想听ok猫", batch);
  std::vector<Expect> batched;
  for (const auto& t : batch.terms) batched.push_back({std::string(batch.text(t)), t.position});
  EXPECT_EQ(batched, expected);
  // Other analysers index what they analyse.
  EXPECT_EQ(find_analyzer("handle")->index_tokens("#Tag").size(), 1u);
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

// The bulk path must give exactly the sink's terms and positions, whatever the mix of ASCII,
// other letters, separators and broken bytes, and wherever runs meet the 64-byte blocks.
TEST(Analysis, BatchGivesTheSinksTerms) {
  std::vector<std::string> texts;
  for (const auto& c : kCases) texts.push_back(c.text);
  const std::vector<std::string> pieces = {"a", "Z", "9", "ok", " ", "-", ",\n", "é", "É", "東", "\xff", "\xe6\x9d",
                                           "\u00a0", "İ", "🙂", "Running", "三", "ー", "ж", "ά", "\u0301", std::string(37, 'x'), std::string(41, 'Q')};
  std::mt19937 rng(7);
  for (int n = 0; n < 400; ++n) {
    std::string t;
    const auto size = std::uniform_int_distribution<std::size_t>(0, 300)(rng);
    while (t.size() < size) t += pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(rng)];
    texts.push_back(t);
  }
  for (const char* name : {"default", "en_stem", "raw", "whitespace", "handle"}) {
    const Analyzer* a = find_analyzer(name);
    ASSERT_NE(a, nullptr);
    for (const auto& text : texts) {
      SCOPED_TRACE(std::string(name) + ": " + text);
      TermBatch batch;
      batch.bytes = "earlier value";  // terms are appended after what the batch holds
      batch.terms.push_back({0, 7, 0});
      a->analyze_into(text, batch);
      std::vector<Expect> got;
      for (std::size_t i = 1; i < batch.terms.size(); ++i)
        got.push_back({std::string(batch.text(batch.terms[i])), batch.terms[i].position});
      EXPECT_EQ(got, run(name, text));
      EXPECT_EQ(batch.text(batch.terms[0]), "earlier");
    }
  }
}

}  // namespace
}  // namespace scrivel
