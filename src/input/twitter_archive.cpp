// Twitter archive reader: tweet files read whole at open, media stored during process.
#include "input/twitter_archive.h"

#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include "common/json_bson.h"
#include "common/log.h"
#include "common/quote.h"
#include "indexers/csv.h"
#include "indexers/twitter.h"

namespace korvane::input {
namespace {

constexpr const char* kTarget = "korvane::input::twitter_archive";
constexpr std::string_view kMediaPrefixes[] = {"tweet_media/", "data/tweet_media/", "data/tweets_media/"};
// The nine columns of tweets.csv that korvane reads, in the order it stores them.
constexpr std::string_view kCsvColumns[] = {
    "tweet_id",         "in_reply_to_status_id", "in_reply_to_user_id", "retweeted_status_id",
    "retweeted_status_user_id", "timestamp",     "source",              "text",
    "expanded_urls"};
constexpr std::size_t kCsvColumnCount = std::size(kCsvColumns);

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// A file that reads as text: read errors and invalid UTF-8 give nullopt.
std::optional<std::string> read_text(const ZipFile& zip, std::uint64_t index) {
  auto bytes = zip.read(index, simdjson::SIMDJSON_PADDING);
  if (!bytes.ok() || !is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

// "data/tweets-part1.js", "data/tweets-part2.js"...: the continuation files of a tweet file
// that Twitter splits when it is large, in the order of their numbers.
std::vector<std::uint64_t> split_parts(const ZipFile& zip, std::string_view first) {
  std::string_view stem = first.substr(0, first.size() - 3);  // without ".js"
  std::string prefix = fmt::format("{}-part", stem);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> found;  // number, entry index
  const auto& names = zip.names();
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string_view name = names[i];
    if (!starts_with(name, prefix) || !ends_with(name, ".js")) continue;
    std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - 3);
    std::uint64_t number = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) continue;
    found.emplace_back(number, i);
  }
  std::sort(found.begin(), found.end());
  std::vector<std::uint64_t> out;
  for (auto& f : found) out.push_back(f.second);
  return out;
}

Result<std::unique_ptr<DocIterator>> open_index_layout(ZipFile zip, std::uint64_t index_entry) {
  auto index = load_js_array(zip, index_entry);
  if (!index.ok()) return std::move(index).error().context("failed to load tweet index");
  std::vector<BsonValue> items;
  for (const auto& element : *index) {
    BsonView file_name = element["file_name"];
    if (!file_name.is_string()) return Error("failed to get part file name");
    std::string name(file_name.string());
    auto located = zip.locate(name);
    if (!located) {
      return Error("no such file in archive").context(fmt::format("failed to load part {}", name));
    }
    auto part = load_js_array(zip, *located);
    if (!part.ok()) return std::move(part).error().context(fmt::format("failed to load part {}", name));
    for (auto& v : *part) items.push_back(std::move(v));
  }
  return std::unique_ptr<DocIterator>(new TweetExtractor(std::move(items), std::move(zip)));
}

// The account's username from data/account.js, when the archive has one that reads.
std::optional<std::string> account_username(const ZipFile& zip) {
  auto entry = zip.locate("data/account.js");
  if (!entry) return std::nullopt;
  auto text = read_text(zip, *entry);
  if (!text) return std::nullopt;
  auto items = find_js_array(std::move(*text));
  if (!items.ok()) return std::nullopt;
  for (const auto& item : *items) {
    BsonView name = item["account"]["username"];
    if (name.is_string() && !name.string().empty()) return std::string(name.string());
  }
  return std::nullopt;
}

// Newer layouts leave the author out of each tweet. The account's name goes into the tweet as
// the older layouts write it, so the stored record keeps it and every later extraction (a
// rebuild of the index included) gives the same author and URL.
void add_screen_name(std::vector<BsonValue>& tweets, std::string_view username) {
  for (auto& tweet : tweets) {
    BsonView view = tweet.view();
    if (!view.is_document() || view.has("user")) continue;
    const auto raw = view.raw();
    bson_t* copy = bson_new_from_data(raw.data(), raw.size());
    if (copy == nullptr) continue;
    bson_t user;
    BSON_APPEND_DOCUMENT_BEGIN(copy, "user", &user);
    BSON_APPEND_UTF8(&user, "screen_name", std::string(username).c_str());
    bson_append_document_end(copy, &user);
    tweet = BsonValue::from_document(copy);
    bson_destroy(copy);
  }
}

}  // namespace


std::string twitter_media_name(std::string_view entry) {
  if (starts_with(entry, "data/")) entry.remove_prefix(5);
  if (starts_with(entry, "tweet_media/")) entry.remove_prefix(12);
  if (starts_with(entry, "tweets_media/")) entry.remove_prefix(13);
  return fmt::format("tweet_media/{}", entry);
}

