// Re-extraction of a stored source by its source type.
#include "indexers/indexer.h"

#include <cctype>

#include <re2/re2.h>

#include "indexers/activitystreams.h"
#include "indexers/bluesky.h"
#include "indexers/twitter.h"

namespace korvane::indexers {

Result<db::NewDocument> extract(db::SourceType type, BsonView source) {
  switch (type) {
    case db::SourceType::activitystreams:
      return activitystreams::as_indexer(source);
    case db::SourceType::twitter:
      return twitter::tw_indexer(source);
    case db::SourceType::bluesky:
      return bluesky::bsky_indexer(source);
  }
  return Error("unknown source type");
}

void scan_tags_and_mentions(std::string_view text, std::set<std::string>& tags, std::set<std::string>& mentions) {
  // A sign starts a tag or mention only at the start of a word, so "a#b" and "me@host" in
  // running text are neither.
  static const RE2 kSigned(R"((?:^|[^\pL\pN_&/#@])([#@])([\pL\pN_]+(?:@[\pL\pN_.-]*[\pL\pN])?))");
  re2::StringPiece rest(text.data(), text.size());
  std::string sign, word;
  while (RE2::FindAndConsume(&rest, kSigned, &sign, &word)) {
    (sign == "#" ? tags : mentions).insert(word);
  }
}

std::optional<std::string> link_host(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  std::string lowered_scheme(url.substr(0, scheme));
  for (char& c : lowered_scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lowered_scheme != "http" && lowered_scheme != "https") return std::nullopt;
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (const auto colon = rest.find(':'); colon != std::string_view::npos) rest = rest.substr(0, colon);
  while (!rest.empty() && rest.back() == '.') rest.remove_suffix(1);
  std::string host;
  for (char c : rest) {
    // A host is one word of letters, digits, dots and dashes (and encoded names above 0x7f).
    const auto u = static_cast<unsigned char>(c);
    if (u <= ' ' || c == '"' || c == '<' || c == '>' || c == '\\') return std::nullopt;
    host += static_cast<char>(std::tolower(u));
  }
  if (host.rfind("www.", 0) == 0) host.erase(0, 4);
  if (host.empty()) return std::nullopt;
  return host;
}

std::string join_words(const std::set<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

}  // namespace korvane::indexers
