// Highlights: the query's terms and phrases found again in a hit's shown texts.
#include "db/highlight.h"
#include "db/search_word_forms.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <unordered_map>

#include "common/json_bson.h"
#include "common/utf8_append.h"
#include "db/schema.h"

namespace korvane::db {
namespace {

// Collects the words a parsed query looks for, field by field, then finds them again in a post's
// texts and reports their places in UTF-16 units. The Highlighter constructor walks the query once
// and fills body_, summary_ and attachments_; highlight() hands each of them to spans() with the
// text to search, the body passing through html_text_nodes() first. Texts are cut into tokens by
// the analyser the schema names for the field, so tokens and query terms are compared in the same
// form. Body offsets count over the text nodes joined together, so a character more or less in
// html_text_nodes() shifts all the spans behind it.
bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only `text` is lowered, so `word` must be in lower case already. `at` must not exceed
// text.size(), or the unsigned subtraction wraps round and the length check passes.
bool starts_with_ci(std::string_view text, std::size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (ascii_lower(text[at + i]) != word[i]) return false;
  }
  return true;
}

// The named references posts use; a browser knows more, and an unknown one stays as written.
struct NamedEntity {
  std::string_view name;
  std::uint32_t code_point;
};
constexpr std::array<NamedEntity, 22> kEntities{{
    {"amp", '&'},      {"lt", '<'},       {"gt", '>'},       {"quot", '"'},     {"apos", '\''},
    {"nbsp", 0xA0},    {"hellip", 0x2026}, {"mdash", 0x2014}, {"ndash", 0x2013}, {"lsquo", 0x2018},
    {"rsquo", 0x2019}, {"ldquo", 0x201C}, {"rdquo", 0x201D}, {"laquo", 0xAB},   {"raquo", 0xBB},
    {"middot", 0xB7},  {"bull", 0x2022},  {"copy", 0xA9},    {"reg", 0xAE},     {"trade", 0x2122},
    {"euro", 0x20AC},  {"shy", 0xAD},
}};

// Decodes the character reference at text[at] == '&' into `out`; returns the bytes it took,
// 0 when it is not one (the '&' is then literal).
std::size_t decode_reference(std::string_view text, std::size_t at, std::string& out) {
  std::size_t i = at + 1;
  if (i < text.size() && text[i] == '#') {
    ++i;
    bool hex = i < text.size() && (text[i] == 'x' || text[i] == 'X');
    if (hex) ++i;
    std::size_t digits_at = i;
    std::uint64_t cp = 0;
    for (; i < text.size(); ++i) {
      char c = text[i];
      // A letter counts as a digit only after "&#x", where 'a' to 'f' give 10 to 15; in a decimal
      // reference it ends the number. "&#x41;" gives 4 * 16 + 1 = 65, an 'A', and takes 6 bytes.
      int digit = c >= '0' && c <= '9' ? c - '0'
                  : hex && ascii_alpha(c) && ascii_lower(c) <= 'f' ? ascii_lower(c) - 'a' + 10
                                                                 : -1;
      if (digit < 0) break;
      // The value sticks at 0x110000, one past the last Unicode code point, so that a long run of
      // digits cannot overflow.
      cp = std::min<std::uint64_t>(cp * (hex ? 16 : 10) + static_cast<std::uint64_t>(digit), 0x110000);
    }
    // "&#;" and "&#x;" have no digits and stay literal text.
    if (i == digits_at) return 0;
    // The semicolon is optional after a number, unlike after a name: "&#65 " takes 4 bytes and
    // leaves the space.
    if (i < text.size() && text[i] == ';') ++i;
    append_utf8(out, static_cast<std::uint32_t>(cp));
    return i - at;
  }
  // A name must match in case and be closed by ';'. "&amp;" takes 3 + 2 = 5 bytes, the 2 being '&'
  // and ';', while "&AMP;" and "&amp " give 0.
  for (const auto& e : kEntities) {
    if (text.substr(i, e.name.size()) == e.name && i + e.name.size() < text.size() && text[i + e.name.size()] == ';') {
      append_utf8(out, e.code_point);
      return e.name.size() + 2;
    }
  }
  return 0;
}

// Elements whose content the page never shows (it drops them, or the parser keeps their text
// out of the document's body).
constexpr std::array<std::string_view, 14> kHiddenElements{
    "script", "style", "template", "iframe", "object", "embed", "noscript", "title", "head",
    "textarea", "xmp", "noembed", "noframes", "svg"};

}  // namespace

