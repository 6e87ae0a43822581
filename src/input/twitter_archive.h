// Twitter archive reader: the tweet_index, data/tweet(s).js, tweet.js and tweets.csv layouts.
#pragma once

#include <array>
#include <functional>
#include <set>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bson_value.h"
#include "common/error.h"
#include "input/doc_iterator.h"
#include "input/js_array.h"
#include "input/archive_container.h"
#include "input/zip_file.h"

namespace korvane::input {

// Recognises the layout of a Twitter archive (a zip; the listing's prefix is not applied). The
// tweet files are read when the reader is processed, in chunks. Errors: the zip reader's
// message, "failed to load tweet index", "failed to get part file name", "failed to load part
// {}", a tweet file that cannot be read or is not UTF-8 (named), "could not determine twitter
// archive type/layout".
Result<std::unique_ptr<DocIterator>> open_twitter(const ArchiveWrapper& wrapper);

// Reads one .js entry of `zip`: backslash-slash replaced, then the array's elements.
Result<std::vector<BsonValue>> load_js_array(const ZipFile& zip, std::uint64_t index);

// The attachment name of a media entry: data/, tweet_media/, tweets_media/ removed, in that
// order, then tweet_media/ put in front.
std::string twitter_media_name(std::string_view entry);

// Tweets from .js files, read in chunks and handed over one by one, then the likes of the
// like.js files, then the media files of the tweets handed over ("<tweet id>-<file>"); other
// media files are not stored. A like file that cannot be read to its end keeps the likes read
// before the fault and does not fail the import (stats().saved_problem says why).
class TweetExtractor : public DocIterator {
 public:
  // One tweet file: its entry, how its elements hold tweets, and whether "\/" is unescaped first.
  struct TweetFile {
    std::uint64_t entry = 0;
    JsUnwrap unwrap = JsUnwrap::None;
    bool unescape = false;
    bool likes = false;  // a like.js file: {"like": {...}} elements
  };
  // A tweet, its media and its text are far below this: a larger item ends the import.
  static constexpr std::size_t kMaxItemBytes = std::size_t{64} << 20;

  // `username`, when not empty, is the account's name from data/account.js, given to tweets
  // that do not name their author.
  TweetExtractor(std::vector<TweetFile> files, ZipFile zip, std::shared_ptr<ImportBudget> budget,
                 std::string username = {})
      : files_(std::move(files)), zip_(std::move(zip)), budget_(std::move(budget)), username_(std::move(username)) {}
  db::SourceType source_type() const override { return db::SourceType::twitter; }
  Result<void> process(PostSink& sink, const ProgressFn& progress) override;

 private:
  Result<void> read_file(PostSink& sink, const TweetFile& file, const std::function<void(std::uint64_t)>& advanced);
  Result<void> import_item(PostSink& sink, BsonValue item);
  Result<void> import_like(PostSink& sink, BsonValue item);
  Result<void> store_media(PostSink& sink, std::string_view attachment, std::string_view bytes);
  void note_media(const BsonValue& tweet, std::string_view id);
  std::vector<TweetFile> files_;
  ZipFile zip_;
  std::shared_ptr<ImportBudget> budget_;
  std::string username_;
  std::set<std::string, std::less<>> kept_ids_;  // IDs of the tweets handed over
  std::optional<Error> sink_error_;              // the sink refused a like: the import ends
};

// The rows of tweets.csv, already mapped to the nine columns korvane reads.
class CsvExtractor : public DocIterator {
 public:
  struct Row {
    std::vector<std::string> fields;  // the nine columns first (by position or by header name)
    std::string source;               // the row as one CSV line, as it is stored
  };
  explicit CsvExtractor(std::vector<Row> rows) : rows_(std::move(rows)) {}
  db::SourceType source_type() const override { return db::SourceType::twitter; }
  Result<void> process(PostSink& sink, const ProgressFn& progress) override;

 private:
  std::vector<Row> rows_;
  std::uint32_t cursor_ = 0;
};

// Reads tweets.csv text into rows. Columns are mapped by their header names when the header
// names korvane's columns, by position otherwise. Rows that cannot be read are passed over.
std::vector<CsvExtractor::Row> read_tweets_csv(std::string_view text);

}  // namespace korvane::input
