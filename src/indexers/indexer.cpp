// Re-extraction of a stored source by its source type.
#include "indexers/indexer.h"

#include <re2/re2.h>

#include "indexers/activitystreams.h"
#include "indexers/twitter.h"

namespace korvane::indexers {

Result<db::NewDocument> extract(db::SourceType type, BsonView source) {
  switch (type) {
    case db::SourceType::activitystreams:
      return activitystreams::as_indexer(source);
    case db::SourceType::twitter:
      return twitter::tw_indexer(source);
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

std::string join_words(const std::set<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

}  // namespace korvane::indexers
