// ActivityStreams extraction: one outbox activity (Create or Announce) to one extracted post.
#include "indexers/activitystreams.h"

#include "indexers/indexer.h"

#include <date/date.h>
#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <limits>
#include <set>
#include <vector>

#include "common/json_bson.h"

namespace korvane::indexers::activitystreams {

namespace {

// The place of this entry matters: in `to` it makes a post public, in `cc` only unlisted.
// privacy_of compares it with whole entries.
constexpr std::string_view kPublic = "https://www.w3.org/ns/activitystreams#Public";
constexpr std::string_view kFollowersSuffix = "/followers";
constexpr std::string_view kActivitySuffix = "/activity";

// The length test has to come first: the subtraction is unsigned and would wrap round for a text
// shorter than the suffix.
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, since an empty text is found at every position.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

// One pass over the input, so the ampersands it writes are not escaped a second time: `a&"b`
// becomes `a&amp;&quot;b`. The single quote stays as it is, so an attribute holding the result has
// to use double quotes, as extract_boost does.
std::string html_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// The string elements of an array; anything else (a lone string included) gives none.
std::vector<std::string_view> string_entries(BsonView v) {
  std::vector<std::string_view> out;
  if (!v.is_array()) return out;
  for (const auto& e : v) {
    if (e.value.is_string()) out.push_back(e.value.string());
  }
  return out;
}

// The order of the tests decides: a post with the public address in both `to` and `cc` is public,
// and directMessage is looked at only when neither list has that address. Without a directMessage
// flag, empty lists give "private", a followers collection in either list gives "followers", and
// named recipients alone give "dm".
std::string privacy_of(BsonView doc) {
  auto to = string_entries(doc["to"]);
  auto cc = string_entries(doc["cc"]);
  if (std::find(to.begin(), to.end(), kPublic) != to.end()) return "public";
  if (std::find(cc.begin(), cc.end(), kPublic) != cc.end()) return "unlisted";
  BsonView dm = doc["directMessage"];
  // A flag that is present but false settles the matter as "followers", even when no followers
  // collection is listed.
  if (dm.is_bool()) return dm.boolean() ? "dm" : "followers";
  if (to.empty() && cc.empty()) return "private";
  auto followers = [](std::string_view e) { return ends_with(e, kFollowersSuffix); };
  if (std::any_of(to.begin(), to.end(), followers) || std::any_of(cc.begin(), cc.end(), followers)) {
    return "followers";
  }
  return "dm";
}

// The set has already sorted the words and dropped duplicates. It holds views, so the texts they
// point into must still be alive here.
std::string join_set(const std::set<std::string_view>& words) {
  std::string out;
  for (auto w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// "user@host" from a post URL in one of the two Mastodon URL shapes.
std::optional<std::string> author_from_url(std::string_view url) {
  static const RE2 kUsers("://([^/]+)/users/([^/]+)/statuses/");
  static const RE2 kAt("://([^/]+)/@([^/]+)/statuses/");
  std::string host, user;
  if (RE2::PartialMatch(url, kUsers, &host, &user) || RE2::PartialMatch(url, kAt, &host, &user)) {
    return user + "@" + host;
  }
  return std::nullopt;
}

// Parses exactly `n` digits at `pos`.
bool digits(std::string_view s, std::size_t& pos, int n, int& out) {
  out = 0;
  for (int i = 0; i < n; ++i, ++pos) {
    if (pos >= s.size() || s[pos] < '0' || s[pos] > '9') return false;
    out = out * 10 + (s[pos] - '0');
  }
  return true;
}

// The value of attribute `name` in the attributes of one tag, or "".
std::string attribute(std::string_view attributes, const RE2& pattern) {
  std::string value;
  if (!RE2::PartialMatch(attributes, pattern, &value)) return {};
  return value;
}

// Hosts of the pages a post's HTML links to. Mentions and hashtags are links too, to accounts
// and tag pages: they are told apart by the server's classes ("mention", "hashtag"), by
// rel="tag", or by being the address of one of the post's own tags.
std::set<std::string> linked_sites(std::string_view html, const std::set<std::string_view>& tag_links) {
  static const RE2 kAnchor("(?i)<a(\\s[^>]*)>");
  static const RE2 kHref("(?i)\\shref\\s*=\\s*[\"']([^\"']*)[\"']");
  static const RE2 kClass("(?i)\\sclass\\s*=\\s*[\"']([^\"']*)[\"']");
  static const RE2 kRel("(?i)\\srel\\s*=\\s*[\"']([^\"']*)[\"']");
  std::set<std::string> sites;
  re2::StringPiece rest(html.data(), html.size());
  std::string attributes;
  // Each match moves `rest` past the tag it found, so the loop ends once no further opening anchor
  // is left.
  while (RE2::FindAndConsume(&rest, kAnchor, &attributes)) {
    const std::string href = attribute(attributes, kHref);
    // The address is compared letter for letter with the hrefs of the post's tags; an anchor
    // without an address has no site to give.
    if (href.empty() || tag_links.count(href) > 0) continue;
    const std::string classes = attribute(attributes, kClass);
    if (classes.find("mention") != std::string::npos || classes.find("hashtag") != std::string::npos) continue;
    const std::string rel = attribute(attributes, kRel);
    if (rel.find("tag") != std::string::npos) continue;
    if (auto host = link_host(href)) sites.insert(std::move(*host));
  }
  return sites;
}

}  // namespace

// One cursor, `pos`, moves through the text from left to right, and KOR_TRY leaves at the first
// part that does not fit. Syntax is checked on the way; ranges of the date and clock values wait
// until the whole text has been read, so "2023-13-01T00:00:00Z" is reported as out of range and
// not as a bad character.
Result<db::Instant> parse_rfc3339(std::string_view s, bool relaxed) {
  // Messages follow the usual date-time parser wording.
  const Error premature("premature end of input");
  const Error invalid("input contains invalid characters");
  const Error range("input is out of range");
  std::size_t pos = 0;
  auto expect = [&](char c) -> Result<void> {
    if (pos >= s.size()) return premature;
    if (s[pos] != c) return invalid;
    ++pos;
    return ok();
  };
  // When digits fails it has already moved `pos`, so the error is chosen by scanning again from
  // the saved start: "2023-1" ends too early, while "2023-1x" has a bad character.
  auto number = [&](int n, int& out) -> Result<void> {
    std::size_t start = pos;
    if (digits(s, pos, n, out)) return ok();
    // Out of text before a non-digit: premature; else a bad character.
    for (std::size_t i = start; i < s.size(); ++i) {
      if (s[i] < '0' || s[i] > '9') return invalid;
    }
    return premature;
  };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  KOR_TRY(number(4, year));
  KOR_TRY(expect('-'));
  KOR_TRY(number(2, month));
  KOR_TRY(expect('-'));
  KOR_TRY(number(2, day));
  if (pos >= s.size()) return premature;
  if (s[pos] == 'T' || s[pos] == 't' || (relaxed && s[pos] == ' ')) {
    ++pos;
  } else {
    return invalid;
  }
  KOR_TRY(number(2, hour));
  KOR_TRY(expect(':'));
  KOR_TRY(number(2, minute));
  KOR_TRY(expect(':'));
  KOR_TRY(number(2, second));
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are read but dropped, which cuts the fraction to nanoseconds without
      // rounding and keeps the number from overflowing.
      if (n < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0) return pos >= s.size() ? premature : invalid;
    // Scales a short fraction up to nanoseconds: ".25" gives 25 with n = 2, and seven more factors
    // of ten make 250000000.
    for (int i = n; i < 9; ++i) nanos *= 10;
  }
  if (relaxed && pos < s.size() && s[pos] == ' ') ++pos;
  // The offset is required, so a text that stops after the seconds is an error and is not taken as
  // UTC.
  if (pos >= s.size()) return premature;
  int offset_minutes = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    int oh = 0, om = 0;
    KOR_TRY(number(2, oh));
    // Without a colon the minutes follow directly, as in "+0200". An offset of hours alone, "+02",
    // reaches the branch below and fails for want of the colon.
    if (relaxed && pos < s.size() && s[pos] != ':') {
      KOR_TRY(number(2, om));
    } else {
      KOR_TRY(expect(':'));
      KOR_TRY(number(2, om));
    }
    if (oh > 23 || om > 59) return range;
    offset_minutes = sign * (oh * 60 + om);
  } else {
    return invalid;
  }
  if (pos != s.size()) return Error("trailing input");

