// Synthetic export archives, written through libarchive from temporary files.
#include "support/archive_gen.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>

#include "indexers/twitter.h"

namespace korvane::testsupport {
namespace {

// ------------------------------------------------------------------------------------------
// Deterministic randomness and text.

std::uint64_t next(std::uint64_t& s) {  // splitmix64
  // The state moves on with each draw, so the sequence depends on the seed and on the order of
  // calls. Adding, removing or reordering a draw anywhere in the generators changes the data that
  // follows for the same seed.
  std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}
// Shifting by 11 leaves 53 bits, as many as a double holds exactly, and the divisor is 2^53. The
// result is at least 0 and always below 1.
double uniform(std::uint64_t& s) { return static_cast<double>(next(s) >> 11) / 9007199254740992.0; }
// Uses one draw whatever p is. Since uniform() stays below 1, p = 0 never succeeds and p = 1
// always does.
bool chance(std::uint64_t& s, double p) { return uniform(s) < p; }

// Ordered roughly by frequency; the benchmark's query words sit at varied ranks.
constexpr std::string_view kWords[] = {
    "the", "to", "you", "and", "a", "of", "is", "it", "in", "that", "i", "for", "this", "on", "with",
    "be", "my", "are", "have", "just", "can", "not", "so", "but", "people", "was", "what", "all",
    "we", "about", "like", "they", "do", "time", "your", "at", "one", "out", "if", "me", "now",
    "new", "good", "more", "get", "from", "how", "think", "love", "day", "today", "really",
    "some", "know", "much", "there", "been", "make", "work", "still", "want", "thing", "great",
    "way", "see", "first", "world", "back", "going", "need", "year", "thanks", "next", "right",
    "something", "never", "best", "coffee", "week", "money", "look", "life", "read", "better",
    "write", "game", "music", "computer", "dog", "cat", "code", "home", "city", "book", "morning",
    "night", "friends", "open", "source", "tea", "software", "weather", "train", "photo", "garden",
    "rain", "project", "release", "server", "learning", "coffee", "bread", "walk", "mountain",
    "river", "summer", "winter", "paper", "library", "museum", "concert", "bicycle", "language",
    "kitchen", "station", "market", "festival", "science", "history", "question", "answer",
    "window", "keyboard", "printer", "monitor", "network", "database", "search", "archive",
    "politics", "election", "vote", "policy", "climate", "energy", "solar", "ocean", "forest",
    "café", "東京", "naïve", "straße", "こんにちは", "咖啡", "São", "Zürich",
};
// Taken from the table, so words can be added freely, though this changes the generated text. A
// word listed twice, such as "coffee", holds two ranks and is picked for either.
constexpr std::size_t kWordCount = std::size(kWords);

// Holds the running sum of the word weights, scaled to end at 1, so that one uniform number can be
// turned into a rank.
struct Zipf {
  std::array<double, kWordCount> cumulative{};
  Zipf() {
    double sum = 0;
    for (std::size_t i = 0; i < kWordCount; ++i) {
      // The weight falls with the rank: 1 for the first word, about 0.54 for the second and about
      // 0.13 for the tenth.
      sum += 1.0 / std::pow(static_cast<double>(i + 1), 0.9);
      cumulative[i] = sum;
    }
    for (auto& c : cumulative) c /= sum;
  }
  // Binary search for the first word whose cumulative share is at least u. The last share is
  // exactly 1 and u is below 1, so there is always a match and the index stays in the table.
  std::string_view pick(std::uint64_t& s) const {
    double u = uniform(s);
    std::size_t lo = 0, hi = kWordCount - 1;
    while (lo < hi) {
      std::size_t mid = (lo + hi) / 2;
      if (cumulative[mid] < u) lo = mid + 1; else hi = mid;
    }
    return kWords[lo];
  }
};
const Zipf& zipf() {
  // Built on first use and shared from then on, so the powers are computed once and not for every
  // word.
  static const Zipf z;
  return z;
}

// Adds no surrounding quotes, so the caller can place the text inside a longer string. Bytes of
// multi-byte UTF-8 characters pass through unchanged.
void json_escape_into(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        else out += c;
    }
  }
}
// Returns a complete JSON string with its quotes, ready to be put in as a value.
std::string js(std::string_view text) {
  std::string out = "\"";
  json_escape_into(out, text);
  out += '"';
  return out;
}

