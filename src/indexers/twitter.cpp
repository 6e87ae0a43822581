// Twitter extraction: one tweet (a JSON tweet as BSON, or a tweets.csv row) to one post.
#include "indexers/twitter.h"

#include <date/date.h>
#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <set>
#include <sstream>
#include <vector>

#include "common/json_bson.h"
#include "common/log.h"
#include "indexers/activitystreams.h"
#include "indexers/csv.h"
#include "indexers/indexer.h"

namespace korvane::indexers::twitter {

namespace {

constexpr const char* kTarget = "korvane::indexers::twitter";
constexpr std::string_view kDefaultBase = "https://twitter.com";
constexpr std::string_view kRetweetMarker = "RT @";

bool is_retweet_text(std::string_view text) {
  return text.size() > kRetweetMarker.size() && text.substr(0, kRetweetMarker.size()) == kRetweetMarker;
}

// Parses `text` with a strftime-style `format`, requiring the whole text to match.
Result<db::Instant> parse_with(std::string_view text, const char* format) {
  std::istringstream in{std::string(text)};
  in.imbue(std::locale::classic());
  date::sys_seconds t;
  in >> date::parse(format, t);
  if (in.fail()) return Error("input contains invalid characters");
  if (in.peek() != std::char_traits<char>::eof()) return Error("trailing input");
  return db::Instant(t);
}

Result<db::Instant> parse_created_at(std::string_view text) {
  if (auto t = parse_with(text, "%a %b %d %H:%M:%S %z %Y"); t.ok()) return t;
  auto t = parse_with(text, "%Y-%m-%d %H:%M:%S %z");
  if (t.ok()) return t;
  return Error(fmt::format("failed to parse time {}", text)).caused_by(t.error().message());
}

Result<std::optional<std::uint64_t>> optional_u64(std::string_view field, const char* column) {
  if (field.empty()) return std::optional<std::uint64_t>();
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
  if (ec != std::errc() || ptr != field.data() + field.size()) {
    return Error(fmt::format("field `{}`: invalid digit found in string {}", column, field));
  }
  return std::optional<std::uint64_t>(v);
}

// A parent id read as a JSON number: exact only below 2^53, where every integer is a double.
// Larger ids (most tweets after 2010) lost digits on the way: still a reply, but to no known post.
std::optional<std::uint64_t> exact_id(BsonView number) {
  if (number.is_int64()) return number.int64() >= 0 ? std::optional<std::uint64_t>(number.int64()) : std::nullopt;
  if (!number.is_double()) return std::nullopt;
  const double d = number.float64();
  constexpr double kExactLimit = 9007199254740992.0;  // 2^53
  if (!(d >= 1 && d <= kExactLimit) || d != static_cast<double>(static_cast<std::uint64_t>(d))) return std::nullopt;
  return static_cast<std::uint64_t>(d);
}

bool is_reply(BsonView tweet) {
  BsonView number = tweet["in_reply_to_status_id"];
  return number.is_int64() || number.is_double() || tweet["in_reply_to_status_id_str"].is_string();
}

// The parent's address on the web: by its author's name when the tweet gives it.
std::string status_url(std::string_view screen_name, std::string_view id) {
  return fmt::format("{}/{}/status/{}", web_base(), screen_name.empty() ? "i" : screen_name, id);
}

// A tweet's key is its id; a reply names its parent's id, as text or (older layouts) a number.
db::ReplyLink reply_link(BsonView tweet, const std::string& id) {
  db::ReplyLink link;
  link.key = id;
  if (!is_reply(tweet)) return link;
  BsonView parent_str = tweet["in_reply_to_status_id_str"];
  BsonView parent_num = tweet["in_reply_to_status_id"];
  if (parent_str.is_string()) {
    link.parent = parent_str.string();
  } else if (auto number = exact_id(parent_num)) {
    link.parent = std::to_string(*number);
  }
  if (link.parent.empty()) return link;
  BsonView screen = tweet["in_reply_to_screen_name"];
  link.parent_url = status_url(screen.is_string() ? screen.string() : "", link.parent);
  return link;
}

// Snowflake ids keep milliseconds since this instant above 22 bits of worker and sequence.
constexpr std::int64_t kSnowflakeEpochMillis = 1288834974657;  // 2010-11-04T01:42:54.657Z
// Ids made before snowflakes were counted up from 1 and never came near this (about 3e10 at
// the end); snowflakes lie above it.
constexpr std::uint64_t kSnowflakeFloor = std::uint64_t{1} << 42;

std::optional<std::uint64_t> tweet_number(std::string_view id) {
  std::uint64_t number = 0;
  auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), number);
  if (ec != std::errc() || end != id.data() + id.size()) return std::nullopt;
  return number;
}

}  // namespace