  date::year_month_day ymd{date::year{year}, date::month{static_cast<unsigned>(month)},
                           date::day{static_cast<unsigned>(day)}};
  // Second 60 is a leap second; it reads as the first second of the next minute.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return range;
  using namespace std::chrono;
  // The offset is subtracted because local time runs ahead of UTC by that amount: 12:00:00+02:00
  // has offset_minutes = 120 and becomes 10:00:00 UTC. A day change in either direction follows
  // from the arithmetic.
  std::int64_t secs = date::sys_days(ymd).time_since_epoch().count() * 86400LL + hour * 3600LL +
                      minute * 60LL + second - offset_minutes * 60LL;
  // Instants are nanoseconds in 64 bits: about 1677 to 2262.
  constexpr std::int64_t kMaxSecs = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  // The limit is one second inside what 64 bits can hold, which leaves room for adding `nanos`
  // below. The test must precede the multiplication, as signed overflow is undefined.
  if (secs > kMaxSecs || secs < -kMaxSecs) return range;
  return db::Instant(nanoseconds(secs * 1'000'000'000 + nanos));
}

std::string extract_id(std::string_view iri) {
  if (ends_with(iri, kActivitySuffix)) {
    std::string_view rest = iri.substr(0, iri.size() - kActivitySuffix.size());
    auto slash = rest.rfind('/');
    return std::string(slash == std::string_view::npos ? rest : rest.substr(slash + 1));
  }
  auto slash = iri.rfind('/');
  return std::string(slash == std::string_view::npos ? iri : iri.substr(slash + 1));
}

// Uses the strict form of parse_rfc3339, without the `relaxed` spellings.
Result<db::Instant> extract_time(BsonView doc) {
  BsonView published = doc["published"];
  if (!published.is_string()) return Error("the post has no date: its \"published\" field is missing or not text");
  return parse_rfc3339(published.string());
}

// Privacy and url are set before the time is read, so on failure `post` is left partly filled;
// both callers then return the error and drop it.
Result<void> common_extraction(BsonView doc, std::string_view url, db::NewDocument& post) {
  post.privacy = privacy_of(doc);
  post.url = std::string(url);
  auto time = extract_time(doc);
  if (!time.ok()) return std::move(time).error();
  post.time = *time;
  return ok();
}

// Reads the post's properties from `object`, but stores the whole `activity` as the source, so
// as_indexer can later run on the stored document again. Text url and content, a readable date and
// some author are required; the other properties may be missing.
Result<db::NewDocument> extract_post(BsonView object, BsonView activity) {
  BsonView url_value = object["url"];
  if (!url_value.is_string()) return Error("missing post url");
  std::string_view url = url_value.string();

  db::NewDocument post;
  post.id = extract_id(url);
  post.source = BsonValue::from_view(activity);
  post.item_type = db::ItemType::post;
  post.source_type = db::SourceType::activitystreams;
  KOR_TRY(common_extraction(object, url, post));

  BsonView content = object["content"];
  if (!content.is_string()) return Error("missing post content");
  post.body = std::string(content.string());

  BsonView attributed = object["attributedTo"];
  if (attributed.is_string()) {
    // attributedTo wins when it is text and is kept as written, so the author may be an address
    // here, while the fallback gives "user@host".
    post.author = std::string(attributed.string());
  } else if (auto author = author_from_url(url)) {
    post.author = std::move(*author);
  } else {
    return Error("missing attributedTo & no archive author");
  }

  BsonView summary = object["summary"];
  if (summary.is_string()) post.set_summary(summary.string());

  // Replies name their parent by its object id, which is an address on its server too.
  BsonView object_id = object["id"];
  // The parent named by a reply is compared in the same form, so the object id is preferred over
  // the web address, which can differ from it. The url stands in only when the id is missing or
  // empty.
  post.reply.key = object_id.is_string() && !object_id.string().empty() ? object_id.string() : url;
  BsonView in_reply_to = object["inReplyTo"];
  if (in_reply_to.is_string() && !in_reply_to.string().empty()) {
    post.reply.parent = in_reply_to.string();
    post.reply.parent_url = in_reply_to.string();
  }

  std::set<std::string> tags, mentions;
  std::set<std::string_view> tag_links;  // hrefs of the hashtags and mentions
  BsonView tag_list = object["tag"];
  for (const auto& e : tag_list.is_array() ? tag_list : BsonView()) {
    BsonView type = e.value["type"];
    BsonView name = e.value["name"];
    // Done before the entry's type and name are checked, so the address of a nameless tag is still
    // kept out of the sites.
    if (e.value["href"].is_string()) tag_links.insert(e.value["href"].string());
    if (!type.is_string() || !name.is_string()) continue;
    std::string_view n = name.string();
    while (!n.empty() && (n.front() == '#' || n.front() == '@')) n.remove_prefix(1);
    // The words are joined with spaces later, so a name that contains one would read as two.
    if (n.empty() || n.find(' ') != std::string_view::npos) continue;
    if (type.string() == "Hashtag") {
      tags.emplace(n);
    } else if (type.string() == "Mention") {
      std::string mention(n);
      // A local account is named without its host; the link has it.
      BsonView href = e.value["href"];
      if (mention.find('@') == std::string::npos && href.is_string()) {
        static const RE2 kHost("^[a-z]+://([^/]+)/");
        std::string host;
        if (RE2::PartialMatch(href.string(), kHost, &host)) mention += "@" + host;
      }
      mentions.insert(std::move(mention));
    }
  }
  post.tags = join_words(tags);
  post.mentions = join_words(mentions);
  // Has to come after the tag loop, which collects the addresses that linked_sites leaves out.
  post.sites = join_words(linked_sites(content.string(), tag_links));

  std::vector<std::string_view> flags;
  BsonView sensitive = object["sensitive"];
  if (sensitive.is_bool() && sensitive.boolean()) flags.push_back("sensitive");
  if (object["inReplyTo"].is_string()) flags.push_back("reply");
  // A poll is recognised by the key alone, whatever its value.
  if (object.has("oneOf") || object.has("anyOf")) flags.push_back("poll");

  BsonView attachment = object["attachment"];
  if (attachment.is_array()) {
    std::uint64_t count = 0;
    std::string descriptions;
    std::set<std::string_view> types;
    bool first = true;
    // Each element counts as an attachment, whether or not it has a description or a media type.
    for (const auto& e : attachment) {
      ++count;
      BsonView name = e.value["name"];
      if (name.is_string()) {
        // Each description is " name", and they are joined with spaces: " A  B".
        if (!first) descriptions += ' ';
        first = false;
        descriptions += ' ';
        descriptions += name.string();
      }
      BsonView media_type = e.value["mediaType"];
      if (media_type.is_string()) types.insert(media_type.string());
    }
    post.attachment_count = count;
    post.set_attachments(descriptions);
    post.set_attachment_types(join_set(types));
    // The flag depends on a media type being given: attachments without one are counted but do not
    // make the post "media".
    if (!types.empty()) flags.push_back("media");
  }
  flags.push_back("post");
  // Sorting makes the text independent of the order of the checks above: a sensitive post with a
  // picture gets "media post sensitive".
  std::sort(flags.begin(), flags.end());
  std::string joined;
  for (auto f : flags) {
    if (!joined.empty()) joined += ' ';
    joined += f;
  }
  post.flags = std::move(joined);
  return post;
}

// The boosted post is named either by a plain address or by an embedded object with a url. The id,
// url, time and privacy come from the Announce itself; the boosted address appears only in the
// body.
Result<db::NewDocument> extract_boost(BsonView activity) {
  BsonView object = activity["object"];
  std::string boosted;
  if (object.is_string()) {
    boosted = object.string();
  } else if (object.is_document()) {
    BsonView url = object["url"];
    if (!url.is_string()) return Error("missing boosted post url");
    boosted = url.string();
  } else {
    return Error(fmt::format("missing boost url in {}", bson_display(activity)));
  }
  std::string u = replace_all(replace_all(std::move(boosted), "/users/", "/@"), "/statuses/", "/");

  BsonView id = activity["id"];
  if (!id.is_string()) return Error("missing boost url");

  db::NewDocument post;
  post.id = extract_id(id.string());
  post.source = BsonValue::from_view(activity);
  post.item_type = db::ItemType::boost;
  post.source_type = db::SourceType::activitystreams;
  post.flags = "boost";
  // The URL is escaped for HTML: a quote or angle bracket in it must not end the attribute
  // or open markup when the body is shown. Ordinary post URLs contain none of these.
  std::string shown = html_escape(u);
  post.body = "RT <a href=\"" + shown + "\">" + shown + "</a>";
  KOR_TRY(common_extraction(activity, id.string(), post));
  return post;
}

// For a Create the object must be embedded, since the text of the post is read from it; a bare
// address is enough only for an Announce.
Result<db::NewDocument> extract_entry(BsonView activity) {
  BsonView type = activity["type"];
  if (!type.is_string()) return Error("missing type");
  std::string_view t = type.string();
  if (t == "Announce") return extract_boost(activity);
  if (t == "Create") {
    BsonView object = activity["object"];
    if (!object.is_document()) return Error("post .object is not an object");
    return extract_post(object, activity);
  }
  return Error("unknown type " + std::string(t));
}

std::optional<db::Instant> snowflake_time(std::string_view address) {
  // Without a slash, rfind gives npos, and adding 1 wraps to 0, so the whole text is taken as the
  // last segment.
  std::string_view last = address.substr(address.rfind('/') + 1);
  // 2016 in milliseconds, shifted, has 17 digits: shorter ids are no snowflakes.
  if (last.size() < 15 || last.size() > 20 ||
      !std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t id = 0;
  for (char c : last) {
    // Twenty digits can exceed 64 bits. The bound is the largest value that can still be
    // multiplied by ten and take a 9.
    if (id > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return std::nullopt;
    id = id * 10 + static_cast<std::uint64_t>(c - '0');
  }
  using namespace std::chrono;
  constexpr std::int64_t kFrom = 1451606400000;  // 2016-01-01
  constexpr std::int64_t kTo = 7258118400000;    // 2200-01-01
  // Drops the low 16 bits, which are not part of the time: 110000000000000000 gives 1678466796875
  // milliseconds, which is 2023-03-10T16:46:36.875Z.
  const auto millis = static_cast<std::int64_t>(id >> 16);
  if (millis < kFrom || millis >= kTo) return std::nullopt;
  return db::Instant(milliseconds(millis));
}

// Any type other than bookmark is written as "Like", so callers should pass only these two.
BsonValue saved_record(db::ItemType type, std::string_view address) {
  const std::string object(address);
  bson_t* doc = bson_new();
  BSON_APPEND_UTF8(doc, "type", type == db::ItemType::bookmark ? "Bookmark" : "Like");
  bson_append_utf8(doc, "object", -1, object.data(), static_cast<int>(object.size()));
  if (const auto time = snowflake_time(address)) {
    // Rounding down to milliseconds makes the format print three decimals, which is all a
    // snowflake holds.
    const std::string published = date::format("%FT%TZ", std::chrono::floor<std::chrono::milliseconds>(*time));
    BSON_APPEND_UTF8(doc, "published", published.c_str());
  }
  BsonValue value = BsonValue::from_document(doc);
  bson_destroy(doc);
  return value;
}

Result<db::NewDocument> extract_saved(BsonView record) {
  BsonView type = record["type"];
  BsonView object = record["object"];
  if (!type.is_string() || !object.is_string() || object.string().empty()) return Error("like without address");
  // Anything but "Bookmark" is read as a like; as_indexer lets only the two types through.
  const bool bookmark = type.string() == "Bookmark";
  const std::string address(object.string());
  db::NewDocument post;
  post.source_type = db::SourceType::activitystreams;
  post.item_type = bookmark ? db::ItemType::bookmark : db::ItemType::like;
  post.source = BsonValue::from_view(record);
  post.id = extract_id(address);
  // The suffix keeps a like and a bookmark of the same post apart, and both apart from the post
  // itself.
  post.url = address + (bookmark ? "#bookmark" : "#like");
  post.liked = address;
  if (auto author = author_from_url(address)) post.author = std::move(*author);
  // Only the address is known: no text, and no visibility.
  post.body = "";
  post.privacy = "";
  // The archive lists addresses alone: only a snowflake in the address tells when the post
  // was written. Records of older imports hold the archive's newest time as "published" for
  // the others, which says nothing of the post, so it is not read.
  if (auto time = snowflake_time(address)) {
    post.time = *time;
    post.time_precision = db::TimePrecision::subsecond;
  } else {
    // A placeholder, the epoch; the precision set with it tells readers not to take it for a date.
    post.time = db::Instant{};
    post.time_precision = db::TimePrecision::unknown;
  }
  return post;
}

Result<db::NewDocument> as_indexer(BsonView source) {
  if (!source.is_document()) {
    return Error(fmt::format("unexpected AS source format: {}", bson_display(source)));
  }
  // Outbox activities are Create and Announce; these two types are korvane's own records.
  BsonView type = source["type"];
  // Must be tested before extract_entry, which would reject both types as unknown. A document
  // without a type falls through and gets its "missing type" error there.
  if (type.is_string() && (type.string() == "Like" || type.string() == "Bookmark")) return extract_saved(source);
  return extract_entry(source);
}

}  // namespace korvane::indexers::activitystreams