// One pass over the bytes gathers text until a tag or comment ends the node, so "a<b>b</b>c" gives
// "a", "b" and "c". Neighbouring tags make no empty nodes.
std::vector<std::string> html_text_nodes(std::string_view html) {
  std::vector<std::string> nodes;
  std::string text;
  auto flush = [&] {
    if (!text.empty()) nodes.push_back(std::move(text));
    // A moved-from string has no specified content, so it is cleared before the next node starts.
    text.clear();
  };
  std::size_t i = 0;
  while (i < html.size()) {
    char c = html[i];
    if (c == '&') {
      std::size_t n = decode_reference(html, i, text);
      if (n == 0) {
        text += '&';
        ++i;
      } else {
        i += n;
      }
      continue;
    }
    if (c == '\r') {
      text += '\n';  // the parser normalises line breaks
      // CR LF becomes one '\n' and a lone CR does too; keeping both characters would move the
      // later offsets by one.
      i += i + 1 < html.size() && html[i + 1] == '\n' ? 2 : 1;
      continue;
    }
    if (c != '<' || i + 1 >= html.size()) {
      text += c;
      ++i;
      continue;
    }
    char next = html[i + 1];
    if (html.substr(i, 4) == "<!--") {
      flush();
      std::size_t end = html.find("-->", i + 4);
      // A comment that is never closed swallows the rest of the input.
      i = end == std::string_view::npos ? html.size() : end + 3;
      continue;
    }
    // A letter must follow '<' or "</" for a tag to start, so "a < b" and "</3" stay text.
    // Declarations such as "<!DOCTYPE html>" come this way as well, with an empty name that
    // matches no hidden element.
    if (next == '!' || next == '?' || (next == '/' && i + 2 < html.size() && ascii_alpha(html[i + 2])) ||
        ascii_alpha(next)) {
      flush();
      const bool closing = next == '/';
      std::size_t name_at = i + (closing ? 2 : 1);
      std::size_t j = name_at;
      while (j < html.size() && (std::isalnum(static_cast<unsigned char>(html[j])) || html[j] == '-')) ++j;
      std::string name;
      for (std::size_t k = name_at; k < j; ++k) name += ascii_lower(html[k]);
      // The tag ends at the first '>' outside a quoted attribute value.
      char quote = 0;
      for (; j < html.size(); ++j) {
        if (quote != 0) {
          if (html[j] == quote) quote = 0;
        } else if (html[j] == '"' || html[j] == '\'') {
          // A quote opens a value only straight after '=', so a stray apostrophe in a tag does not
          // hide its '>'. In <a title="x>y"> the first '>' lies inside the value and is passed
          // over.
          if (j > 0 && html[j - 1] == '=') quote = html[j];
        } else if (html[j] == '>') {
          break;
        }
      }
      i = j < html.size() ? j + 1 : html.size();
      bool self_closing = j > 0 && j < html.size() && html[j - 1] == '/';
      if (!closing && !self_closing &&
          std::find(kHiddenElements.begin(), kHiddenElements.end(), name) != kHiddenElements.end()) {
        // Skip to the element's end tag.
        std::string close = "</" + name;
        // Nothing but the element's own end tag stops the skip, so markup inside a script is not
        // read as tags. `close` is built from the lowered name, as starts_with_ci() needs. Without
        // an end tag the rest of the input is dropped.
        std::size_t k = i;
        while (k < html.size() && !(html[k] == '<' && starts_with_ci(html, k, close))) ++k;
        std::size_t end = html.find('>', k);
        i = k >= html.size() || end == std::string_view::npos ? html.size() : end + 1;
      }
      continue;
    }
    text += c;  // a '<' that starts no tag is text
    ++i;
  }
  flush();
  return nodes;
}

