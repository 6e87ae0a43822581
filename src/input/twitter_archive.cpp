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
#include "input/json_stream.h"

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

// The first bytes of a tweet file, enough to tell a readable one from one that is not.
constexpr std::size_t kHeadBytes = 64 * 1024;

// Why a tweet file cannot be read, judged by its first bytes (the rest is checked as it is
// read); nothing when it looks readable.
std::optional<std::string> unreadable(const ZipFile& zip, std::uint64_t index) {
  std::string head;
  const std::string enough = "enough";
  auto read = zip.stream(index, [&](std::string_view chunk) -> Result<void> {
    head.append(chunk.substr(0, kHeadBytes - head.size()));
    if (head.size() >= kHeadBytes) return Error(enough);
    return ok();
  });
  if (!read.ok() && read.error().message() != enough) {
    return fmt::format("{} could not be read: {}", zip.names()[index], read.error().message());
  }
  // A character cut at the end of the head is no fault.
  std::size_t end = head.size();
  for (std::size_t back = 1; back <= 3 && back <= head.size(); ++back) {
    if ((static_cast<unsigned char>(head[head.size() - back]) & 0xC0) != 0x80) {
      if (static_cast<unsigned char>(head[head.size() - back]) >= 0xC0) end = head.size() - back;
      break;
    }
  }
  if (!read.ok() && !is_valid_utf8(std::string_view(head).substr(0, end))) {
    return fmt::format("{} is not valid UTF-8", zip.names()[index]);
  }
  if (read.ok() && !is_valid_utf8(head)) return fmt::format("{} is not valid UTF-8", zip.names()[index]);
  return std::nullopt;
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

Result<std::unique_ptr<DocIterator>> open_index_layout(ZipFile zip, std::uint64_t index_entry,
                                                        std::shared_ptr<ImportBudget> budget) {
  // The index is read in chunks too: it only names parts, but it may be as large as anything.
  std::vector<TweetExtractor::TweetFile> files;
  std::set<std::uint64_t> listed;
  std::uint64_t repeats = 0;
  simdjson::dom::parser parser;
  std::optional<Error> part_error;  // an error about a part, not about the index
  JsonItemStream stream(JsonItemStream::Mode::ScriptArray, zip.names()[index_entry], TweetExtractor::kMaxItemBytes,
                        [&](std::string& item) -> Result<void> {
                          if (budget) KOR_TRY(budget->charge_items(1));
                          unescape_slashes(item);
                          item.reserve(item.size() + simdjson::SIMDJSON_PADDING);
                          simdjson::dom::element element;
                          if (auto err = parser.parse(item.data(), item.size(), false).get(element)) {
                            return Error(simdjson::error_message(err));
                          }
                          std::string_view name;
                          if (element.type() != simdjson::dom::element_type::OBJECT ||
                              element["file_name"].get_string().get(name)) {
                            part_error = Error("failed to get part file name");
                            return *part_error;
                          }
                          auto located = zip.locate(name);
                          if (!located) {
                            part_error = Error("no such file in archive").context(fmt::format("failed to load part {}", name));
                            return *part_error;
                          }
                          // A part listed again holds the same tweets: it is read once.
                          if (!listed.insert(*located).second) {
                            ++repeats;
                            return ok();
                          }
                          files.push_back({*located, JsUnwrap::None, true});
                          return ok();
                        });
  auto read = zip.stream(index_entry, [&](std::string_view chunk) { return stream.feed(chunk); });
  if (read.ok()) read = stream.finish();
  if (part_error) return std::move(*part_error);
  if (!read.ok()) return std::move(read).error().context("failed to load tweet index");
  if (repeats > 0) KOR_WARN(kTarget, "the tweet index lists parts {} times more than once; each is read once", repeats);
  return std::unique_ptr<DocIterator>(new TweetExtractor(std::move(files), std::move(zip), std::move(budget)));
}

// The account's username from data/account.js, when the archive has one that reads.
std::optional<std::string> account_username(const ZipFile& zip) {
  auto entry = zip.locate("data/account.js");
  if (!entry) return std::nullopt;
  // The account file holds one small record: a larger one is not read at all.
  if (zip.declared_size(*entry) > (std::uint64_t{1} << 20)) return std::nullopt;
  auto text = zip.read(*entry, simdjson::SIMDJSON_PADDING);
  if (!text.ok() || text->size() > (std::size_t{1} << 20) || !is_valid_utf8(*text)) return std::nullopt;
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
void add_screen_name(BsonValue& tweet, std::string_view username) {
  BsonView view = tweet.view();
  if (!view.is_document() || view.has("user")) return;
  const auto raw = view.raw();
  bson_t* copy = bson_new_from_data(raw.data(), raw.size());
  if (copy == nullptr) return;
  bson_t user;
  BSON_APPEND_DOCUMENT_BEGIN(copy, "user", &user);
  BSON_APPEND_UTF8(&user, "screen_name", std::string(username).c_str());
  bson_append_document_end(copy, &user);
  tweet = BsonValue::from_document(copy);
  bson_destroy(copy);
}

// The like file of the layout and its split continuations, when the archive has them. The
// oldest layouts (the tweet index, tweets.csv) list no likes.
void add_like_files(const ZipFile& zip, std::string_view name, std::vector<TweetExtractor::TweetFile>& files) {
  auto entry = zip.locate(name);
  if (!entry) return;
  files.push_back({*entry, JsUnwrap::None, false, /*likes=*/true});
  for (std::uint64_t part : split_parts(zip, name)) files.push_back({part, JsUnwrap::None, false, /*likes=*/true});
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
  auto opened = ZipFile::open(wrapper.path, wrapper.max_entry_bytes, wrapper.budget.get());
  if (!opened.ok()) return std::move(opened).error();
  ZipFile zip = std::move(*opened);

  if (auto index = zip.locate("data/js/tweet_index.js")) return open_index_layout(std::move(zip), *index, wrapper.budget);

  // The first tweet file found that cannot be read: named when no later layout is found.
  std::optional<std::string> passed_over;
  for (std::string_view name : {"data/tweet.js", "data/tweets.js"}) {
    auto entry = zip.locate(name);
    if (!entry) continue;
    if (auto why = unreadable(zip, *entry)) {
      KOR_WARN(kTarget, "{}; looking for an older layout", *why);
      passed_over = std::move(why);
      break;  // unreadable: try the older layouts below
    }
    std::vector<TweetExtractor::TweetFile> files{{*entry, JsUnwrap::Tweet, false}};
    for (std::uint64_t part : split_parts(zip, name)) files.push_back({part, JsUnwrap::Tweet, false});
    add_like_files(zip, "data/like.js", files);
    auto username = account_username(zip);
    return std::unique_ptr<DocIterator>(
        new TweetExtractor(std::move(files), std::move(zip), wrapper.budget, username.value_or("")));
  }

  if (auto entry = zip.locate("tweet.js")) {
    auto why = unreadable(zip, *entry);
    if (!why) {
      std::vector<TweetExtractor::TweetFile> files{{*entry, JsUnwrap::None, false}};
      add_like_files(zip, "like.js", files);
      return std::unique_ptr<DocIterator>(new TweetExtractor(std::move(files), std::move(zip), wrapper.budget));
    }
    KOR_WARN(kTarget, "{}; looking for an older layout", *why);
    if (!passed_over) passed_over = std::move(why);
  }

  if (auto entry = zip.locate("tweets.csv")) {
    auto bytes = zip.read(*entry);
    if (!bytes.ok() && wrapper.budget) {
      if (auto over = wrapper.budget->exceeded()) return std::move(*over);
    }
    // A read error leaves what was read: rows that cannot be read are passed over anyway.
    std::string text = bytes.ok() ? std::move(*bytes) : std::string();
    return std::unique_ptr<DocIterator>(new CsvExtractor(read_tweets_csv(text)));
  }

  if (passed_over) return Error(*passed_over);
  return Error("could not determine twitter archive type/layout");
}

Result<void> TweetExtractor::store_media(PostSink& sink, std::string_view attachment, std::string_view bytes) {
  // Exports name a tweet's media "<tweet id>-<file>": a file of no tweet handed over is not stored.
  std::string_view rest = attachment.substr(std::string_view("tweet_media/").size());
  std::size_t dash = rest.find('-');
  if (dash == std::string_view::npos || kept_ids_.find(rest.substr(0, dash)) == kept_ids_.end()) {
    ++stats_.media_unreferenced;
    return ok();
  }
  if (budget_) KOR_TRY(budget_->charge_attachment(bytes.size()));
  auto saved = sink.add_attachment(db::SourceType::twitter, attachment, bytes);
  if (!saved.ok()) return std::move(saved).error().context("failed to save attachment");
  ++stats_.media_stored;
  stored_media_.insert(attachment);
  return ok();
}

Result<void> TweetExtractor::import_item(PostSink& sink, BsonValue item) {
  ++stats_.items_read;
  if (!username_.empty()) add_screen_name(item, username_);
  auto extracted = indexers::twitter::read_json_post(item);
  if (!extracted.ok()) {
    ++stats_.rejected;
    KOR_WARN(kTarget, "failed to decode post {} {}", extracted.error().message(), bson_display(item));
    return ok();
  }
  auto post = db::IndexedPost::from_new_document(std::move(*extracted));
  if (!post.ok()) return std::move(post).error();
  note_media(item, post->id);
  kept_ids_.emplace(post->id);
  KOR_TRY(sink.add_status(std::move(*post)));
  ++stats_.handed_over;
  return ok();
}

Result<void> TweetExtractor::import_like(PostSink& sink, BsonValue item) {
  ++stats_.likes_read;
  auto extracted = indexers::twitter::read_like(item);
  if (!extracted.ok()) {
    ++stats_.saved_rejected;
    KOR_WARN(kTarget, "failed to read like {}: {}", bson_display(item), extracted.error().message());
    return ok();
  }
  auto like = db::IndexedPost::from_new_document(std::move(*extracted));
  if (!like.ok()) return std::move(like).error();
  if (auto added = sink.add_status(std::move(*like)); !added.ok()) {
    sink_error_ = added.error();
    return added;
  }
  ++stats_.likes_handed_over;
  return ok();
}

Result<void> TweetExtractor::read_file(PostSink& sink, const TweetFile& file,
                                       const std::function<void(std::uint64_t)>& advanced) {
  const std::string& name = zip_.names()[file.entry];
  // One parser for the file: it keeps its buffers, sized for the largest tweet so far.
  simdjson::dom::parser parser;
  bool item_failed = false;
  JsonItemStream stream(JsonItemStream::Mode::ScriptArray, name, kMaxItemBytes, [&](std::string& text) -> Result<void> {
    item_failed = true;
    if (budget_) KOR_TRY(budget_->charge_items(1));
    if (file.unescape) unescape_slashes(text);
    text.reserve(text.size() + simdjson::SIMDJSON_PADDING);
    simdjson::dom::element element;
    if (auto err = parser.parse(text.data(), text.size(), false).get(element)) {
      if (err == simdjson::DEPTH_ERROR) {
        // The scanner found the item's end, so the items after it are sound: nested deeper
        // than any tweet is, this one alone is refused.
        item_failed = false;
        ++(file.likes ? stats_.saved_rejected : stats_.rejected);
        KOR_WARN(kTarget, "failed to read {} item {}: {}", name, stream.items(), simdjson::error_message(err));
        return ok();
      }
      return Error(fmt::format("{} item {} is not valid JSON: {}", name, stream.items(), simdjson::error_message(err)));
    }
    item_failed = false;
    if (file.unwrap == JsUnwrap::Tweet) {
      simdjson::dom::element inner;
      if (element.type() != simdjson::dom::element_type::OBJECT || element["tweet"].get(inner)) {
        ++stats_.not_objects;
        return ok();
      }
      element = inner;
    }
    if (element.type() != simdjson::dom::element_type::OBJECT) {
      ++(file.likes ? stats_.saved_rejected : stats_.not_objects);
      return ok();
    }
    auto bson = json_to_bson(element);
    if (!bson.ok()) {
      // Well-formed but not storable (nested too deep): this tweet alone is refused.
      ++(file.likes ? stats_.saved_rejected : stats_.rejected);
      KOR_WARN(kTarget, "failed to read {} item {}: {}", name, stream.items(), bson.error().message());
      return ok();
    }
    return file.likes ? import_like(sink, std::move(*bson)) : import_item(sink, std::move(*bson));
  });
  std::uint64_t last = 0;
  auto streamed = zip_.stream(file.entry, [&](std::string_view chunk) -> Result<void> {
    KOR_TRY(stream.feed(chunk));
    advanced(stream.offset() - last);
    last = stream.offset();
    return ok();
  });
  if (streamed.ok()) streamed = stream.finish();
  if (streamed.ok()) return ok();
  if (stream.items() == 0) return streamed;
  return std::move(streamed).error().context(
      fmt::format("{} could not be read to its end: its first {} items were read, the rest of the file is skipped",
                  name, stream.items() - (item_failed ? 1 : 0)));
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
  // Progress follows the bytes the archive declares, tweet files first, then media.
  std::uint64_t total = 0;
  for (const auto& f : files_) total += zip_.declared_size(f.entry);
  for (auto m : media) total += zip_.declared_size(m);
  std::uint64_t done = 0;
  auto advance = [&](std::uint64_t bytes) {
    done += bytes;
    if (progress && total > 0) progress(std::min(0.999f, static_cast<float>(done) / static_cast<float>(total)));
  };

  for (const auto& file : files_) {
    auto read = read_file(sink, file, advance);
    if (!read.ok() && file.likes && !sink_error_) {
      // The posts are read; a damaged like file costs only the likes after the fault.
      if (budget_) {
        if (auto over = budget_->exceeded()) return std::move(*over);
      }
      KOR_WARN(kTarget, "{}", read.error().full());
      if (stats_.saved_problem.empty()) stats_.saved_problem = read.error().message();
      continue;
    }
    if (!read.ok()) {
      if (file.unescape) return std::move(read).error().context(fmt::format("failed to load part {}", names[file.entry]));
      return read;
    }
  }

  for (std::size_t j = 0; j < media.size(); ++j) {
    const std::string& name = names[media[j]];
    KOR_TRACE(kTarget, "processing {}", name);
    auto handle = [&]() -> Result<void> {
      if (!ends_with(name, ".zip")) {
        // A file of no tweet handed over is not even read.
        std::string attachment = twitter_media_name(name);
        std::string_view rest = std::string_view(attachment).substr(std::string_view("tweet_media/").size());
        std::size_t dash = rest.find('-');
        if (dash == std::string_view::npos || kept_ids_.find(rest.substr(0, dash)) == kept_ids_.end()) {
          ++stats_.media_unreferenced;
          return ok();
        }
        auto bytes = zip_.read(media[j]);
        if (!bytes.ok()) return std::move(bytes).error();
        return store_media(sink, attachment, *bytes);
      }
      auto bytes = zip_.read(media[j]);
      if (!bytes.ok()) return std::move(bytes).error();
      auto inner = ZipFile::from_bytes(std::move(*bytes), kMaxEntryBytes, budget_.get());
      if (!inner.ok()) return std::move(inner).error();
      const auto& inner_names = inner->names();
      for (std::size_t q = 0; q < inner_names.size(); ++q) {
        // Directory entries hold nothing to store.
        if (inner_names[q].empty() || inner_names[q].back() == '/') continue;
        auto inner_bytes = inner->read(q);
        if (!inner_bytes.ok()) return std::move(inner_bytes).error();
        KOR_TRY(store_media(sink, fmt::format("tweet_media/{}", inner_names[q]), *inner_bytes));
      }
      return ok();
    };
    auto handled = handle();
    if (budget_) {
      // The budget ends the import; other media failures only pass the file over.
      if (auto over = budget_->exceeded()) return std::move(*over);
    }
    if (!handled.ok()) {
      ++stats_.media_failed;
      KOR_WARN(kTarget, "failed to process attachment #{} {}: {}", j, name, handled.error().full());
    }
    advance(zip_.declared_size(media[j]));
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
    if (!leaf.empty()) referenced_media_.insert(fmt::format("tweet_media/{}-{}", id, leaf));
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
