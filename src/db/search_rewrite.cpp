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

}  // namespace

std::string rewrite_query(std::string_view query, std::vector<std::uint32_t>* origin) {
  Traced text;
  text.copy(query, 0);
  for (const auto& s : kShortcuts) {
    if (text.text.find(s.from) != std::string::npos) text = replace_all(text, s.from, s.to);
  }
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