Highlighter::Highlighter(const scrivel::Query& query, const scrivel::Schema& schema,
                         const scrivel::AnalyzerRegistry& analyzers) {
  // A null result means the field is not highlighted, and the walk below then ignores its terms.
  auto wanted_of = [&](scrivel::Field field) -> Wanted* {
    if (field == field::body) return &body_;
    if (field == field::summary) return &summary_;
    if (field == field::attachments) return &attachments_;
    return nullptr;
  };
  // A stem field's terms mark the words of its text field that stem to them.
  auto stems_of = [&](scrivel::Field field) -> Wanted* {
    if (field == field::body_stem) return &body_;
    if (field == field::summary_stem) return &summary_;
    if (field == field::attachments_stem) return &attachments_;
    return nullptr;
  };
  for (scrivel::Field f : {field::body, field::summary, field::attachments}) {
    const auto& indexing = schema.entry(f).text.indexing;
    if (indexing) wanted_of(f)->analyzer = analyzers.get(indexing->analyzer);
  }
  // The lambda receives itself as `self` because it has no name to call itself by.
  auto walk = [&](auto&& self, const scrivel::Query& q) -> void {
    const auto& node = q.node().v;
    if (const auto* b = std::get_if<scrivel::BooleanQuery>(&node)) {
      for (const auto& c : b->clauses) {
        // Words of a must-not clause are not what made the post match, so the whole subtree is
        // left out.
        if (c.occur != scrivel::Occur::MustNot) self(self, c.query);
      }
    } else if (const auto* boost = std::get_if<scrivel::BoostQuery>(&node)) {
      self(self, boost->query);
    } else if (const auto* t = std::get_if<scrivel::TermQuery>(&node)) {
      const auto* text = std::get_if<std::string>(&t->value);
      if (Wanted* w = wanted_of(t->field); w != nullptr && text != nullptr) w->terms.push_back(*text);
      if (Wanted* w = stems_of(t->field); w != nullptr && text != nullptr) {
        w->stems.push_back(*text);
        // The language is the part before the colon, "en" for "en:rain". It is listed once however
        // many stems share it, so that spans() stems each token once per language.
        const std::string language = text->substr(0, text->find(':'));
        if (std::find(w->stem_languages.begin(), w->stem_languages.end(), language) == w->stem_languages.end()) {
          w->stem_languages.push_back(language);
        }
      }
    } else if (const auto* p = std::get_if<scrivel::PhraseQuery>(&node)) {
      Wanted* w = wanted_of(p->field);
      if (w == nullptr || p->terms.empty()) return;
      // A phrase of one term is filed as a plain term or prefix, so phrases holds only those for
      // which positions matter.
      if (p->terms.size() > 1) {
        w->phrases.push_back(*p);
      } else if (p->prefix) {
        w->prefixes.push_back(p->terms[0].text);
      } else {
        w->terms.push_back(p->terms[0].text);
      }
    }
  };
  walk(walk, query);
  for (Wanted* w : {&body_, &summary_, &attachments_}) {
    // Without an analyser the text cannot be cut into tokens, so the field is emptied and
    // highlight() passes over it.
    if (w->analyzer == nullptr) *w = Wanted{};
  }
}