Result<std::vector<BsonValue>> load_js_array(const ZipFile& zip, std::uint64_t index) {
  auto bytes = zip.read(index, simdjson::SIMDJSON_PADDING);
  if (!bytes.ok()) return std::move(bytes).error();
  if (!is_valid_utf8(*bytes)) return Error("stream did not contain valid UTF-8");
  unescape_slashes(*bytes);
  return find_js_array(std::move(*bytes));
}

Result<std::unique_ptr<DocIterator>> open_twitter(const ArchiveWrapper& wrapper) {
  auto opened = ZipFile::open(wrapper.path, wrapper.max_entry_bytes);
  if (!opened.ok()) return std::move(opened).error();
  ZipFile zip = std::move(*opened);

  if (auto index = zip.locate("data/js/tweet_index.js")) return open_index_layout(std::move(zip), *index);

  for (std::string_view name : {"data/tweet.js", "data/tweets.js"}) {
    auto entry = zip.locate(name);
    if (!entry) continue;
    auto text = read_text(zip, *entry);
    if (!text) break;  // unreadable: try the older layouts below
    auto items = find_js_array(std::move(*text), JsUnwrap::Tweet);
    if (!items.ok()) return std::move(items).error();
    for (std::uint64_t part : split_parts(zip, name)) {
      auto more_text = read_text(zip, part);
      if (!more_text) return Error(fmt::format("failed to load part {}", zip.names()[part]));
      auto more = find_js_array(std::move(*more_text), JsUnwrap::Tweet);
      if (!more.ok()) return std::move(more).error().context(fmt::format("failed to load part {}", zip.names()[part]));
      for (auto& v : *more) items->push_back(std::move(v));
    }
    if (auto username = account_username(zip)) add_screen_name(*items, *username);
    return std::unique_ptr<DocIterator>(new TweetExtractor(std::move(*items), std::move(zip)));
  }

  if (auto entry = zip.locate("tweet.js")) {
    if (auto text = read_text(zip, *entry)) {
      auto items = find_js_array(std::move(*text));
      if (!items.ok()) return std::move(items).error();
      return std::unique_ptr<DocIterator>(new TweetExtractor(std::move(*items), std::move(zip)));
    }
  }

  if (auto entry = zip.locate("tweets.csv")) {
    auto bytes = zip.read(*entry);
    // A read error leaves what was read: rows that cannot be read are passed over anyway.
    std::string text = bytes.ok() ? std::move(*bytes) : std::string();
    return std::unique_ptr<DocIterator>(new CsvExtractor(read_tweets_csv(text)));
  }

  return Error("could not determine twitter archive type/layout");
}

Result<void> TweetExtractor::process(PostSink& sink, const ProgressFn& progress) {
  std::vector<std::uint64_t> media;
  const auto& names = zip_.names();
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string_view name = names[i];
    if (name.empty() || name.back() == '/') continue;
    if (std::any_of(std::begin(kMediaPrefixes), std::end(kMediaPrefixes),
                    [&](std::string_view p) { return starts_with(name, p); })) {
      media.push_back(i);
    }
  }
  const float n = static_cast<float>(items_.size());
  const float total = static_cast<float>(items_.size() + media.size());
  auto report = [&](float done) {
    if (progress) progress(done / total);
  };

  while (cursor_ < items_.size()) {
    std::uint32_t i = cursor_++;
    BsonValue item = std::move(items_[i]);
    items_[i] = BsonValue::null();  // the tweet is stored now; keep memory to one copy
    if (!item.view().is_document()) {
      ++stats_.not_objects;
      continue;
    }
    ++stats_.items_read;
    auto extracted = indexers::twitter::read_json_post(item);
    if (!extracted.ok()) {
      ++stats_.rejected;
      KOR_WARN(kTarget, "failed to decode post {} {}", extracted.error().message(), item.display());
      continue;
    }
    auto post = db::IndexedPost::from_new_document(std::move(*extracted));
    if (!post.ok()) return std::move(post).error();
    note_media(item, post->id);
    KOR_TRY(sink.add_status(std::move(*post)));
    ++stats_.handed_over;
    report(static_cast<float>(i));
  }

  for (std::size_t j = 0; j < media.size(); ++j) {
    const std::string& name = names[media[j]];
    KOR_TRACE(kTarget, "processing {}", name);
    auto store = [&](std::string_view attachment, std::string_view bytes) -> Result<void> {
      auto saved = sink.add_attachment(db::SourceType::twitter, attachment, bytes);
      if (!saved.ok()) return std::move(saved).error().context("failed to save attachment");
      ++stats_.media_stored;
      stored_media_.emplace(attachment);
      return ok();
    };
    auto handle = [&]() -> Result<void> {
      auto bytes = zip_.read(media[j]);
      if (!bytes.ok()) return std::move(bytes).error();
      if (!ends_with(name, ".zip")) return store(twitter_media_name(name), *bytes);
      auto inner = ZipFile::from_bytes(std::move(*bytes));
      if (!inner.ok()) return std::move(inner).error();
      const auto& inner_names = inner->names();
      const float e = static_cast<float>(inner_names.size());
      for (std::size_t q = 0; q < inner_names.size(); ++q) {
        // Directory entries count for progress but hold nothing to store.
        if (!inner_names[q].empty() && inner_names[q].back() != '/') {
          auto inner_bytes = inner->read(q);
          if (!inner_bytes.ok()) return std::move(inner_bytes).error();
          KOR_TRY(store(fmt::format("tweet_media/{}", inner_names[q]), *inner_bytes));
        }
        report((n + static_cast<float>(j)) + static_cast<float>(q) / e);
      }
      return ok();
    };
    auto handled = handle();
    if (!handled.ok()) {
      ++stats_.media_failed;
      KOR_WARN(kTarget, "failed to process attachment #{} {}: {}", j, name, handled.error().full());
    }
    report(n + static_cast<float>(j));
  }
  count_missing_media();
  return ok();
}