std::optional<db::TimePrecision> tweet_time_precision(std::string_view id, db::Instant time) {
  const auto number = tweet_number(id);
  if (!number || *number >= kSnowflakeFloor) return std::nullopt;
  if (time != std::chrono::floor<std::chrono::days>(time)) return std::nullopt;
  return db::TimePrecision::day;
}

const std::string& web_base() {
  // Read once: the URL of a stored post is its key, so the base must not move mid-process.
  // Never destroyed: threads that are not joined may still use it while the process exits.
  static const std::string* kBase = new std::string([] {
    const char* env = std::getenv("KOR_TWITTER_BASE");
    std::string base = env != nullptr ? env : "";
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base.empty() ? std::string(kDefaultBase) : base;
  }());
  return *kBase;
}

Result<CsvTweet> CsvTweet::from_fields(std::span<const std::string> f) {
  if (f.size() < 9) {
    return Error(fmt::format("found record with {} fields, but the record has 9 fields", f.size()));
  }
  CsvTweet t;
  t.tweet_id = f[0];
  auto reply = optional_u64(f[1], "in_reply_to_status_id");
  if (!reply.ok()) return std::move(reply).error();
  t.in_reply_to_status_id = *reply;
  auto reply_user = optional_u64(f[2], "in_reply_to_user_id");
  if (!reply_user.ok()) return std::move(reply_user).error();
  t.in_reply_to_user_id = *reply_user;
  auto rt = optional_u64(f[3], "retweeted_status_id");
  if (!rt.ok()) return std::move(rt).error();
  t.retweeted_status_id = *rt;
  auto rt_user = optional_u64(f[4], "retweeted_status_user_id");
  if (!rt_user.ok()) return std::move(rt_user).error();
  t.retweeted_status_user_id = *rt_user;
  auto ts = activitystreams::parse_rfc3339(f[5], /*relaxed=*/true);
  if (!ts.ok()) return Error(fmt::format("field `timestamp`: {}", ts.error().message()));
  t.timestamp = *ts;
  t.source = f[6];
  t.text = f[7];
  if (!f[8].empty()) t.expanded_urls = f[8];
  return t;
}

db::NewDocument read_csv_post(const CsvTweet& record, std::string_view source_text) {
  db::NewDocument post;
  post.source_type = db::SourceType::twitter;
  post.id = record.tweet_id;
  post.url = web_base() + "/@" + std::string(kDefaultScreenName) + "/statuses/" + record.tweet_id;
  post.body = record.text;
  post.set_attachments(record.expanded_urls.value_or(""));
  post.time = record.timestamp;
  post.time_precision = tweet_time_precision(record.tweet_id, record.timestamp);
  post.privacy = "public";
  post.source = BsonValue::from_string(source_text);
  // Without an item type the post could not be validated; rows carry no retweet record, so
  // the retweet id or the "RT @" marker decides.
  post.item_type = record.retweeted_status_id || is_retweet_text(record.text) ? db::ItemType::boost
                                                                              : db::ItemType::post;
  if (post.item_type == db::ItemType::boost) post.flags = "boost";
  post.reply.key = record.tweet_id;
  if (record.in_reply_to_status_id) {
    post.reply.parent = std::to_string(*record.in_reply_to_status_id);
    post.reply.parent_url = status_url("", post.reply.parent);
  }
  std::set<std::string> tags, mentions;
  scan_tags_and_mentions(record.text, tags, mentions);
  post.tags = join_words(tags);
  post.mentions = join_words(mentions);
  // The row's expanded addresses are separated by commas.
  std::set<std::string> sites;
  const std::string all_urls = record.expanded_urls.value_or("");
  std::string_view urls = all_urls;
  while (!urls.empty()) {
    const auto comma = urls.find(',');
    if (auto host = link_host(urls.substr(0, comma))) sites.insert(std::move(*host));
    urls = comma == std::string_view::npos ? std::string_view() : urls.substr(comma + 1);
  }
  post.sites = join_words(sites);
  return post;
}

