// CJK segmentation compared on real text: overlapping character pairs (the "default" analyser)
// against ICU's dictionary word break iterator. For each, the index it makes (postings and
// distinct terms) and its recall on words: a post counts as found when the query's terms
// appear at consecutive positions in the post's terms, out of the posts that contain the word.
//
//   cjk_segmentation_bench TEXTS [WORD...]
// TEXTS holds one post per line. Without words, the 200 most frequent multi-character CJK
// words of ICU's own segmentation are asked, so that ICU is measured on the words it knows.
#include <unicode/brkiter.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "scrivel/analysis.h"

namespace {

bool is_cjk(UChar32 c) {
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF);
}

bool all_cjk(const std::string& s, int& chars) {
  chars = 0;
  for (int32_t i = 0, n = static_cast<int32_t>(s.size()); i < n;) {
    UChar32 c;
    U8_NEXT(s.data(), i, n, c);
    if (!is_cjk(c)) return false;
    ++chars;
  }
  return chars > 0;
}

using Terms = std::vector<std::string>;

Terms bigram_terms(const std::string& text) {
  Terms out;
  for (auto& t : scrivel::find_analyzer("default")->tokens(text)) out.push_back(std::move(t.text));
  return out;
}

// ICU word segments that hold a letter or digit, lower-cased; punctuation and spaces dropped.
Terms icu_terms(icu::BreakIterator& it, const std::string& text) {
  Terms out;
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
  it.setText(u);
  int32_t start = it.first();
  for (int32_t end = it.next(); end != icu::BreakIterator::DONE; start = end, end = it.next()) {
    if (it.getRuleStatus() == UBRK_WORD_NONE) continue;
    std::string word;
    u.tempSubStringBetween(start, end).toLower().toUTF8String(word);
    out.push_back(std::move(word));
  }
  return out;
}

bool contains_run(const Terms& doc, const Terms& q) {
  if (q.empty() || q.size() > doc.size()) return false;
  for (std::size_t i = 0; i + q.size() <= doc.size(); ++i) {
    if (std::equal(q.begin(), q.end(), doc.begin() + static_cast<std::ptrdiff_t>(i))) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: cjk_segmentation_bench TEXTS [WORD...]\n";
    return 2;
  }
  std::vector<std::string> posts;
  std::ifstream in(argv[1]);
  for (std::string line; std::getline(in, line);) posts.push_back(line);

  UErrorCode err = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), err));
  if (U_FAILURE(err)) return 1;

  std::vector<Terms> by_pairs, by_icu;
  for (const auto& p : posts) {
    by_pairs.push_back(bigram_terms(p));
    by_icu.push_back(icu_terms(*it, p));
  }
  auto sizes = [](const std::vector<Terms>& docs, const char* name) {
    std::size_t postings = 0;
    std::unordered_set<std::string> distinct;
    for (const auto& d : docs) {
      postings += d.size();
      distinct.insert(d.begin(), d.end());
    }
    std::cout << fmt::format("{:<12} {:>10} terms indexed {:>8} distinct\n", name, postings, distinct.size());
  };
  std::cout << fmt::format("{} posts\n", posts.size());
  sizes(by_pairs, "pairs");
  sizes(by_icu, "icu words");

  std::vector<std::string> words;
  for (int i = 2; i < argc; ++i) words.push_back(argv[i]);
  if (words.empty()) {
    std::map<std::string, int> freq;
    for (const auto& d : by_icu) {
      for (const auto& w : d) {
        int chars;
        if (all_cjk(w, chars) && chars >= 2) ++freq[w];
      }
    }
    std::vector<std::pair<int, std::string>> ranked;
    for (auto& [w, n] : freq) ranked.emplace_back(n, w);
    std::sort(ranked.rbegin(), ranked.rend());
    for (std::size_t i = 0; i < ranked.size() && i < 200; ++i) words.push_back(ranked[i].second);
  }

  std::size_t relevant = 0, found_pairs = 0, found_icu = 0, false_pairs = 0;
  for (const auto& w : words) {
    const Terms q_pairs = bigram_terms(w);
    const Terms q_icu = icu_terms(*it, w);
    std::size_t rel = 0, fp = 0, fi = 0, falsep = 0;
    for (std::size_t d = 0; d < posts.size(); ++d) {
      std::string lowered;
      icu::UnicodeString::fromUTF8(posts[d]).toLower().toUTF8String(lowered);
      const bool has = lowered.find(w) != std::string::npos;
      const bool pairs = contains_run(by_pairs[d], q_pairs);
      rel += has;
      fp += has && pairs;
      falsep += !has && pairs;
      fi += has && contains_run(by_icu[d], q_icu);
    }
    relevant += rel;
    found_pairs += fp;
    found_icu += fi;
    false_pairs += falsep;
    if (argc > 2) std::cout << fmt::format("{:<10} {:>5} posts  pairs {:>5} (+{} across punctuation)  icu {:>5}\n", w, rel, fp, falsep, fi);
  }
  std::cout << fmt::format("{} words, {} posts containing them: recall pairs {:.1f}%, icu {:.1f}%; pairs matching across punctuation {}\n",
                           words.size(), relevant, 100.0 * static_cast<double>(found_pairs) / static_cast<double>(relevant),
                           100.0 * static_cast<double>(found_icu) / static_cast<double>(relevant), false_pairs);
  return 0;
}
