// Query rewriting: shortcuts and web-address quoting.
#include <re2/re2.h>

#include "db/search.h"

namespace korvane::db {
namespace {

struct Shortcut {
  std::string_view from;
  std::string_view to;
};
constexpr Shortcut kShortcuts[] = {
    {"source_type:mastodon", "source_type:1633907817"},
    {"source_type:activitystreams", "source_type:1633907817"},
    {"source_type:twitter", "source_type:1953982836"},
    {"source_type:bluesky", "source_type:1651275109"},
    {"item_type:post", "item_type:0"},
    {"item_type:boost", "item_type:1"},
    {"item_type:like", "item_type:2"},
    {"item_type:bookmark", "item_type:3"},
};

// A text being rewritten, with the origin of each of its bytes in the original query.
struct Traced {
  std::string text;
  std::vector<std::uint32_t> origin;

  // Bytes copied from the original text at `from`.
  void copy(std::string_view bytes, std::uint32_t from) {
    text.append(bytes);
    for (std::uint32_t i = 0; i < bytes.size(); ++i) origin.push_back(from + i);
  }
  // Bytes that stand in for the original text at `at`.
  void insert(std::string_view bytes, std::uint32_t at) {
    text.append(bytes);
    origin.insert(origin.end(), bytes.size(), at);
  }
};

Traced replace_all(const Traced& in, std::string_view from, std::string_view to) {
  Traced out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t hit = in.text.find(from, pos);
    if (hit == std::string::npos) break;
    for (std::size_t i = pos; i < hit; ++i) out.copy(in.text.substr(i, 1), in.origin[i]);
    out.insert(to, in.origin[hit]);
    pos = hit + from.size();
  }
  for (std::size_t i = pos; i < in.text.size(); ++i) out.copy(in.text.substr(i, 1), in.origin[i]);
  return out;
}

// Whether the byte at `i` of `t` is an apostrophe (ASCII or U+2019) with a letter or digit on
// each side; its length in `len`.
bool apostrophe_at(const std::string& t, std::size_t i, std::size_t& len) {
  auto letter = [&](std::size_t k) {
    if (k >= t.size()) return false;
    const auto c = static_cast<unsigned char>(t[k]);
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0xC0 ||
           (c >= 0x80 && k > 0);
  };
  if (t[i] == '\'') {
    len = 1;
  } else if (t.compare(i, 3, "\xE2\x80\x99") == 0) {
    len = 3;
  } else {
    return false;
  }
  return i > 0 && letter(i - 1) && letter(i + len);
}

// Mastodon writes an apostrophe in its HTML as "&#39;", which the index reads as a word of its
// own ("don&#39;t": don 39 t): an unquoted word with an apostrophe also searches that form.
Traced apostrophe_forms(const Traced& in) {
  const std::string& t = in.text;
  Traced out;
  bool quoted = false;
  std::size_t i = 0;
  auto word_byte = [&](std::size_t k) {
    const auto c = static_cast<unsigned char>(t[k]);
    std::size_t len;
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80 ||
           apostrophe_at(t, k, len);
  };
  while (i < t.size()) {
    if (t[i] == '"') quoted = !quoted;
    if (quoted || !word_byte(i) || (i > 0 && word_byte(i - 1))) {
      out.copy(std::string_view(t).substr(i, 1), in.origin[i]);
      ++i;
      continue;
    }
    std::size_t end = i;
    bool has = false;
    while (end < t.size() && word_byte(end)) {
      std::size_t len = 1;
      if (apostrophe_at(t, end, len)) has = true;
      end += len;
    }
    // A field's value keeps its form: "body:(...)" would not read.
    const bool after_colon = i > 0 && t[i - 1] == ':';
    const std::string_view word = std::string_view(t).substr(i, end - i);
    if (!has || after_colon) {
      for (std::size_t k = i; k < end; ++k) out.copy(std::string_view(t).substr(k, 1), in.origin[k]);
    } else {
      std::string entity;
      for (std::size_t k = i; k < end;) {
        std::size_t len = 1;
        if (apostrophe_at(t, k, len)) {
          entity += "&#39;";
        } else {
          entity += t[k];
        }
        k += len;
      }
      out.insert("(", in.origin[i]);
      for (std::size_t k = i; k < end; ++k) out.copy(std::string_view(t).substr(k, 1), in.origin[k]);
      out.insert(" OR " + entity + ")", in.origin[end - 1]);
      (void)word;
    }
    i = end;
  }
  return out;
}

}  // namespace

std::string rewrite_query(std::string_view query, std::vector<std::uint32_t>* origin) {
  Traced text;
  text.copy(query, 0);
  for (const auto& s : kShortcuts) {
    if (text.text.find(s.from) != std::string::npos) text = replace_all(text, s.from, s.to);
  }
  text = apostrophe_forms(text);
  // A web address would otherwise read as a field name ("https") followed by special characters.
  // One the user already put in quotes is a phrase as it stands; quoting it again breaks it.
  static const RE2 kWebAddress("([a-zA-Z0-9]+://[^ ]+)");
  Traced out;
  const std::string& t = text.text;
  auto copy_range = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) out.copy(std::string_view(t).substr(i, 1), text.origin[i]);
  };
  re2::StringPiece rest(t);
  re2::StringPiece match;
  while (RE2::PartialMatch(rest, kWebAddress, &match)) {
    const std::size_t start = static_cast<std::size_t>(match.data() - t.data());
    const std::size_t end = start + match.size();
    copy_range(static_cast<std::size_t>(rest.data() - t.data()), start);
    const bool quoted = start > 0 && t[start - 1] == '"' && match.size() > 1 && match[match.size() - 1] == '"';
    if (quoted) {
      copy_range(start, end);
    } else {
      out.insert("\"", text.origin[start]);
      copy_range(start, end);
      out.insert("\"", text.origin[end - 1]);
    }
    rest.remove_prefix(static_cast<std::size_t>(match.data() + match.size() - rest.data()));
  }
  copy_range(static_cast<std::size_t>(rest.data() - t.data()), t.size());
  if (origin != nullptr) {
    *origin = std::move(out.origin);
    origin->push_back(static_cast<std::uint32_t>(query.size()));
  }
  return std::move(out.text);
}

bool names_field(std::string_view query, std::string_view field) {
  for (std::size_t at = query.find(field); at != std::string_view::npos; at = query.find(field, at + 1)) {
    if (at + field.size() >= query.size() || query[at + field.size()] != ':') continue;
    if (at == 0) return true;
    const char before = query[at - 1];
    if (before == ' ' || before == '(' || before == '+' || before == '\t') return true;
  }
  return false;
}

}  // namespace korvane::db