// Quotes a field only when it holds a comma, a quote or a line break, and doubles the quotes
// inside: a "b" becomes "a ""b""".
std::string csv_field(std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Post times spread over 2019-2024 in archive order, like a real history.
constexpr std::int64_t kStart = 1546300800;  // 2019-01-01T00:00:00Z
constexpr std::int64_t kSpan = 189302400;    // to 2024-12-31T23:59:59Z
// Spreads n posts evenly over the span and adds up to 599 seconds of jitter. With 1000 posts the
// base times lie about 189302 seconds apart, a little over two days. The guard for n = 0 avoids a
// division by zero.
std::int64_t post_time(std::uint64_t i, std::uint64_t n, std::uint64_t& s) {
  std::int64_t base = kStart + static_cast<std::int64_t>(static_cast<double>(kSpan) * (static_cast<double>(i) / static_cast<double>(n ? n : 1)));
  // The limit keeps the jitter of the last posts from running past the end of the span.
  return std::min(base + static_cast<std::int64_t>(next(s) % 600), kStart + kSpan - 1);
}
std::string rfc3339(std::int64_t t) {
  std::time_t tt = t;
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}
// The result must fit in 64 bytes including the terminator, since strftime leaves the buffer
// undefined when it overflows. The longest format used here gives 30 characters.
std::string strftime_utc(std::int64_t t, const char* fmt) {
  std::time_t tt = t;
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, fmt, &tm);
  return buf;
}

std::string media_bytes(std::uint64_t& s) {
  // Gives 512 to 3583 bytes. Random bytes hardly compress, so media keep roughly their size in the
  // archive; they are not decodable images.
  std::size_t n = 512 + next(s) % 3072;
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(next(s));
  return out;
}

// ------------------------------------------------------------------------------------------
// Archive writing.

struct ArchiveWriter {
  // Null until open(), which has to come before the other calls. After it, each entry is a header
  // followed by its data, and close() ends the archive.
  archive* a = nullptr;
  ~ArchiveWriter() {
    // Releases the handle on early error returns too. Freeing also closes an open archive, but the
    // outcome is dropped here, which is why the generators call close() themselves.
    if (a) archive_write_free(a);
  }
  Error error(std::string_view what) const {
    // libarchive returns null when it has recorded no message, hence the fallback text.
    const char* msg = archive_error_string(a);
    return Error(fmt::format("{}: {}", what, msg ? msg : "unknown libarchive error"));
  }
  // The compression level applies to zip only; the gzip branch ignores it.
  Result<void> open(const std::filesystem::path& path, Container container, int zip_level = 6) {
    a = archive_write_new();
    if (container == Container::Zip) {
      archive_write_set_format_zip(a);
      archive_write_set_options(a, fmt::format("zip:compression-level={}", zip_level).c_str());
    } else {
      archive_write_set_format_pax_restricted(a);
      archive_write_add_filter_gzip(a);
    }
    if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) return error("open");
    return ok();
  }
  // The size has to be known before the content, because it is part of the header. It is set for
  // regular files only, and the link target for symlinks only.
  Result<void> header(std::string_view name, std::int64_t size, unsigned type, std::string_view link = {}) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname_utf8(e, std::string(name).c_str());
    archive_entry_set_filetype(e, type);
    archive_entry_set_perm(e, type == AE_IFDIR ? 0755 : 0644);
    // A fixed modification time keeps the current time out of the entries, so it does not make two
    // runs differ.
    archive_entry_set_mtime(e, 1700000000, 0);
    if (type == AE_IFREG) archive_entry_set_size(e, size);
    if (type == AE_IFLNK) archive_entry_set_symlink_utf8(e, std::string(link).c_str());
    int r = archive_write_header(a, e);
    // Freed before the result is checked, so the error return does not leak the entry.
    archive_entry_free(e);
    // The libarchive codes are negative and get lower with severity. ARCHIVE_WARN itself is
    // accepted, while anything below it means the header failed.
    if (r < ARCHIVE_WARN) return error("write header");
    return ok();
  }
  Result<void> data(std::string_view bytes) {
    while (!bytes.empty()) {
      la_ssize_t n = archive_write_data(a, bytes.data(), bytes.size());
      // A write may take only part of the bytes, so the loop continues with the rest. Zero counts
      // as an error, since otherwise the loop would never end.
      if (n <= 0) return error("write data");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return ok();
  }
  Result<void> file(std::string_view name, std::string_view bytes) {
    KOR_TRY(header(name, static_cast<std::int64_t>(bytes.size()), AE_IFREG));
    return data(bytes);
  }
  Result<void> file_from_disk(std::string_view name, const std::filesystem::path& src) {
    std::error_code ec;
    // The size is taken before the header is written, so the source file must be complete and
    // flushed by then.
    auto size = std::filesystem::file_size(src, ec);
    if (ec) return Error(fmt::format("size of {}: {}", src.string(), ec.message()));
    KOR_TRY(header(name, static_cast<std::int64_t>(size), AE_IFREG));
    std::ifstream in(src, std::ios::binary);
    std::string buf(1 << 20, '\0');
    while (in) {
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      // Only the bytes actually read are passed on. A file of 2.5 MiB arrives as 1, 1 and 0.5 MiB;
      // one of exactly 2 MiB ends with an empty piece, for which data() does nothing.
      KOR_TRY(data(std::string_view(buf.data(), static_cast<std::size_t>(in.gcount()))));
    }
    return ok();
  }
  // The zip directory or the end of the tar and gzip streams is written here, so a full disk may
  // show up only at this point.
  Result<void> close() {
    if (archive_write_close(a) != ARCHIVE_OK) return error("close");
    return ok();
  }
};

