// Synthetic export archives for tests and benchmarks: Mastodon zip and tar.gz, the Twitter
// layouts, with media. Deterministic for a seed; streamed to disk, so it scales to millions
// of posts in bounded memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace korvane::testsupport {

// ------------------------------------------------------------------------------------------
// Hand-made archives: exactly the entries given, in order.

struct ArchiveEntry {
  enum class Type { File, Dir, Symlink };
  std::string name;
  std::string data;  // file content, or the link target
  Type type = Type::File;
};

ArchiveEntry file_entry(std::string name, std::string data);
ArchiveEntry dir_entry(std::string name);
ArchiveEntry symlink_entry(std::string name, std::string target);

enum class Container { Zip, TarGz };

// Writes the entries into a zip (deflated) or a gzip tar at `path`.
Result<void> write_archive(const std::filesystem::path& path, Container container,
                           const std::vector<ArchiveEntry>& entries);

// An archive whose entry `name` holds `head`, `unit` repeated `repeat` times, then `tail`,
// written as it is made (an entry that inflates to gigabytes costs no memory here), then the
// entries of `more`.
Result<void> write_amplified_archive(const std::filesystem::path& path, Container container, std::string_view name,
                                     std::string_view head, std::string_view unit, std::uint64_t repeat,
                                     std::string_view tail, const std::vector<ArchiveEntry>& more = {});

// ------------------------------------------------------------------------------------------
// Generated exports.

enum class ArchiveKind {
  MastodonZip,
  MastodonTarGz,
  TwitterTweetIndex,  // data/js/tweet_index.js and monthly part files (older layout)
  TwitterDataJs,      // data/tweets.js (or data/tweet.js) with {"tweet": ...} wrappers
  TwitterRootJs,      // tweet.js at the root, bare tweets
  TwitterCsv,         // tweets.csv with korvane's nine columns
};

struct ArchiveSpec {
  ArchiveKind kind = ArchiveKind::MastodonZip;
  std::uint64_t posts = 100;  // outbox items or tweets
  std::uint64_t seed = 1;
  double media_ratio = 0.05;  // share of posts with one media file in the archive
  std::string prefix;         // wrapping folder of every entry ("" for none); Mastodon only
  bool media_before_outbox = false;
  bool data_tweet_js = false;        // TwitterDataJs: data/tweet.js and data/tweet_media/
  std::uint32_t split_parts = 0;     // TwitterDataJs: also data/tweets-part1.js ... partN.js
  bool collect_urls = true;          // fill GeneratedArchive::urls
  int zip_compression_level = 6;     // 1 is faster to write, for big benchmark archives
};

struct GeneratedArchive {
  std::filesystem::path path;
  std::uint64_t posts = 0;        // distinct posts an import must store
  std::uint64_t boosts = 0;       // of which boosts
  std::uint64_t media_files = 0;  // media entries written
  std::uint64_t polls = 0;
  std::uint64_t dms = 0;
  std::uint64_t outbox_bytes = 0;  // size of outbox.json / the tweet file(s)
  std::vector<std::string> urls;   // every post's URL, in archive order (if collected)
  std::vector<std::string> media_names;  // attachment names the import stores
};

// Writes the archive described by `plan` at `path` (its name must end in .zip or .tar.gz
// as the kind needs). Temporary files go beside it and are removed.
Result<GeneratedArchive> generate_archive(const ArchiveSpec& plan, const std::filesystem::path& path);

// The text generator alone: `words` tokens of post text from the generator's vocabulary
// (common words Zipf-distributed, plus "café", "東京", a rare "abracadabra"), deterministic
// for the state.
std::string generate_text(std::uint64_t& rng_state, std::size_t words);

}  // namespace korvane::testsupport