Result<db::NewDocument> read_json_post(BsonView tweet) {
  db::NewDocument post;
  BsonView id = tweet["id"];
  BsonView id_str = tweet["id_str"];
  std::string tweet_id;
  if (id.is_string()) {
    tweet_id = id.string();
  } else if (id_str.is_string()) {
    tweet_id = id_str.string();
  } else if (id.is_int64()) {
    tweet_id = std::to_string(id.int64());
  } else {
    return Error("the tweet has no id: neither \"id\" nor \"id_str\" holds one");
  }

  BsonView screen = tweet["user"]["screen_name"];
  std::string screen_name(screen.is_string() ? screen.string() : kDefaultScreenName);

  post.source_type = db::SourceType::twitter;
  post.source = BsonValue::from_view(tweet);
  post.author = screen_name;
  post.url = web_base() + "/@" + screen_name + "/statuses/" + tweet_id;
  // Posts may be stored under the default-name form too (CSV rows, newer archives).
  if (screen_name != kDefaultScreenName) {
    post.alt_url = web_base() + "/@" + std::string(kDefaultScreenName) + "/statuses/" + tweet_id;
  }
  post.id = std::move(tweet_id);

  BsonView full_text = tweet["full_text"];
  BsonView plain_text = tweet["text"];
  std::string text(full_text.is_string() ? full_text.string()
                                         : plain_text.is_string() ? plain_text.string() : "");

  BsonView retweeted = tweet["retweeted_status"];
  if (retweeted.is_document()) {
    post.item_type = db::ItemType::boost;
    BsonView rt_text = retweeted["text"];
    post.body = std::string(rt_text.is_string() ? rt_text.string() : "");
    post.set_summary(text);
  } else {
    post.item_type = is_retweet_text(text) ? db::ItemType::boost : db::ItemType::post;
    post.body = std::move(text);
  }

  BsonView created_at = tweet["created_at"];
  if (!created_at.is_string()) return Error("the tweet has no date: its \"created_at\" field is missing or not text");
  auto time = parse_created_at(created_at.string());
  if (!time.ok()) return std::move(time).error();
  post.time = *time;
  post.time_precision = tweet_time_precision(*post.id, *time);
  post.privacy = "public";

  BsonView media = tweet["extended_entities"]["media"];
  if (!media.is_array()) media = tweet["entities"]["media"];
  std::set<std::string_view> types;
  if (media.is_array()) {
    std::uint64_t count = 0;
    for (const auto& e : media) {
      ++count;
      BsonView type = e.value["type"];
      std::string_view t = type.is_string() ? type.string() : "";
      if (t == "photo" || t.empty()) {
        types.insert("image");
      } else if (t == "video" || t == "animated_gif") {
        types.insert("video");
      } else {
        // Still counted as an attachment; only its type is unknown.
        KOR_DEBUG(kTarget, "in {}", bson_display(e.value));
        KOR_WARN(kTarget, "unknown media type {}", bson_display(type));
      }
    }
    post.attachment_count = count;
  }
  std::string joined;
  for (auto t : types) {
    if (!joined.empty()) joined += ' ';
    joined += t;
  }
  post.set_attachment_types(joined);

  // Words in byte order: "boost", "media", "reply".
  std::set<std::string> flags;
  if (post.item_type == db::ItemType::boost) flags.insert("boost");
  if (!types.empty()) flags.insert("media");
  if (is_reply(tweet)) flags.insert("reply");
  post.flags = join_words(flags);
  post.reply = reply_link(tweet, *post.id);

  std::set<std::string> tags, mentions;
  for (const auto& e : tweet["entities"]["hashtags"]) {
    BsonView text_value = e.value["text"];
    if (text_value.is_string() && !text_value.string().empty()) tags.emplace(text_value.string());
  }
  for (const auto& e : tweet["entities"]["user_mentions"]) {
    BsonView name = e.value["screen_name"];
    if (name.is_string() && !name.string().empty()) mentions.emplace(name.string());
  }
  post.tags = join_words(tags);
  post.mentions = join_words(mentions);
  std::set<std::string> sites;
  for (const auto& e : tweet["entities"]["urls"]) {
    BsonView expanded = e.value["expanded_url"];
    if (!expanded.is_string()) continue;
    if (auto host = link_host(expanded.string())) sites.insert(std::move(*host));
  }
  post.sites = join_words(sites);
  return post;
}