// A temporary file that streams text and removes itself.
struct TempText {
  std::filesystem::path path;
  std::FILE* f = nullptr;
  // Counts the uncompressed bytes, which the generators report as outbox_bytes.
  std::uint64_t bytes = 0;
  // The members are initialised in the order of their declaration, so path already holds the name
  // when fopen uses it. Swapping the two fields would break this.
  explicit TempText(std::filesystem::path p) : path(std::move(p)), f(std::fopen(path.c_str(), "wb")) {}
  ~TempText() {
    if (f) std::fclose(f);
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
  void write(std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), f);
    bytes += s.size();
  }
  // write() does not look at the result of fwrite; the stream remembers an error and it is
  // reported here. Closing sets f to null so the destructor does not close it twice. The file
  // stays on disk until the object goes away, so it must be copied into the archive before that.
  Result<void> finish() {
    if (!f || std::fflush(f) != 0 || std::ferror(f)) return Error(fmt::format("writing {}", path.string()));
    std::fclose(f);
    f = nullptr;
    return ok();
  }
};

struct MediaFile {
  std::string entry;  // name in the archive
  std::string data;
};

// ------------------------------------------------------------------------------------------
// Mastodon

constexpr std::string_view kPublic = "https://www.w3.org/ns/activitystreams#Public";
constexpr std::string_view kActor = "https://hachyderm.io/users/kor";

