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

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  if (pos == 0) return;
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

}  // namespace

std::string rewrite_query(std::string_view query) {
  std::string text(query);
  for (const auto& s : kShortcuts) replace_all(text, s.from, s.to);
  // A web address would otherwise read as a field name ("https") followed by special characters.
  // One the user already put in quotes is a phrase as it stands; quoting it again breaks it.
  static const RE2 kWebAddress("([a-z0-9]+://[^ ]+)");
  std::string out;
  re2::StringPiece rest(text);
  re2::StringPiece match;
  while (RE2::PartialMatch(rest, kWebAddress, &match)) {
    const std::size_t start = static_cast<std::size_t>(match.data() - text.data());
    out.append(rest.data(), static_cast<std::size_t>(match.data() - rest.data()));
    const bool quoted = start > 0 && text[start - 1] == '"' && match.size() > 1 && match[match.size() - 1] == '"';
    if (quoted) {
      out.append(match.data(), match.size());
    } else {
      out.push_back('"');
      out.append(match.data(), match.size());
      out.push_back('"');
    }
    rest.remove_prefix(static_cast<std::size_t>(match.data() + match.size() - rest.data()));
  }
  out.append(rest.data(), rest.size());
  return out;
}

}  // namespace korvane::db
