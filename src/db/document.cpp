// The post as it travels: extracted (NewDocument), validated (IndexedPost) and indexed.
#include "db/document.h"
#include "db/search_word_forms.h"

#include <scrivel/document.h>

#include "common/json_bson.h"
#include "db/schema.h"
#include "db/time_encoding.h"

namespace korvane::db {

// The switch has no default label, so a compiler can warn when a new enumerator lacks a case. The
// return after it serves a value outside the enumeration, such as one cast from a number.
std::string_view source_type_name(SourceType type) {
  switch (type) {
    case SourceType::activitystreams:
      return "activitystreams";
    case SourceType::twitter:
      return "twitter";
    case SourceType::bluesky:
      return "bluesky";
  }
  return "unknown";
}

// Compares with each known code instead of casting, so an unknown number never becomes a
// SourceType. A new source type needs a line here and in both name functions.
std::optional<SourceType> source_type_from_code(std::uint64_t code) {
  if (code == source_type_code(SourceType::activitystreams)) return SourceType::activitystreams;
  if (code == source_type_code(SourceType::twitter)) return SourceType::twitter;
  if (code == source_type_code(SourceType::bluesky)) return SourceType::bluesky;
  return std::nullopt;
}

std::optional<SourceType> source_type_from_name(std::string_view name) {
  if (name == "activitystreams") return SourceType::activitystreams;
  if (name == "twitter") return SourceType::twitter;
  if (name == "bluesky") return SourceType::bluesky;
  return std::nullopt;
}

namespace {

// Lookups in both directions scan this table, so one entry serves both. An item type left out of
// it would be named "unknown", and its word would not parse.
constexpr std::pair<ItemType, std::string_view> kItemTypeNames[] = {
    {ItemType::post, "post"}, {ItemType::boost, "boost"}, {ItemType::like, "like"}, {ItemType::bookmark, "bookmark"}};
constexpr std::pair<ItemKind, std::string_view> kItemKindNames[] = {
    {ItemKind::posts, "posts"}, {ItemKind::likes, "likes"}, {ItemKind::bookmarks, "bookmarks"}, {ItemKind::all, "all"}};

}  // namespace

std::string_view item_type_name(ItemType type) {
  for (const auto& [t, name] : kItemTypeNames) {
    if (t == type) return name;
  }
  return "unknown";
}

std::optional<ItemType> item_type_from_name(std::string_view name) {
  for (const auto& [t, n] : kItemTypeNames) {
    if (n == name) return t;
  }
  return std::nullopt;
}

std::string_view item_kind_name(ItemKind kind) {
  for (const auto& [k, name] : kItemKindNames) {
    if (k == kind) return name;
  }
  // Unlike item_type_name, a value outside the table gets the name of the default kind, not
  // "unknown".
  return "posts";
}

std::optional<ItemKind> item_kind_from_name(std::string_view name) {
  for (const auto& [k, n] : kItemKindNames) {
    if (n == name) return k;
  }
  return std::nullopt;
}

std::string_view time_precision_name(TimePrecision precision) {
  switch (precision) {
    case TimePrecision::unknown: return "unknown";
    case TimePrecision::day: return "day";
    case TimePrecision::second: return "second";
    case TimePrecision::subsecond: return "subsecond";
  }
  return "unknown";
}

std::optional<TimePrecision> time_precision_from_code(std::uint64_t code) {
  // Relies on the codes running from 0 without gaps and on subsecond being the highest: 3 is
  // accepted, 4 gives nullopt. An enumerator added after subsecond must become the new bound.
  if (code > static_cast<std::uint64_t>(TimePrecision::subsecond)) return std::nullopt;
  return static_cast<TimePrecision>(code);
}

TimePrecision precision_of(Instant t) {
  using namespace std::chrono;
  // floor rounds towards the past, so times before 1970 work too: half a second before the epoch
  // floors to -1 s, differs, and counts as subsecond. The result is never day or unknown; those
  // must come from the extractor.
  return t == floor<seconds>(t) ? TimePrecision::second : TimePrecision::subsecond;
}

namespace {

// The host of an address ("https://host/path" gives "host"); empty when it has none.
std::string_view host_of(std::string_view address) {
  const auto scheme = address.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = address.substr(scheme + 3);
  // Without any of these characters find_first_of gives npos and substr keeps the whole rest. A
  // port stays part of the host.
  return rest.substr(0, rest.find_first_of("/?#"));
}

// The handle forms of one account: "https://host/users/name" and "https://host/@name" give
// "name@host" and "name"; "name@host" gives "name". Nothing for a plain name.
void append_handles(std::string_view account, std::string& out) {
  std::string_view name, host;
  if (auto scheme = account.find("://"); scheme != std::string_view::npos) {
    std::string_view rest = account.substr(scheme + 3);
    const auto slash = rest.find('/');
    // An address with nothing after its host names no account.
    if (slash == std::string_view::npos) return;
    host = rest.substr(0, slash);
    std::string_view path = rest.substr(slash + 1);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    // The last path segment: "users/name" gives "name". For "@name" rfind finds no slash, and npos
    // + 1 wraps to 0, so the whole path is taken. Trailing slashes had to go first, or this
    // segment would be empty.
    name = path.substr(path.rfind('/') + 1);
    while (!name.empty() && name.front() == '@') name.remove_prefix(1);
    if (name.empty() || host.empty()) return;
    out.append(" ").append(name).append("@").append(host);
  } else if (auto at = account.find('@', 1); at != std::string_view::npos) {
    // The search for "@" began at index 1, so a leading one is not taken for the separator:
    // "@name@host" splits at 5 and leaves "@name", stripped to "name" below. A lone "@name" has no
    // separator and adds nothing.
    name = account.substr(0, at);
    while (!name.empty() && name.front() == '@') name.remove_prefix(1);
    if (name.empty()) return;
  } else {
    return;
  }
  out.append(" ").append(name);
}

// Space-separated accounts, each followed by its handle forms.
std::string with_handles(std::string_view accounts) {
  // The handle forms collect after the whole original list: "a@x b@y" becomes "a@x b@y a b".
  // Appending to this copy leaves the text that `accounts` views untouched.
  std::string out(accounts);
  std::size_t pos = 0;
  while (pos < accounts.size()) {
    std::size_t end = accounts.find(' ', pos);
    if (end == std::string_view::npos) end = accounts.size();
    // Doubled, leading or trailing spaces give empty pieces, which are skipped.
    if (end > pos) append_handles(accounts.substr(pos, end - pos), out);
    pos = end + 1;
  }
  return out;
}

}  // namespace

Result<IndexedPost> IndexedPost::from_new_document(NewDocument doc) {
  // The order of the checks decides which message a post missing several fields gets.
  if (!doc.id) return Error("id field missing");
  if (!doc.source_type) return Error("source_type field missing");
  if (!doc.item_type) return Error("item_type field missing");
  if (!doc.url) return Error("url field missing");
  if (!doc.body) return Error("body field missing");
  if (!doc.privacy) return Error("privacy field missing");
  if (!doc.source) return Error("source field missing");
  if (!doc.time) return Error("time field missing");

  // Each optional dereferenced below was checked above. Only presence is tested, so an empty body
  // or url passes.
  IndexedPost p;
  p.id = std::move(*doc.id);
  p.url = std::move(*doc.url);
  p.alt_url = std::move(doc.alt_url);
  p.source_type = *doc.source_type;
  p.item_type = *doc.item_type;
  p.body = std::move(*doc.body);
  p.privacy = std::move(*doc.privacy);
  // From here an absent text and an empty one can no longer be told apart.
  p.flags = std::move(doc.flags).value_or("");
  p.author = std::move(doc.author).value_or("");
  p.tags = std::move(doc.tags).value_or("");
  p.mentions = std::move(doc.mentions).value_or("");
  p.sites = std::move(doc.sites).value_or("");
  p.summary = std::move(doc.summary).value_or("");
  p.attachments = std::move(doc.attachments).value_or("");
  p.attachment_types = std::move(doc.attachment_types).value_or("");
  p.attachment_count = doc.attachment_count.value_or(0);
  p.liked = std::move(doc.liked).value_or("");
  p.source = std::move(*doc.source);
  p.time = *doc.time;
  // A precision set by the extractor wins: a date-only midnight stays day, where precision_of
  // would say second. It reads p.time, so the time must be assigned first.
  p.time_precision = doc.time_precision.value_or(precision_of(p.time));
  p.reply = std::move(doc.reply);
  return p;
}

// The copy is a temporary, so the call picks the overload below, which empties the copy and leaves
// this post intact.
scrivel::Document IndexedPost::to_scrivel_doc() const& { return IndexedPost(*this).to_scrivel_doc(); }

scrivel::Document IndexedPost::to_scrivel_doc() && {
  using namespace std::chrono;
  scrivel::Document d;
  // Word forms in the post's language, made before the texts move into the document.
  const std::string language = post_language(source);
  std::string summary_stems = stem_terms(summary, language);
  std::string body_stems = stem_terms(body, language);
  std::string attachment_stems = stem_terms(attachments, language);
  d.add_text(field::id, std::move(id));
  d.add_text(field::url, std::move(url));
  d.add_text(field::author, with_handles(author));
  d.add_text(field::summary, std::move(summary));
  d.add_text(field::body, std::move(body));
  if (time_precision != TimePrecision::unknown) {
    // The index keeps whole seconds by the field's precision; hand it whole microseconds.
    auto micros = floor<microseconds>(time);
    // Flooring keeps the order of times before 1970 as well: -1500 ns becomes -2 µs and is passed
    // as -2000 ns. timef_of and timeu_of get the unrounded time.
    d.add_date(field::time, scrivel::DateTime::from_unix_nanos(
                                duration_cast<nanoseconds>(micros.time_since_epoch()).count()));
    d.add_f64(field::timef, timef_of(time));
    d.add_u64(field::timeu, timeu_of(time));
  }
  d.add_u64(field::attachment_count, attachment_count);
  d.add_text(field::attachment_types, std::move(attachment_types));
  d.add_text(field::attachments, std::move(attachments));
  d.add_u64(field::item_type, static_cast<std::uint64_t>(item_type));
  d.add_u64(field::source_type, source_type_code(source_type));
  d.add_text(field::privacy, std::move(privacy));
  d.add_text(field::flags, std::move(flags));
  // Works this late because `source` is only read here, never moved from.
  d.add_text(field::source, to_source_json());
  d.add_text(field::tag, std::move(tags));
  d.add_text(field::mention, with_handles(mentions));
  // reply_to holds replies only, so every term of it names a parent.
  if (!reply.parent.empty()) d.add_text(field::reply_to, std::move(reply.parent));
  d.add_text(field::site, std::move(sites));
  // `host` is a view into `liked`, so the text grows in a copy; appending to `liked` itself could
  // reallocate it under the view.
  std::string liked_text = liked;
  if (auto host = host_of(liked); !host.empty()) liked_text.append(" ").append(host);
  d.add_text(field::liked, std::move(liked_text));
  d.add_text(field::lang, language);
  d.add_text(field::summary_stem, std::move(summary_stems));
  d.add_text(field::body_stem, std::move(body_stems));
  d.add_text(field::attachments_stem, std::move(attachment_stems));
  // Written even when the time is unknown, so the document still records why it has no time
  // fields.
  d.add_u64(field::time_precision, static_cast<std::uint64_t>(time_precision));
  return d;
}

std::string IndexedPost::to_source_json() const { return bson_to_json_text(source); }

}  // namespace korvane::db