// The posts are streamed to a temporary file first, because the archive header needs the final
// size of outbox.json. Media are collected in memory meanwhile, and the archive is put together at
// the end.
Result<GeneratedArchive> generate_mastodon(const ArchiveSpec& plan, const std::filesystem::path& path) {
  GeneratedArchive out;
  out.path = path;
  // The multiplier is odd, so different seeds always give different starting states.
  std::uint64_t rng = plan.seed * 0x2545F4914F6CDD1Dull + 17;
  TempText outbox(path.string() + ".outbox.tmp");
  if (!outbox.f) return Error(fmt::format("cannot create {}", outbox.path.string()));
  std::vector<MediaFile> media;

  // Leaves the JSON array open; the posts are appended one by one and the closing "]}" follows
  // after the loop.
  outbox.write(fmt::format(
      "{{\"@context\":\"https://www.w3.org/ns/activitystreams\",\"id\":\"outbox.json\",\"type\":\"OrderedCollection\","
      "\"totalItems\":{},\"orderedItems\":[",
      plan.posts));
  std::string item;
  for (std::uint64_t i = 0; i < plan.posts; ++i) {
    // The ids rise by 7919 per post, and the seed adds less than 1000, so they never repeat within
    // an archive. Seed 42 and i = 2 give 100000000000015880.
    std::uint64_t status = 100000000000000000ull + i * 7919 + (plan.seed % 1000);
    std::string published = rfc3339(post_time(i, plan.posts, rng));
    std::string status_iri = fmt::format("{}/statuses/{}", kActor, status);
    item.clear();
    if (i) item += ',';
    // Drawn before the addressing although it is used after it; moving the line would change the
    // output for every seed.
    double kind = uniform(rng);
    // Addressing: public, unlisted, followers-only, direct.
    std::string to, cc;
    bool dm = false;
    // The limits give 70% public, 12% unlisted, 13% followers-only and 5% direct posts. Public and
    // unlisted differ only in whether the public address stands in "to" or in "cc".
    double p = uniform(rng);
    if (p < 0.70) {
      to = fmt::format("[{}]", js(kPublic));
      cc = fmt::format("[{}]", js(fmt::format("{}/followers", kActor)));
    } else if (p < 0.82) {
      to = fmt::format("[{}]", js(fmt::format("{}/followers", kActor)));
      cc = fmt::format("[{}]", js(kPublic));
    } else if (p < 0.95) {
      to = fmt::format("[{}]", js(fmt::format("{}/followers", kActor)));
      cc = "[]";
    } else {
      to = "[\"https://mastodon.social/users/friend\"]";
      cc = "[]";
      dm = true;
    }
    // About 15% of the items are boosts. They carry only the address of the other post, without
    // any text.
    if (kind < 0.15) {
      // A boost of someone else's post.
      item += fmt::format(
          "{{\"id\":{},\"type\":\"Announce\",\"actor\":{},\"published\":{},\"to\":{},\"cc\":{},\"object\":{}}}",
          js(status_iri + "/activity"), js(kActor), js(published), to, cc,
          js(fmt::format("https://mastodon.social/users/other{}/statuses/{}", next(rng) % 500, 200000000000000000ull + i)));
      ++out.boosts;
      if (dm) ++out.dms;
      // A boost has no page of its own here, so the activity id is collected; for ordinary posts
      // it is the url field.
      if (plan.collect_urls) out.urls.push_back(status_iri + "/activity");
    } else {
      std::string url = fmt::format("https://hachyderm.io/@kor/{}", status);
      std::string text = generate_text(rng, 8 + next(rng) % 40);
      // Holds finished JSON, either the bare word null or a quoted string. That is why the
      // comparison with "null" further down can decide the sensitive flag: a real summary always
      // begins with a quote.
      std::string summary = "null";
      if (chance(rng, 0.05)) summary = js(fmt::format("{} {}", chance(rng, 0.5) ? "politics" : "food", generate_text(rng, 2)));
      std::string reply = chance(rng, 0.1) ? js(fmt::format("https://mastodon.social/users/friend/statuses/{}", next(rng) % 1000000)) : "null";
      std::string attachment = "[]";
      if (chance(rng, plan.media_ratio)) {
        bool video = chance(rng, 0.1);
        // The post number is split into three groups of three digits, so post 1234567 lands in
        // 001/234/567. The random part forms the file name.
        std::string name = fmt::format("media_attachments/files/{:03}/{:03}/{:03}/original/{:016x}.{}", (i / 1000000) % 1000,
                                       (i / 1000) % 1000, i % 1000, next(rng), video ? "mp4" : "jpg");
        // The post refers to the file with a leading slash, while the archive entry has none and
        // gets the archive prefix only when it is written.
        attachment = fmt::format("[{{\"type\":\"Document\",\"mediaType\":{},\"url\":{},\"name\":{}}}]",
                                 js(video ? "video/mp4" : "image/jpeg"), js("/" + name), js(generate_text(rng, 4)));
        media.push_back({name, media_bytes(rng)});
        out.media_names.push_back(name);
      }
      bool poll = chance(rng, 0.01);
      std::string poll_json;
      if (poll) {
        // Begins with a comma because it is appended directly after the tag field; for ordinary
        // notes it stays empty.
        poll_json = ",\"oneOf\":[{\"type\":\"Note\",\"name\":\"yes\",\"replies\":{\"type\":\"Collection\",\"totalItems\":3}},"
                    "{\"type\":\"Note\",\"name\":\"no\",\"replies\":{\"type\":\"Collection\",\"totalItems\":1}}]";
        ++out.polls;
      }
      std::string content = "<p>";
      // Escaped without quotes because the format string below supplies them around the whole
      // paragraph. The word list has no HTML special characters, so no further escaping is needed.
      json_escape_into(content, text);
      content += "</p>";
      item += fmt::format(
          "{{\"id\":{},\"type\":\"Create\",\"actor\":{},\"published\":{},\"to\":{},\"cc\":{},\"object\":{{"
          "\"id\":{},\"type\":{},\"summary\":{},\"inReplyTo\":{},\"published\":{},\"url\":{},\"attributedTo\":{},"
          "\"to\":{},\"cc\":{},\"sensitive\":{},\"content\":\"{}\",\"attachment\":{},\"tag\":[]{}}}}}",
          js(status_iri + "/activity"), js(kActor), js(published), to, cc, js(status_iri), poll ? "\"Question\"" : "\"Note\"",
          summary, reply, js(published), js(url), js(kActor), to, cc, summary != "null" ? "true" : "false", content,
          attachment, poll_json);
      if (dm) ++out.dms;
      if (plan.collect_urls) out.urls.push_back(url);
    }
    outbox.write(item);
  }
  outbox.write("]}");
  // Flushes and closes the file, so that its size and content are complete when it is copied
  // below.
  KOR_TRY(outbox.finish());
  out.posts = plan.posts;
  out.media_files = media.size();
  out.outbox_bytes = outbox.bytes;

  ArchiveWriter w;
  KOR_TRY(w.open(path, plan.kind == ArchiveKind::MastodonTarGz ? Container::TarGz : Container::Zip,
                 plan.zip_compression_level));
  // With a prefix, all entries move into that folder, which also gets an entry of its own. The
  // names in media_names do not include the prefix.
  std::string pre = plan.prefix.empty() ? "" : plan.prefix + "/";
  if (!pre.empty()) KOR_TRY(w.header(pre, 0, AE_IFDIR));
  KOR_TRY(w.file(pre + "actor.json", fmt::format("{{\"id\":{},\"type\":\"Person\"}}", js(kActor))));
  auto write_media = [&]() -> Result<void> {
    for (const auto& m : media) KOR_TRY(w.file(pre + m.entry, m.data));
    return ok();
  };
  // A tar.gz is read from front to back, so this choice decides whether a reader meets the media
  // before or after the posts that name them.
  if (plan.media_before_outbox) KOR_TRY(write_media());
  KOR_TRY(w.file_from_disk(pre + "outbox.json", outbox.path));
  KOR_TRY(w.file(pre + "likes.json", "{\"type\":\"OrderedCollection\",\"orderedItems\":[]}"));
  if (!plan.media_before_outbox) KOR_TRY(write_media());
  KOR_TRY(w.close());
  return out;
}

