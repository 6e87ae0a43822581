// Word forms: Snowball stems per post language.
#include "db/search_word_forms.h"

#include <libstemmer.h>

#include <algorithm>
#include <map>
#include <memory>

#include <scrivel/analysis.h>

namespace korvane::db {
namespace {

struct StemmerDeleter {
  void operator()(sb_stemmer* s) const { sb_stemmer_delete(s); }
};
using Stemmer = std::unique_ptr<sb_stemmer, StemmerDeleter>;

// libstemmer's stemmers are not thread-safe: each thread keeps its own, one per language
// asked for (null for languages Snowball does not know). The codes come from posts, so the
// map is bounded: past a few dozen codes the rest is not stemmed.
sb_stemmer* stemmer_for(std::string_view language) {
  thread_local std::map<std::string, Stemmer, std::less<>> stemmers;
  auto found = stemmers.find(language);
  if (found != stemmers.end()) return found->second.get();
  if (stemmers.size() >= 64) return nullptr;
  const std::string code(language);
  sb_stemmer* made = sb_stemmer_new(code.c_str(), "UTF_8");
  stemmers.emplace(code, Stemmer(made));
  return made;
}

// Words worth stemming: with a letter, and none of the scripts written without spaces (their
// terms are pairs of characters).
bool stemmable(std::string_view term) {
  bool letter = false;
  for (unsigned char c : term) {
    if (c >= 0xE3) return false;  // U+3000 and beyond: CJK, kana, Hangul, width forms
    if (c >= 0x80 || (c >= 'a' && c <= 'z')) letter = true;
  }
  return letter;
}

void append_stem(sb_stemmer* stemmer, std::string_view language, std::string_view term, std::string& out) {
  const sb_symbol* stem = sb_stemmer_stem(stemmer, reinterpret_cast<const sb_symbol*>(term.data()),
                                          static_cast<int>(term.size()));
  out.append(language).push_back(':');
  if (stem == nullptr) {
    out.append(term);
  } else {
    out.append(reinterpret_cast<const char*>(stem), static_cast<std::size_t>(sb_stemmer_length(stemmer)));
  }
}

std::string primary_code(std::string_view tag) {
  std::string code;
  for (char c : tag) {
    if (c == '-' || c == '_') break;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c < 'a' || c > 'z' || code.size() >= 3) return "";
    code.push_back(c);
  }
  return code.size() >= 2 ? code : "";
}

}  // namespace

std::string post_language(BsonView source) {
  std::string code;
  if (source["lang"].is_string()) code = primary_code(source["lang"].string());
  for (BsonView holder : {source, source["object"]}) {
    if (!code.empty()) break;
    BsonView map = holder["contentMap"];
    if (map.is_document()) {
      for (const auto& element : map) {
        code = primary_code(element.key);
        break;
      }
    }
  }
  if (code.empty() && source["langs"].is_array()) {
    for (const auto& element : source["langs"]) {
      if (element.value.is_string()) code = primary_code(element.value.string());
      break;
    }
  }
  return code.empty() ? "en" : code;
}

std::string stem_terms(std::string_view text, std::string_view language) {
  sb_stemmer* stemmer = stemmer_for(language);
  if (stemmer == nullptr || text.empty()) return {};
  std::string out;
  for (const auto& token : scrivel::find_analyzer("default")->tokens(text)) {
    if (!stemmable(token.text)) continue;
    if (!out.empty()) out.push_back(' ');
    append_stem(stemmer, language, token.text, out);
  }
  return out;
}

std::vector<std::string> stem_forms(std::string_view term, const std::vector<std::string>& languages) {
  std::vector<std::string> out;
  if (!stemmable(term)) return out;
  for (const auto& language : languages) {
    sb_stemmer* stemmer = stemmer_for(language);
    if (stemmer == nullptr) continue;
    std::string form;
    append_stem(stemmer, language, term, form);
    if (std::find(out.begin(), out.end(), form) == out.end()) out.push_back(std::move(form));
  }
  return out;
}

}  // namespace korvane::db