std::optional<db::Instant> snowflake_time(std::uint64_t id) {
  if (id < kSnowflakeFloor) return std::nullopt;
  return db::Instant(std::chrono::milliseconds(kSnowflakeEpochMillis + static_cast<std::int64_t>(id >> 22)));
}

Result<db::NewDocument> read_like(BsonView element) {
  BsonView like = element["like"];
  if (!like.is_document()) return Error("like record without like");
  BsonView id_value = like["tweetId"];
  if (!id_value.is_string() || id_value.string().empty()) return Error("like without tweetId");
  const std::string tweet_id(id_value.string());
  const auto number = tweet_number(tweet_id);
  if (!number) return Error(fmt::format("like tweetId is not a number: {}", tweet_id));

  db::NewDocument post;
  post.source_type = db::SourceType::twitter;
  post.item_type = db::ItemType::like;
  post.id = tweet_id;
  post.source = BsonValue::from_view(element);
  // The address the archive gives, else the one Twitter gives every tweet by its id alone.
  BsonView expanded = like["expandedUrl"];
  std::string address = expanded.is_string() && !expanded.string().empty()
                            ? std::string(expanded.string())
                            : web_base() + "/i/web/status/" + tweet_id;
  post.url = address + "#like";
  post.liked = std::move(address);
  BsonView text = like["fullText"];
  post.body = text.is_string() ? std::string(text.string()) : std::string();
  // Whose tweet it was and who could see it are not in the record.
  post.privacy = "";
  // The record holds no time of its own: the liked tweet's, when its id holds one, stands in.
  if (auto made = snowflake_time(*number)) {
    post.time = *made;
    post.time_precision = db::TimePrecision::subsecond;
  } else {
    post.time = db::Instant{};
    post.time_precision = db::TimePrecision::unknown;
  }
  std::set<std::string> tags, mentions;
  scan_tags_and_mentions(*post.body, tags, mentions);
  post.tags = join_words(tags);
  post.mentions = join_words(mentions);
  return post;
}

Result<db::NewDocument> tw_indexer(BsonView source) {
  if (source.is_string()) {
    auto records = csv::read_records(source.string());
    if (records.empty()) return Error("no CSV record in source");
    auto record = CsvTweet::from_fields(records.front());
    if (!record.ok()) {
      return std::move(record).error().context("failed to parse CSV record source");
    }
    return read_csv_post(*record, source.string());
  }
  if (source.is_document()) return source["like"].is_document() ? read_like(source) : read_json_post(source);
  return Error(fmt::format("unexpected twitter source format: {}", bson_display(source)));
}

}  // namespace korvane::indexers::twitter