// ------------------------------------------------------------------------------------------
// Twitter

struct Tweet {
  std::string id;
  std::string text;
  std::int64_t time = 0;
  bool retweet = false;  // "RT @" text (and a retweeted_status in the index layout)
  std::string media_entry;  // file name in the archive, "" for none
};

// The three random parts are drawn in a fixed order: time, retweet, text. The id rises by 104729
// per tweet, so it is unique within the archive.
Tweet make_tweet(std::uint64_t i, const ArchiveSpec& plan, std::uint64_t& rng) {
  Tweet t;
  t.id = std::to_string(1000000000000000000ull + i * 104729 + plan.seed % 1000);
  t.time = post_time(i, plan.posts, rng);
  t.retweet = chance(rng, 0.12);
  // The retweet prefix is exactly 13 characters long, and tweet_json relies on this when it cuts
  // the prefix off again.
  t.text = (t.retweet ? "RT @someone: " : "") + generate_text(rng, 6 + next(rng) % 20);
  return t;
}

std::string tweet_json(const Tweet& t, bool with_user, bool grailbird_time, const std::string& media_url) {
  // The start of 2019 reads "2019-01-01 00:00:00 +0000" in the first form and "Tue Jan 01 00:00:00
  // +0000 2019" in the second.
  std::string created = grailbird_time ? strftime_utc(t.time, "%Y-%m-%d %H:%M:%S +0000")
                                       : strftime_utc(t.time, "%a %b %d %H:%M:%S +0000 %Y");
  std::string entities = "\"entities\":{\"hashtags\":[],\"urls\":[]";
  if (!media_url.empty()) {
    entities += fmt::format(",\"media\":[{{\"type\":\"photo\",\"media_url_https\":{},\"id_str\":\"{}\"}}]", js(media_url), t.id);
  }
  entities += "}";
  // The id is written as a string in both fields: at about 10^18 it is beyond the 2^53 up to which
  // a double holds every integer exactly.
  std::string out = fmt::format("{{\"id_str\":\"{}\",\"id\":\"{}\",\"created_at\":{},\"full_text\":{},{}", t.id, t.id,
                                js(created), js(t.text), entities);
  if (with_user) out += ",\"user\":{\"screen_name\":\"korvane\",\"name\":\"Korvane\"}";
  // Only the layout with user data gets this object; elsewhere a retweet shows only by its text.
  // The leading 9 gives the original an id other than that of the retweet.
  if (with_user && t.retweet) out += fmt::format(",\"retweeted_status\":{{\"id_str\":\"9{}\",\"text\":{}}}", t.id, js(t.text.substr(13)));
  return out + "}";
}