// Works in three steps: cut all the parts into tokens with running positions and offsets, mark the
// tokens that a term, stem, prefix or phrase wants, then sort and merge the marked spans.
std::vector<Span> Highlighter::spans(const Wanted& wanted, const std::vector<std::string>& parts) {
  std::vector<Span> out;
  if (wanted.empty() || wanted.analyzer == nullptr) return out;
  struct Tok {
    std::uint32_t position;
    Span span;
    std::string text;
  };
  std::vector<Tok> toks;
  std::vector<std::uint32_t> units;  // UTF-16 offset of each byte of the part
  std::uint32_t base_position = 0, base_unit = 0;
  for (const auto& part : parts) {
    units.assign(part.size() + 1, 0);
    std::uint32_t u = 0;
    for (std::size_t i = 0; i < part.size(); ++i) {
      units[i] = u;
      auto b = static_cast<unsigned char>(part[i]);
      // Continuation bytes add nothing, and a lead byte from 0xF0 up adds 2, since its character
      // is a surrogate pair in UTF-16. For "é😀x", of 2, 4 and 1 bytes, the characters start at
      // units 0, 1 and 3, and the text ends at 4.
      if ((b & 0xC0) != 0x80) u += b >= 0xF0 ? 2 : 1;
    }
    // One entry more than there are bytes, for a token that ends with the part.
    units[part.size()] = u;
    std::uint32_t last_position = 0;
    // The index's terms: a query of one CJK character wants a character inside a pair.
    for (auto& t : wanted.analyzer->index_tokens(part)) {
      // Offsets are held to the part's size, so that the lookups in `units` stay in range.
      std::uint32_t from = std::min<std::uint32_t>(t.offset_from, static_cast<std::uint32_t>(part.size()));
      std::uint32_t to = std::min<std::uint32_t>(t.offset_to, static_cast<std::uint32_t>(part.size()));
      toks.push_back({base_position + t.position, {base_unit + units[from], base_unit + units[to]}, std::move(t.text)});
      last_position = std::max(last_position, t.position);
    }
    // A gap of one position, as between the values of a field: no phrase spans two parts.
    base_position += last_position + 2;
    // Units run on without the gap that positions get: after a part of 2 units the next one starts
    // at unit 2.
    base_unit += u;
  }
  auto is_stemmed = [&](const std::string& text) {
    if (wanted.stems.empty()) return false;
    for (const auto& form : stem_forms(text, wanted.stem_languages)) {
      if (std::find(wanted.stems.begin(), wanted.stems.end(), form) != wanted.stems.end()) return true;
    }
    return false;
  };
  auto is_term = [&](const std::string& text) {
    return std::find(wanted.terms.begin(), wanted.terms.end(), text) != wanted.terms.end() || is_stemmed(text) ||
           std::any_of(wanted.prefixes.begin(), wanted.prefixes.end(),
                       [&](const std::string& p) { return text.compare(0, p.size(), p) == 0; });
  };
  std::vector<bool> hit(toks.size(), false);
  for (std::size_t i = 0; i < toks.size(); ++i) hit[i] = is_term(toks[i].text);
  if (!wanted.phrases.empty()) {
    // Several tokens can share a position, hence a list for each.
    std::unordered_map<std::uint32_t, std::vector<std::size_t>> at;  // position -> tokens there
    for (std::size_t i = 0; i < toks.size(); ++i) at[toks[i].position].push_back(i);
    for (const auto& phrase : wanted.phrases) {
      auto matches = [&](const Tok& t, std::size_t k) {
        const std::string& want = phrase.terms[k].text;
        // Only the last term of a phrase can be a prefix; the ones before it must match whole.
        bool prefix = phrase.prefix && k + 1 == phrase.terms.size();
        return prefix ? t.text.compare(0, want.size(), want) == 0 : t.text == want;
      };
      for (std::size_t i = 0; i < toks.size(); ++i) {
        if (!matches(toks[i], 0)) continue;
        if (phrase.slop > 0) {
          // A sloppy phrase: its words are marked wherever they occur.
          for (std::size_t j = 0; j < toks.size(); ++j) {
            for (std::size_t k = 0; k < phrase.terms.size(); ++k) hit[j] = hit[j] || matches(toks[j], k);
          }
          // The loops above have already tested all the tokens against all the phrase's terms, so
          // another start would add nothing. When the first term occurs nowhere, this point is not
          // reached and the phrase marks nothing.
          break;
        }
        std::vector<std::size_t> chosen{i};
        for (std::size_t k = 1; k < phrase.terms.size(); ++k) {
          // Terms are sought at their distance from the first one: with offsets 0 and 2 and the
          // first word at position 5, the second must stand at 7.
          auto found = at.find(toks[i].position + phrase.terms[k].offset - phrase.terms[0].offset);
          if (found == at.end()) break;
          auto it = std::find_if(found->second.begin(), found->second.end(), [&](std::size_t j) { return matches(toks[j], k); });
          if (it == found->second.end()) break;
          chosen.push_back(*it);
        }
        // Tokens are marked only once the whole phrase is found; a run broken off halfway leaves
        // no marks.
        if (chosen.size() == phrase.terms.size()) {
          for (std::size_t j : chosen) hit[j] = true;
        }
      }
    }
  }
  for (std::size_t i = 0; i < toks.size(); ++i) {
    if (hit[i] && toks[i].span.end > toks[i].span.begin) out.push_back(toks[i].span);
  }
  std::sort(out.begin(), out.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
  // Overlapping tokens (n-grams) make one span.
  std::vector<Span> merged;
  for (const Span& s : out) {
    // Works only on spans sorted by begin. [0,2) and [1,3) become [0,3), but [0,2) and [2,4) only
    // touch and stay two. The larger end is kept because a span can lie wholly inside the one
    // before.
    if (!merged.empty() && s.begin < merged.back().end) {
      merged.back().end = std::max(merged.back().end, s.end);
    } else {
      merged.push_back(s);
    }
  }
  return merged;
}

// `scratch` is shared by the valid_utf8() calls, so each result is turned into strings of its own
// before the next call.
Highlights Highlighter::highlight(const IndexedPost& post) const {
  Highlights h;
  if (empty()) return h;
  std::string scratch;
  if (!body_.empty()) h.body = spans(body_, html_text_nodes(valid_utf8(post.body, scratch)));
  if (!summary_.empty() && !post.summary.empty()) {
    h.summary = spans(summary_, {std::string(valid_utf8(post.summary, scratch))});
  }
  if (!attachments_.empty() && post.source_type == SourceType::activitystreams) {
    auto list = post.source["object"]["attachment"];
    if (list.is_array()) {
      std::uint32_t index = 0;
      for (const auto& e : list) {
        auto name = e.value["name"];
        if (name.is_string()) {
          auto found = spans(attachments_, {std::string(valid_utf8(name.string(), scratch))});
          if (!found.empty()) h.attachments.push_back({index, std::move(found)});
        }
        // Entries without a description count too, so the index stays the place in the source's
        // list: if only the third of three matches, its index is 2.
        ++index;
      }
    }
  }
  return h;
}

// The three keys are written even when there is nothing to mark, with empty arrays as values.
void write_highlights(JsonWriter& out, const Highlights& h) {
  auto spans = [&](const std::vector<Span>& list) {
    out.begin_array();
    for (const auto& s : list) {
      out.begin_array();
      out.number(std::uint64_t{s.begin});
      out.number(std::uint64_t{s.end});
      out.end_array();
    }
    out.end_array();
  };
  out.begin_object();
  out.key("body");
  spans(h.body);
  out.key("summary");
  spans(h.summary);
  out.key("attachments");
  out.begin_array();
  for (const auto& a : h.attachments) {
    out.begin_object();
    out.key("index");
    out.number(std::uint64_t{a.index});
    out.key("spans");
    spans(a.spans);
    out.end_object();
  }
  out.end_array();
  out.end_object();
}

}  // namespace korvane::db