void TweetExtractor::note_media(const BsonValue& tweet, std::string_view id) {
  // Exports name a tweet's media file "<tweet id>-<last segment of its media URL>".
  BsonView list = tweet["extended_entities"]["media"];
  if (!list.is_array()) list = tweet["entities"]["media"];
  for (const auto& m : list) {
    BsonView url = m.value["media_url_https"];
    if (!url.is_string()) url = m.value["media_url"];
    if (!url.is_string()) continue;
    std::string_view u = url.string();
    std::string_view leaf = u.substr(u.rfind('/') + 1);
    if (!leaf.empty()) referenced_media_.emplace(fmt::format("tweet_media/{}-{}", id, leaf));
  }
}

Result<void> CsvExtractor::process(PostSink& sink, const ProgressFn& progress) {
  const float n = static_cast<float>(rows_.size());
  while (cursor_ < rows_.size()) {
    std::uint32_t i = cursor_++;
    Row row = std::move(rows_[i]);
    rows_[i] = Row{};
    ++stats_.items_read;
    auto record = indexers::twitter::CsvTweet::from_fields(row.fields);
    if (!record.ok()) {
      return Error(fmt::format("CSV data row {} does not fit the record: {}", i + 1, record.error().message()));
    }
    auto post = db::IndexedPost::from_new_document(indexers::twitter::read_csv_post(*record, row.source));
    if (!post.ok()) return std::move(post).error();
    KOR_TRY(sink.add_status(std::move(*post)));
    ++stats_.handed_over;
    if (progress) progress(static_cast<float>(i) / n);
  }
  return ok();
}

std::vector<CsvExtractor::Row> read_tweets_csv(std::string_view text) {
  auto records = indexers::csv::read_records(text);
  std::vector<CsvExtractor::Row> rows;
  if (records.empty()) return rows;
  const auto& header = records.front();
  const std::size_t width = header.size();

  // Map by name when the header names at least the columns a post needs; real exports add
  // columns (retweeted_status_timestamp) and order them their own way.
  std::array<std::optional<std::size_t>, kCsvColumnCount> by_name;
  for (std::size_t c = 0; c < kCsvColumnCount; ++c) {
    auto it = std::find(header.begin(), header.end(), kCsvColumns[c]);
    if (it != header.end()) by_name[c] = static_cast<std::size_t>(it - header.begin());
  }
  const bool named = by_name[0] && by_name[5] && by_name[6] && by_name[7];
  // The trailing expanded_urls is optional, and a list of links written without quotes
  // spills over into extra fields.
  const bool urls_last = named ? header.back() == kCsvColumns[8] : width == kCsvColumnCount;

  for (std::size_t r = 1; r < records.size(); ++r) {
    auto fields = std::move(records[r]);
    if (fields.size() + 1 == width && urls_last) {
      fields.emplace_back();
    } else if (fields.size() > width && urls_last && width > 0) {
      std::string joined = fields[width - 1];
      for (std::size_t k = width; k < fields.size(); ++k) joined += "," + fields[k];
      fields.resize(width);
      fields.back() = std::move(joined);
    }
    if (fields.size() != width) continue;
    if (!std::all_of(fields.begin(), fields.end(), [](const std::string& f) { return is_valid_utf8(f); })) continue;
    CsvExtractor::Row row;
    if (named) {
      row.fields.resize(kCsvColumnCount);
      for (std::size_t c = 0; c < kCsvColumnCount; ++c) {
        if (by_name[c]) row.fields[c] = fields[*by_name[c]];
      }
    } else {
      row.fields = std::move(fields);
    }
    row.source = indexers::csv::write_record(row.fields);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace korvane::input
