// The index schema of posts: twenty-six fields in a fixed order, the handle being the position.
#pragma once

#include <array>
#include <string_view>

#include <scrivel/schema.h>

namespace korvane::db {

// Field handles, in schema order.
namespace field {
inline constexpr scrivel::Field id{0};
inline constexpr scrivel::Field url{1};
inline constexpr scrivel::Field author{2};
inline constexpr scrivel::Field summary{3};
inline constexpr scrivel::Field body{4};
inline constexpr scrivel::Field time{5};
inline constexpr scrivel::Field timef{6};
inline constexpr scrivel::Field timeu{7};
inline constexpr scrivel::Field attachment_count{8};
inline constexpr scrivel::Field attachment_types{9};
inline constexpr scrivel::Field attachments{10};
inline constexpr scrivel::Field item_type{11};
inline constexpr scrivel::Field source_type{12};
inline constexpr scrivel::Field privacy{13};
inline constexpr scrivel::Field flags{14};
inline constexpr scrivel::Field source{15};
inline constexpr scrivel::Field tag{16};
inline constexpr scrivel::Field mention{17};
// The key of the post a reply answers (see ReplyLink in db/document.h); absent for no reply.
inline constexpr scrivel::Field reply_to{18};
// Hosts of the pages a post links to.
inline constexpr scrivel::Field site{19};
// The address a like or bookmark points to, and its host.
inline constexpr scrivel::Field liked{20};
// The language the post says it is in ("en" when it says nothing), as its primary code.
inline constexpr scrivel::Field lang{21};
// The words of summary, body and attachments stemmed in the post's language, as "lang:stem"
// terms (see db/search_word_forms.h): a search for a word finds its other forms there.
inline constexpr scrivel::Field summary_stem{22};
inline constexpr scrivel::Field body_stem{23};
inline constexpr scrivel::Field attachments_stem{24};
// How much of the time is known (TimePrecision's code, see db/document.h).
inline constexpr scrivel::Field time_precision{25};
}  // namespace field

// Field names, indexed by handle.
inline constexpr std::array<std::string_view, 26> kFieldNames = {
    "id",          "url",   "author", "summary",          "body",
    "time",        "timef", "timeu",  "attachment_count", "attachment_types",
    "attachments", "item_type", "source_type", "privacy", "flags",
    "source",      "tag",   "mention", "reply_to", "site",
    "liked",       "lang",  "summary_stem", "body_stem", "attachments_stem",
    "time_precision"};

// The schema, built on first use and shared read-only for the life of the process. Only "url"
// is stored; "timeu", "attachment_count", "source_type" and "time_precision" are fast columns.
const scrivel::Schema& schema();

}  // namespace korvane::db
