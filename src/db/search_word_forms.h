// Word forms: words stemmed in the language of their post, for the index's stem fields and
// for the queries that look them up.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/bson_value.h"

namespace korvane::db {

// The language a post says it is written in, as its lower-case primary code ("en" of
// "en-GB"): a tweet's "lang", the first key of an activity's "contentMap", the first of a
// record's "langs". "en" when the post says nothing or something without letters.
std::string post_language(BsonView source);

// The stem terms of `text` for a post in `language`: each word as the "default" analyser makes
// it, stemmed by Snowball, written "code:stem" and joined by spaces; words in CJK script and
// numbers are left out. Empty when Snowball has no stemmer for the language.
std::string stem_terms(std::string_view text, std::string_view language);

// The stem terms that a word (one term of the "default" analyser) has in each of `languages`,
// without repeats: what a search for the word looks up in the stem fields.
std::vector<std::string> stem_forms(std::string_view term, const std::vector<std::string>& languages);

}  // namespace korvane::db