// Here the archive is opened first, and the text files are built and copied in one after another.
// Each of the three branches writes its own layout, while note() does the counting for all of
// them.
Result<GeneratedArchive> generate_twitter(const ArchiveSpec& plan, const std::filesystem::path& path) {
  GeneratedArchive out;
  out.path = path;
  std::uint64_t rng = plan.seed * 0x9E3779B97F4A7C15ull + 3;
  const std::string& base = indexers::twitter::web_base();
  std::vector<MediaFile> media;
  ArchiveWriter w;
  KOR_TRY(w.open(path, Container::Zip, plan.zip_compression_level));
  KOR_TRY(w.file("README.txt", "Synthetic Twitter archive for korvane tests.\n"));

  // Only the index layout names the account, so its addresses contain "korvane" and the others
  // contain "Twitter".
  const bool with_user = plan.kind == ArchiveKind::TwitterTweetIndex;
  auto url_of = [&](const Tweet& t) {
    return fmt::format("{}/@{}/statuses/{}", base, with_user ? "korvane" : "Twitter", t.id);
  };
  auto note = [&](const Tweet& t) {
    if (plan.collect_urls) out.urls.push_back(url_of(t));
    if (t.retweet) ++out.boosts;
  };

  if (plan.kind == ArchiveKind::TwitterCsv) {
    TempText csv(path.string() + ".csv.tmp");
    csv.write("\"tweet_id\",\"in_reply_to_status_id\",\"in_reply_to_user_id\",\"retweeted_status_id\","
              "\"retweeted_status_user_id\",\"timestamp\",\"source\",\"text\",\"expanded_urls\"\n");
    for (std::uint64_t i = 0; i < plan.posts; ++i) {
      Tweet t = make_tweet(i, plan, rng);
      // When present, this is two addresses joined by a comma, which makes csv_field quote the
      // column.
      std::string urls = chance(rng, 0.2) ? fmt::format("https://example.org/{},https://example.com/{}", i, i) : "";
      // Nine columns, matching the header line; the two user id columns are always empty.
      csv.write(fmt::format("{},{},,{},,{},{},{},{}\n", t.id, chance(rng, 0.1) ? "12345" : "",
                            t.retweet ? "777" : "", strftime_utc(t.time, "%Y-%m-%d %H:%M:%S +0000"),
                            csv_field("<a href=\"https://example.org\" rel=\"nofollow\">korvane gen</a>"),
                            csv_field(t.text), csv_field(urls)));
      note(t);
    }
    KOR_TRY(csv.finish());
    out.outbox_bytes = csv.bytes;
    // Must stay within this block, since the temporary file is removed when csv goes out of scope.
    KOR_TRY(w.file_from_disk("tweets.csv", csv.path));
  } else if (plan.kind == ArchiveKind::TwitterTweetIndex) {
    // One part file per month that has tweets, newest first as Twitter wrote them.
    std::vector<std::pair<std::string, std::string>> parts;  // (yyyy_mm, body)
    std::string index = "var tweet_index =  [ ";
    std::vector<Tweet> month;
    std::string current;
    // Turns the collected month into one script body and empties the list for the next. The first
    // call comes before any tweet was added and returns at once.
    auto flush = [&]() {
      if (month.empty()) return;
      std::string body = fmt::format("Grailbird.data.tweets_{} = \n[", current);
      for (std::size_t k = 0; k < month.size(); ++k) body += (k ? ",\n" : "") + tweet_json(month[k], true, true, "");
      body += "]";
      out.outbox_bytes += body.size();
      parts.emplace_back(current, std::move(body));
      month.clear();
    };
    for (std::uint64_t i = 0; i < plan.posts; ++i) {
      Tweet t = make_tweet(i, plan, rng);
      std::string ym = strftime_utc(t.time, "%Y_%m");
      // A new part begins whenever the month differs from that of the tweet before.
      if (ym != current) {
        flush();
        current = ym;
      }
      month.push_back(t);
      note(t);
    }
    // The last month has no following tweet to trigger the flush, so without this call it would be
    // missing.
    flush();
    for (std::size_t k = 0; k < parts.size(); ++k) {
      // The slashes are written escaped, as in data\/js\/tweets\/2019_01.js, which JSON reads as
      // plain slashes.
      index += fmt::format("{}{{\n  \"file_name\" : \"data\\/js\\/tweets\\/{}.js\",\n  \"var_name\" : \"tweets_{}\"\n}}",
                           k ? ", " : "", parts[k].first, parts[k].first);
    }
    index += " ]";
    KOR_TRY(w.header("data/", 0, AE_IFDIR));
    KOR_TRY(w.file("data/js/tweet_index.js", index));
    for (auto& [name, body] : parts) KOR_TRY(w.file(fmt::format("data/js/tweets/{}.js", name), body));
  } else {
    const bool data = plan.kind == ArchiveKind::TwitterDataJs;
    std::string file = data ? (plan.data_tweet_js ? "data/tweet.js" : "data/tweets.js") : "tweet.js";
    std::string media_dir = data ? (plan.data_tweet_js ? "data/tweet_media/" : "data/tweets_media/") : "tweet_media/";
    // split_parts counts the additional files, so 0 means a single one. The layout with tweet.js
    // at the top level is never split.
    std::uint32_t files = 1 + (data ? plan.split_parts : 0);
    // Rounded up: 10 posts in 3 files give 4, 4 and 2. With 1 post in 3 files the later ones hold
    // an empty array.
    std::uint64_t per_file = (plan.posts + files - 1) / files;
    std::uint64_t i = 0;
    for (std::uint32_t f = 0; f < files; ++f) {
      // Created anew in each round under the same name, which works because the previous one is
      // removed at the end of its round.
      TempText tmp(path.string() + ".js.tmp");
      tmp.write(fmt::format("window.YTD.{}.part{} = [", data && plan.data_tweet_js ? "tweet" : "tweets", f));
      for (std::uint64_t k = 0; k < per_file && i < plan.posts; ++k, ++i) {
        Tweet t = make_tweet(i, plan, rng);
        std::string media_url;
        if (chance(rng, plan.media_ratio)) {
          // The mask keeps 48 bits, which is exactly 12 hex digits.
          std::string leaf = fmt::format("{:012x}.jpg", next(rng) & 0xFFFFFFFFFFFFull);
          media.push_back({fmt::format("{}{}-{}", media_dir, t.id, leaf), media_bytes(rng)});
          // The reported name always starts with tweet_media/, whichever directory the entry
          // itself is stored in.
          out.media_names.push_back(fmt::format("tweet_media/{}-{}", t.id, leaf));
          // Ends in the same leaf as the archive entry, so tweet id and leaf together lead from
          // the post to its file.
          media_url = "https://pbs.twimg.com/media/" + leaf;
        }
        std::string json = tweet_json(t, false, false, media_url);
        tmp.write(k ? ",\n" : "\n");
        // The data layout wraps each tweet in an object with the key "tweet"; the older one lists
        // the tweets directly.
        tmp.write(data ? fmt::format("{{\"tweet\":{}}}", json) : json);
        note(t);
      }
      tmp.write("\n]");
      KOR_TRY(tmp.finish());
      out.outbox_bytes += tmp.bytes;
      // The first file keeps the plain name. For the others the ".js" is cut off and put back
      // after the number, as in data/tweets-part1.js.
      std::string name = f == 0 ? file : fmt::format("{}-part{}.js", file.substr(0, file.size() - 3), f);
      KOR_TRY(w.file_from_disk(name, tmp.path));
    }
    if (data) KOR_TRY(w.file("data/account.js", "window.YTD.account.part0 = [ ]"));
    if (!media.empty()) KOR_TRY(w.header(media_dir, 0, AE_IFDIR));
    for (const auto& m : media) KOR_TRY(w.file(m.entry, m.data));
  }
  KOR_TRY(w.close());
  out.posts = plan.posts;
  out.media_files = media.size();
  return out;
}

}  // namespace

