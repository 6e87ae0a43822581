// Twitter archive reader: the tweet_index, data/tweet(s).js, tweet.js and tweets.csv layouts.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/bson_value.h"
#include "common/error.h"
#include "input/doc_iterator.h"
#include "input/js_array.h"
#include "input/solvent.h"
#include "input/zip_file.h"

namespace korvane::input {

// Recognises the layout of a Twitter archive (a zip; the listing's prefix is not applied) and
// reads its tweet file(s) whole. Errors: the zip reader's message, "failed to load tweet
// index", "failed to get part file name", "failed to load part {}", "couldnt find start of
// array", the JSON parser's message, "could not determine twitter archive type/layout".
Result<std::unique_ptr<DocIterator>> open_twitter(const ArchiveWrapper& wrapper);

// Reads one .js entry of `zip`: backslash-slash replaced, then the array's elements.
Result<std::vector<BsonValue>> load_js_array(const ZipFile& zip, std::uint64_t index);

// The attachment name of a media entry: data/, tweet_media/, tweets_media/ removed, in that
// order, then tweet_media/ put in front.
std::string twitter_media_name(std::string_view entry);

// Tweets from .js files, then the media files.
class TweetExtractor : public DocIterator {
 public:
  TweetExtractor(std::vector<BsonValue> items, ZipFile zip) : items_(std::move(items)), zip_(std::move(zip)) {}
  db::SourceType source_type() const override { return db::SourceType::twitter; }
  Result<void> process(PostSink& sink, const ProgressFn& progress) override;

 private:
  void note_media(const BsonValue& tweet, std::string_view id);
  std::vector<BsonValue> items_;
  ZipFile zip_;
  std::uint32_t cursor_ = 0;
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