// Writes one large entry made of head, repeated unit and tail without ever holding it in memory as
// a whole. A highly repetitive unit gives a small archive that unpacks to a large file.
Result<void> write_amplified_archive(const std::filesystem::path& path, Container container, std::string_view name,
                                     std::string_view head, std::string_view unit, std::uint64_t repeat,
                                     std::string_view tail, const std::vector<ArchiveEntry>& more) {
  ArchiveWriter w;
  KOR_TRY(w.open(path, container, 9));
  // Must equal the bytes written below, because the header announces it before any data follows.
  const std::uint64_t size = head.size() + unit.size() * repeat + tail.size();
  KOR_TRY(w.header(name, static_cast<std::int64_t>(size), AE_IFREG));
  KOR_TRY(w.data(head));
  // Units are written in batches of about a megabyte.
  const std::uint64_t per_batch = std::max<std::uint64_t>(1, (1 << 20) / std::max<std::size_t>(unit.size(), 1));
  std::string batch;
  for (std::uint64_t i = 0; i < per_batch; ++i) batch += unit;
  for (std::uint64_t done = 0; done < repeat; done += per_batch) {
    // The last batch is cut to what is left. A unit of 1000 bytes gives 1048 per batch, so 2500
    // repeats are written as 1048, 1048 and 404.
    const std::uint64_t n = std::min(per_batch, repeat - done);
    KOR_TRY(w.data(std::string_view(batch).substr(0, n * unit.size())));
  }
  KOR_TRY(w.data(tail));
  // Written as regular files whatever their type field says, unlike in write_archive.
  for (const auto& e : more) KOR_TRY(w.file(e.name, e.data));
  return w.close();
}

ArchiveEntry file_entry(std::string name, std::string data) { return {std::move(name), std::move(data), ArchiveEntry::Type::File}; }
ArchiveEntry dir_entry(std::string name) { return {std::move(name), "", ArchiveEntry::Type::Dir}; }
ArchiveEntry symlink_entry(std::string name, std::string target) {
  // The link target travels in the data field, and write_archive passes it on as the link rather
  // than as content.
  return {std::move(name), std::move(target), ArchiveEntry::Type::Symlink};
}

// Entries are written in the given order, and nothing here merges or rejects repeated names, so a
// test decides the exact sequence a reader sees.
Result<void> write_archive(const std::filesystem::path& path, Container container, const std::vector<ArchiveEntry>& entries) {
  ArchiveWriter w;
  KOR_TRY(w.open(path, container));
  for (const auto& e : entries) {
    switch (e.type) {
      case ArchiveEntry::Type::File: KOR_TRY(w.file(e.name, e.data)); break;
      case ArchiveEntry::Type::Dir: KOR_TRY(w.header(e.name, 0, AE_IFDIR)); break;
      case ArchiveEntry::Type::Symlink: KOR_TRY(w.header(e.name, 0, AE_IFLNK, e.data)); break;
    }
  }
  return w.close();
}

// Normally takes two draws per word, one for the rare word and one for the rank. Zero words give
// an empty string and leave the state untouched.
std::string generate_text(std::uint64_t& rng_state, std::size_t words) {
  std::string out;
  for (std::size_t i = 0; i < words; ++i) {
    if (i) out += ' ';
    // About one post in a few thousand carries the rare word.
    if (uniform(rng_state) < 0.00008) {
      out += "abracadabra";
    } else {
      out += zipf().pick(rng_state);
    }
  }
  return out;
}

Result<GeneratedArchive> generate_archive(const ArchiveSpec& plan, const std::filesystem::path& path) {
  switch (plan.kind) {
    case ArchiveKind::MastodonZip:
    case ArchiveKind::MastodonTarGz: return generate_mastodon(plan, path);
    // Covers all the Twitter kinds. A new kind added without a case of its own would end up here
    // and be written in the layout with tweet.js at the top level.
    default: return generate_twitter(plan, path);
  }
}

}  // namespace korvane::testsupport
