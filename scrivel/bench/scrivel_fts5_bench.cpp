// scrivel against SQLite FTS5 on the same generated posts with korvane's schema: indexing speed,
// index size, newest-first top 25 plus total for six queries, top 25 by relevance (BM25) plus
// total for four, and per-day counts.
//
// With Xapian's development files at build time, the relevance section also runs Xapian's BM25
// on the same texts (its own word splitting, no stemming).
//
//   scrivel_fts5_bench [--posts=N] [--dir=PATH] [--seed=S] [--no-fts5] [--index-only]
//                      [--profile=[relevance:]QUERY]
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#ifdef SCRIVEL_BENCH_XAPIAN
#include <xapian.h>
#endif

#include "scrivel/scrivel.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace scrivel;

// Clock is a steady clock, so a change of the system time during a run cannot distort the result
// or make it negative.
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Values of source_type. Both are below 2^32, and any new one must be too, because the per-day
// counts pack the type into the low 32 bits of a key.
constexpr std::uint64_t kActivityStreams = 1633907817, kTwitter = 1953982836;

struct Post {
  std::string id, url, author, summary, body, attachment_types, attachments, privacy, flags, source;
  // time_s, timef and timeu hold the same moment in three forms. For 2022-03-05 14:07:09 UTC,
  // timef is 20220305.140709 and timeu is 20220305140709 followed by three random digits.
  std::int64_t time_s = 0;
  double timef = 0;
  std::uint64_t timeu = 0, attachment_count = 0, item_type = 0, source_type = 0;
};

// Civil date from days since 1970-01-01 (proleptic Gregorian).
void civil_from_days(std::int64_t z, int& y, unsigned& m, unsigned& d) {
  // Shifts the origin to 0000-03-01. Years then start in March, which puts the leap day at the end
  // of a year and lets one formula give the month lengths.
  z += 719468;
  // An era is 400 years, or 146097 days. The adjustment for negative z makes the division round
  // down, so doe below stays within 0 to 146096.
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. For 1970-01-01, z is 719468, era 4 and doe
  // 135080, which gives yoe 369 and so yy 1969.
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t yy = static_cast<std::int64_t>(yoe) + era * 400;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March as 0. In the 1970-01-01 example doy is 306, so mp is 10, d is 1
  // and m is 1.
  unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, so they add one: 1969 becomes 1970
  // in the example.
  y = static_cast<int>(yy + (m <= 2));
}

// Makes the posts that all engines index. Every random choice comes from the one rng_, so the
// posts depend on the seed and on the order of the calls: adding, removing or moving a draw
// changes everything generated after it, and results are then no longer comparable with earlier
// ones.
class Generator {
 public:
  explicit Generator(std::uint32_t seed) : rng_(seed) {
    // These words come first in the vocabulary and so are the most frequent. The benchmark queries
    // look for people, love, money, you, can, coff* and 東京, so taking one of them out or moving it
    // changes the hit counts.
    const char* common[] = {"the", "you", "people", "and", "to", "a", "of", "is", "it", "in", "can", "this", "that",
                            "love", "money", "cat", "dog", "coffee", "tea", "computer", "politics", "music", "work",
                            "today", "new", "good", "time", "just", "like", "café", "東京", "morning", "world"};
    for (const char* w : common) vocab_.push_back(w);
    const char* syl[] = {"ka", "lo", "mi", "ne", "ru", "ta", "vo", "shi", "pe", "gra", "mon", "del", "ix", "or", "ut"};
    // Fills up to 30000 entries with made-up words of two to four syllables. Repeats are kept, so
    // such a word holds several ranks and is drawn more often.
    while (vocab_.size() < 30000) {
      std::string w;
      for (int k = 0, n = 2 + static_cast<int>(rng_() % 3); k < n; ++k) w += syl[rng_() % std::size(syl)];
      vocab_.push_back(w);
    }
    double total = 0;
    for (std::size_t r = 0; r < vocab_.size(); ++r) {
      // Zipf-like weights: rank r gets 1/(r+1)^1.05, so the first word weighs 1 and the second
      // about 0.483. cumulative_ stores the running sums, here 1 and 1.483, and has one entry for
      // each entry of vocab_.
      total += 1.0 / std::pow(static_cast<double>(r + 1), 1.05);
      cumulative_.push_back(total);
    }
  }

  std::string word() {
    // Draws a point on the summed weights and takes the first entry whose running sum reaches it.
    // A draw of 1.2 lies above 1 and below 1.483, so it gives index 1, "you". The draw cannot
    // exceed the last sum, so the search finds an entry.
    double u = std::uniform_real_distribution<double>(0, cumulative_.back())(rng_);
    return vocab_[static_cast<std::size_t>(std::lower_bound(cumulative_.begin(), cumulative_.end(), u) - cumulative_.begin())];
  }

  std::string text(int min_words, int max_words) {
    std::string s;
    // The length is uniform from min_words to max_words, both included. max_words must not be
    // below min_words; one less would already make the divisor zero.
    int n = min_words + static_cast<int>(rng_() % static_cast<unsigned>(max_words - min_words + 1));
    for (int i = 0; i < n; ++i) {
      if (i) s += rng_() % 12 == 0 ? ", " : " ";
      s += word();
    }
    // The syllables cannot form this word, so it occurs only where this line adds it: about once
    // in 50,000 texts. A post has about 1.5 texts on average (body, some summaries, attachment
    // names), so 100,000 posts give around three hits for the rare-word query.
    if (rng_() % 50'000 == 0) s += " abracadabra";
    return s;
  }

  Post post(std::uint64_t i, std::uint64_t total) {
    Post p;
    // Chronological, as archives are imported, with a little jitter.
    const std::int64_t start = 1420070400, end = 1735689599;  // 2015-01-01 .. 2024-12-31
    // Spreads the posts evenly over the period, then moves each by -3600 to 3599 seconds. With
    // 100,000 posts neighbours are about 3156 seconds apart, so they can change places: the order
    // of ids is nearly, but not exactly, the order of times. total must not be zero.
    p.time_s = start + static_cast<std::int64_t>((end - start) * static_cast<double>(i) / static_cast<double>(total)) +
               static_cast<std::int64_t>(rng_() % 7200) - 3600;
    int y;
    unsigned mo, d;
    // The times lie after 1970, so the quotient and the remainder are not negative, and secs is
    // the second within the UTC day.
    std::int64_t days = p.time_s / 86400, secs = p.time_s % 86400;
    civil_from_days(days, y, mo, d);
    std::uint64_t date = static_cast<std::uint64_t>(y) * 10000 + mo * 100 + d;
    // Packs the time of day as decimal digits: 14:07:09 becomes 140709.
    std::uint64_t clock = static_cast<std::uint64_t>(secs / 3600 * 10000 + secs % 3600 / 60 * 100 + secs % 60);
    p.timef = static_cast<double>(date) + static_cast<double>(clock) / 1e6;
    // The clock and the random milliseconds take the nine digits below the date, at most
    // 235959999. Dividing timeu by 1,000,000,000 therefore gives back the day, which the per-day
    // counts depend on.
    p.timeu = date * 1'000'000'000 + clock * 1000 + rng_() % 1000;
    bool masto = rng_() % 10 < 7;
    p.source_type = masto ? kActivityStreams : kTwitter;
    p.item_type = rng_() % 10 == 0 ? 1 : 0;
    p.id = std::to_string(100000000000 + i);
    p.url = masto ? fmt::format("https://hachyderm.io/@alice/{}", p.id) : fmt::format("https://twitter.com/alice/status/{}", p.id);
    p.author = masto ? "alice@hachyderm.io" : "@alice";
    p.body = text(4, 40);
    if (rng_() % 10 == 0) p.summary = text(1, 5);
    // One post in five has attachments, one to three of them. The types, descriptions and flags
    // below follow from this count.
    p.attachment_count = rng_() % 5 == 0 ? 1 + rng_() % 3 : 0;
    for (std::uint64_t k = 0; k < p.attachment_count; ++k) {
      p.attachment_types += k ? " image/jpeg" : (rng_() % 4 == 0 ? "video/mp4" : "image/jpeg");
      p.attachments += (k ? " " : "") + text(2, 8);
    }
    p.privacy = rng_() % 20 == 0 ? "dm" : "public";
    p.flags = p.attachment_count ? "media" : "";
    if (rng_() % 40 == 0) p.flags += p.flags.empty() ? "poll" : " poll";
    char when[32];
    // The text is 20 characters long for a four-digit year, which leaves room in the buffer.
    std::snprintf(when, sizeof when, "%04d-%02u-%02uT%02d:%02d:%02dZ", y, mo, d, static_cast<int>(secs / 3600),
                  static_cast<int>(secs % 3600 / 60), static_cast<int>(secs % 60));
    std::string atts;
    for (std::uint64_t k = 0; k < p.attachment_count; ++k) {
      atts += fmt::format("{}{{\"type\":\"Document\",\"mediaType\":\"image/jpeg\",\"url\":\"/media/{}_{}.jpg\",\"name\":null}}",
                          k ? "," : "", p.id, k);
    }
    if (masto) {
      // Double braces are fmt's escape for one brace, and the numbered arguments let the id and
      // the time appear several times. The texts go in without JSON escaping, which works because
      // the vocabulary and separators hold no quotes, backslashes or control characters.
      p.source = fmt::format(
          "{{\"id\":\"https://hachyderm.io/users/alice/statuses/{0}/activity\",\"type\":\"Create\",\"actor\":"
          "\"https://hachyderm.io/users/alice\",\"published\":\"{1}\",\"to\":[\"https://www.w3.org/ns/"
          "activitystreams#Public\"],\"cc\":[\"https://hachyderm.io/users/alice/followers\"],\"object\":{{\"id\":"
          "\"https://hachyderm.io/users/alice/statuses/{0}\",\"type\":\"Note\",\"summary\":{2},\"inReplyTo\":null,"
          "\"published\":\"{1}\",\"url\":\"{3}\",\"attributedTo\":\"https://hachyderm.io/users/alice\",\"sensitive\":"
          "false,\"content\":\"<p>{4}</p>\",\"attachment\":[{5}],\"tag\":[]}}}}",
          p.id, when, p.summary.empty() ? "null" : "\"" + p.summary + "\"", p.url, p.body, atts);
    } else {
      // Repeats the id, body and time in the shape of the other source. Since source is indexed as
      // text too, each body word occurs in it again; the FTS5 queries therefore name the columns
      // to search.
      p.source = fmt::format(
          "{{\"tweet\":{{\"retweeted\":false,\"source\":\"<a href=\\\"https://mobile.twitter.com\\\" "
          "rel=\\\"nofollow\\\">Twitter Web App</a>\",\"entities\":{{\"hashtags\":[],\"symbols\":[],\"user_mentions\":[],"
          "\"urls\":[]}},\"display_text_range\":[\"0\",\"{0}\"],\"favorite_count\":\"{1}\",\"id_str\":\"{2}\","
          "\"truncated\":false,\"retweet_count\":\"0\",\"id\":\"{2}\",\"created_at\":\"{3}\",\"favorited\":false,"
          "\"full_text\":\"{4}\",\"lang\":\"en\"}}}}",
          p.body.size(), rng_() % 50, p.id, when, p.body);
    }
    return p;
  }

 private:
  std::mt19937_64 rng_;
  std::vector<std::string> vocab_;
  std::vector<double> cumulative_;
};

// korvane's schema.
struct Fields {
  Field id, url, author, summary, body, time, timef, timeu, attachment_count, attachment_types, attachments, item_type,
      source_type, privacy, flags, source;
};

// Fills f with the handle of each field while it builds the schema. to_doc and the query helpers
// use these handles, so this has to run before them, and with the same Fields object.
Schema korvane_schema(Fields& f) {
  SchemaBuilder b;
  f.id = b.add_text_field("id", string_options());
  // The one field with set_stored here. The timed searches load the document of each hit, as the
  // SQL side reads the url column.
  f.url = b.add_text_field("url", string_options().set_stored());
  f.author = b.add_text_field("author", string_options());
  f.summary = b.add_text_field("summary", text_options());
  f.body = b.add_text_field("body", text_options());
  f.time = b.add_date_field("time", indexed_options().set_precision(DatePrecision::Seconds));
  f.timef = b.add_f64_field("timef", indexed_options());
  // The newest-first searches order by this field and DailyCount reads it through fast_u64, as it
  // does source_type; both need the column that set_fast asks for.
  f.timeu = b.add_u64_field("timeu", indexed_options().set_fast());
  f.attachment_count = b.add_u64_field("attachment_count", indexed_options().set_fast());
  f.attachment_types = b.add_text_field("attachment_types", text_options());
  f.attachments = b.add_text_field("attachments", text_options());
  f.item_type = b.add_u64_field("item_type", indexed_options());
  f.source_type = b.add_u64_field("source_type", indexed_options().set_fast());
  f.privacy = b.add_text_field("privacy", string_options());
  f.flags = b.add_text_field("flags", text_options());
  f.source = b.add_text_field("source", text_options());
  return std::move(b).build();
}

// Adds each field of the schema once, with an empty text where the post has none. This conversion
// runs inside the timed import loop, so its cost counts towards scrivel's indexing time.
Document to_doc(const Fields& f, const Post& p) {
  Document d;
  d.add_text(f.id, p.id);
  d.add_text(f.url, p.url);
  d.add_text(f.body, p.body);
  d.add_text(f.privacy, p.privacy);
  d.add_text(f.flags, p.flags);
  d.add_text(f.author, p.author);
  d.add_text(f.summary, p.summary);
  d.add_text(f.attachments, p.attachments);
  d.add_text(f.attachment_types, p.attachment_types);
  d.add_u64(f.source_type, p.source_type);
  d.add_u64(f.item_type, p.item_type);
  d.add_u64(f.attachment_count, p.attachment_count);
  d.add_date(f.time, DateTime::from_unix_seconds(p.time_s));
  d.add_f64(f.timef, p.timef);
  d.add_u64(f.timeu, p.timeu);
  d.add_text(f.source, p.source);
  return d;
}

// What the query parser builds for a bare literal with the program's default fields.
Query default_fields(const Fields& f, const std::vector<std::string>& words) {
  std::string raw;
  for (const auto& w : words) raw += (raw.empty() ? "" : " ") + w;
  BooleanQuery b;
  b.clauses.push_back({Occur::Should, TermQuery{f.id, raw}});
  b.clauses.push_back({Occur::Should, TermQuery{f.url, raw}});
  for (Field text : {f.body, f.attachments, f.summary}) {
    if (words.size() == 1) {
      b.clauses.push_back({Occur::Should, TermQuery{text, words[0]}});
    } else {
      PhraseQuery ph{text, {}, 0, false};
      for (std::uint32_t i = 0; i < words.size(); ++i) ph.terms.push_back({i, words[i]});
      b.clauses.push_back({Occur::Should, ph});
    }
  }
  return b;
}

// Requires every part. Each part may itself be a group of alternatives, so love in the body and
// money in the summary satisfy the two-word query, just as in the FTS5 expression for the same
// case.
Query all_of(std::vector<Query> parts) {
  BooleanQuery b;
  for (auto& q : parts) b.clauses.push_back({Occur::Must, std::move(q)});
  return b;
}

// Adds up the regular files at any depth. It is called after the merges have ended, so the index
// is not being rewritten during the walk.
std::uint64_t dir_size(const fs::path& p) {
  std::uint64_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(p)) {
    if (e.is_regular_file()) total += e.file_size();
  }
  return total;
}

// Serves both prepare, which succeeds with SQLITE_OK, and step, which succeeds with SQLITE_ROW or
// SQLITE_DONE. Anything else ends the process, so callers need no error path.
void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::cerr << what << ": " << sqlite3_errmsg(db) << "\n";
    std::exit(1);
  }
}

void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  // sqlite3_exec runs all statements in the string, separated by semicolons, which the table setup
  // and "COMMIT; BEGIN" use. A failing statement ends the program.
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::cerr << sql << ": " << err << "\n";
    std::exit(1);
  }
}

// Median of repeated runs, in milliseconds.
double time_ms(const std::function<void()>& fn) {
  fn();  // warm-up
  std::vector<double> runs;
  auto start = Clock::now();
  // Takes at least five runs however slow fn is, then goes on until half a second has passed or
  // 200 runs are done. The warm-up is outside both the time and the list.
  while (runs.size() < 5 || (runs.size() < 200 && seconds_since(start) < 0.5)) {
    auto t = Clock::now();
    fn();
    runs.push_back(seconds_since(t) * 1000);
  }
  std::sort(runs.begin(), runs.end());
  // For an even count this is the upper of the two middle values: index 100 of 200. The median
  // keeps a few slow runs from shifting the figure.
  return runs[runs.size() / 2];
}

struct DayKey {
  // Mixes the day in the high half of the key with the type in the low half, then drops the low 20
  // bits of the product, which depend on the fewest key bits. Multiplication binds tighter than
  // the shift, so the shift applies to the product.
  std::uint64_t operator()(std::uint64_t k) const { return k * 0x9E3779B97F4A7C15ull >> 20; }
};
using DayCounts = std::unordered_map<std::uint64_t, std::uint32_t, DayKey>;

// The program's per-day collector shape: two columns per segment, one map entry per (day, type).
class DailyCount : public Collector<DayCounts, DayCounts> {
 public:
  Result<std::unique_ptr<SegmentCollector<DayCounts>>> for_segment(SegmentOrdinal, const SegmentReader& reader) const override {
    struct Seg : SegmentCollector<DayCounts> {
      U64Column timeu, type;
      DayCounts counts;
      void collect(DocId d, Score) override {
        // The day goes into the high 32 bits and the type into the low 32. A timeu of
        // 20220305140709123 gives day 20220305. A document without a value counts as zero in that
        // half of the key.
        ++counts[(timeu.first_or_zero(d) / 1'000'000'000) << 32 | type.first_or_zero(d)];
      }
      // Counts a block of documents in one virtual call instead of one call each. It must build
      // the same key as collect, or the totals would depend on which of the two is used.
      void collect_block(std::span<const DocId> docs) override {
        for (DocId d : docs) ++counts[(timeu.first_or_zero(d) / 1'000'000'000) << 32 | type.first_or_zero(d)];
      }
      // Moves the map out, so it is to be called once, after the last document.
      DayCounts harvest() override { return std::move(counts); }
    };
    auto seg = std::make_unique<Seg>();
    auto t = reader.fast_u64("timeu");
    auto s = reader.fast_u64("source_type");
    // A column that cannot be opened is returned as an error in place of the collector; only after
    // both checks are the columns dereferenced.
    if (!t.ok()) return std::move(t).error();
    if (!s.ok()) return std::move(s).error();
    seg->timeu = *t;
    seg->type = *s;
    return std::unique_ptr<SegmentCollector<DayCounts>>(std::move(seg));
  }
  Result<DayCounts> merge(std::vector<DayCounts> fruits) const override {
    DayCounts all;
    for (auto& f : fruits) {
      // Adds rather than inserts, because posts of one day can lie in several segments.
      for (auto& [k, v] : f) all[k] += v;
    }
    return all;
  }
};

}  // namespace

// Generates the posts, times the import into scrivel and then into SQLite, and compares sizes
// before any further table is built. After that it times the newest-first queries, the relevance
// queries and the per-day counts. --index-only and --profile return early.
int main(int argc, char** argv) {
  std::uint64_t posts = 100000;
  std::uint32_t seed = 42;
  bool with_fts5 = true;  // off: profile scrivel alone (the ratios are then meaningless)
  std::string profile_case;  // a query name prefix: run only that query, for 10 s, under a profiler
  bool index_only = false;   // stop after scrivel's indexing, for a profiler
  fs::path dir = fs::temp_directory_path() / "scrivel-fts5-bench";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // rfind with position 0 tests for a prefix, and the number given to substr is the length of
    // that prefix, 8 for "--posts=". Change the two together.
    if (a.rfind("--posts=", 0) == 0) posts = std::stoull(a.substr(8));
    else if (a.rfind("--dir=", 0) == 0) dir = a.substr(6);
    else if (a.rfind("--seed=", 0) == 0) seed = static_cast<std::uint32_t>(std::stoul(a.substr(7)));
    else if (a == "--no-fts5") with_fts5 = false;
    else if (a == "--index-only") index_only = true;
    else if (a.rfind("--profile=", 0) == 0) profile_case = a.substr(10);
    else {
      std::cerr << "usage: scrivel_fts5_bench [--posts=N] [--dir=PATH] [--seed=S] [--no-fts5] [--index-only] [--profile=[relevance:]QUERY]\n";
      return 2;
    }
  }
  // Deletes everything under dir, here and again at the end, so --dir must name a directory used
  // for nothing else. Early returns leave the files in place until the next run with the same
  // directory.
  fs::remove_all(dir);
  fs::create_directories(dir / "scrivel");
  std::cout << fmt::format("{} posts, seed {}, {}\n", posts, seed, version_string());

  auto t0 = Clock::now();
  Generator gen(seed);
  std::vector<Post> data;
  data.reserve(posts);
  // All posts are made before any engine starts, so generation is in no engine's time and each
  // engine gets identical input. The vector also has to outlive the SQLite inserts, which bind
  // pointers into its strings.
  for (std::uint64_t i = 0; i < posts; ++i) data.push_back(gen.post(i, posts));
  std::cout << fmt::format("generated in {:.1f}s\n", seconds_since(t0));

  // scrivel: the program's import writer (2 threads, 32,000,000 bytes), commit, merges.
  Fields f;
  // korvane_schema fills f as a side effect of this call; before it the handles are not usable.
  auto index = Index::create(*Directory::open(dir / "scrivel"), korvane_schema(f));
  if (!index.ok()) {
    std::cerr << index.error().message() << "\n";
    return 1;
  }
  t0 = Clock::now();
  {
    auto w = index->writer(2, 32'000'000);
    if (!w.ok()) return 1;
    for (const auto& p : data) {
      if (!w->add_document(to_doc(f, p)).ok()) return 1;
    }
    // Splits the time into adding, committing and merging for --index-only. The speed reported
    // later covers all three.
    auto ta = Clock::now();
    if (!w->commit().ok()) return 1;
    auto tc = Clock::now();
    // Gives up the writer and waits for background merges. Without this the merge work would be
    // missing from the time, and the size and segment count could still change.
    if (!std::move(*w).wait_merging_threads().ok()) return 1;
    if (index_only) std::cout << fmt::format("adds {:.2f}s commit {:.2f}s merges {:.2f}s\n",
      std::chrono::duration<double>(ta - t0).count(), std::chrono::duration<double>(tc - ta).count(), seconds_since(tc));
  }
  double scrivel_index_s = seconds_since(t0);
  if (index_only) {
    std::cout << fmt::format("scrivel indexing: {:.0f} posts/s\n", static_cast<double>(posts) / scrivel_index_s);
    return 0;
  }

  // FTS5: a record table with a B-tree on the time columns and an external-content FTS5 table
  // over the text fields.
  sqlite3* db = nullptr;
  fs::path db_path = dir / "fts5.db";
  check(sqlite3_open(db_path.c_str(), &db), db, "open");
  // With a write-ahead log and synchronous=NORMAL, SQLite does not sync to disk at every commit,
  // which keeps the regular commits of the import cheap.
  exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
  // With content='posts' the FTS5 table keeps no copy of the texts and reads them from posts by
  // rowid. Nothing links inserts between the two, so the import has to fill both with the same
  // rowid.
  exec(db,
       "CREATE TABLE posts(rowid INTEGER PRIMARY KEY, id TEXT, url TEXT, author TEXT, summary TEXT, body TEXT,"
       " time INTEGER, timef REAL, timeu INTEGER, attachment_count INTEGER, attachment_types TEXT, attachments TEXT,"
       " item_type INTEGER, source_type INTEGER, privacy TEXT, flags TEXT, source TEXT);"
       "CREATE INDEX posts_timeu ON posts(timeu); CREATE INDEX posts_timef ON posts(timef);"
       "CREATE VIRTUAL TABLE posts_fts USING fts5(summary, body, attachment_types, attachments, flags, source,"
       " content='posts', content_rowid='rowid');");
  t0 = Clock::now();
  {
    sqlite3_stmt *ins = nullptr, *fts = nullptr;
    check(sqlite3_prepare_v2(db, "INSERT INTO posts VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)", -1, &ins, nullptr), db, "prepare");
    check(sqlite3_prepare_v2(db, "INSERT INTO posts_fts(rowid, summary, body, attachment_types, attachments, flags, source) VALUES(?,?,?,?,?,?,?)", -1, &fts, nullptr), db, "prepare");
    exec(db, "BEGIN");
    std::int64_t row = 0;
    for (const auto& p : data) {
      // Leaves before the first insert when FTS5 is off. The tables exist but stay empty, so the
      // later SQL still prepares and runs, and BEGIN still meets its COMMIT.
      if (!with_fts5) break;
      ++row;
      // SQLITE_STATIC makes SQLite use the string's memory without copying it. That holds because
      // data is not changed until both statements are finalized.
      auto text = [](sqlite3_stmt* s, int i, const std::string& v) { sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC); };
      sqlite3_bind_int64(ins, 1, row);
      text(ins, 2, p.id); text(ins, 3, p.url); text(ins, 4, p.author); text(ins, 5, p.summary); text(ins, 6, p.body);
      sqlite3_bind_int64(ins, 7, p.time_s);
      sqlite3_bind_double(ins, 8, p.timef);
      sqlite3_bind_int64(ins, 9, static_cast<std::int64_t>(p.timeu));
      sqlite3_bind_int64(ins, 10, static_cast<std::int64_t>(p.attachment_count));
      text(ins, 11, p.attachment_types); text(ins, 12, p.attachments);
      sqlite3_bind_int64(ins, 13, static_cast<std::int64_t>(p.item_type));
      sqlite3_bind_int64(ins, 14, static_cast<std::int64_t>(p.source_type));
      text(ins, 15, p.privacy); text(ins, 16, p.flags); text(ins, 17, p.source);
      check(sqlite3_step(ins), db, "insert");
      // A statement has to be reset before new values can be bound. Reset keeps the old bindings,
      // but each row binds every parameter again.
      sqlite3_reset(ins);
      sqlite3_bind_int64(fts, 1, row);
      text(fts, 2, p.summary); text(fts, 3, p.body); text(fts, 4, p.attachment_types); text(fts, 5, p.attachments);
      text(fts, 6, p.flags); text(fts, 7, p.source);
      check(sqlite3_step(fts), db, "insert fts");
      sqlite3_reset(fts);
      // Commits every 10,000 rows and opens the next transaction at once, so the COMMIT after the
      // loop has one to close even when the row count is a multiple of 10,000.
      if (row % 10000 == 0) exec(db, "COMMIT; BEGIN");
    }
    exec(db, "COMMIT");
    // Moves the write-ahead log into the database file and empties it. The size below is read from
    // that file alone, so rows left in the log would be missed.
    exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
    sqlite3_finalize(ins);
    sqlite3_finalize(fts);
  }
  double fts_index_s = seconds_since(t0);
  std::uint64_t scrivel_bytes = dir_size(dir / "scrivel");
  // Read before the prefix and trigram tables are created, so the comparison covers the posts
  // table, its two indexes and the main FTS5 table.
  std::uint64_t fts_bytes = fs::file_size(db_path);

  std::cout << fmt::format("\n{:<28}{:>14}{:>14}{:>10}\n", "", "scrivel", "fts5", "ratio");
  // The speed ratio is FTS5's time over scrivel's, so higher is better: 10 s against 5 s gives
  // 2.00. The size ratio below is scrivel over FTS5, where lower is better.
  std::cout << fmt::format("{:<28}{:>14.0f}{:>14.0f}{:>10.2f}  (goal >= 2)\n", "indexing, posts/s",
                           static_cast<double>(posts) / scrivel_index_s, static_cast<double>(posts) / fts_index_s,
                           fts_index_s / scrivel_index_s);
  std::cout << fmt::format("{:<28}{:>14.1f}{:>14.1f}{:>10.2f}  (goal <= 1)\n", "index size, MB", scrivel_bytes / 1e6,
                           fts_bytes / 1e6, static_cast<double>(scrivel_bytes) / static_cast<double>(fts_bytes));

  auto reader = index->reader();
  if (!reader.ok()) return 1;
  // All queries below run on this one searcher. The cost of opening a reader is measured on its
  // own, with a fresh one in each run.
  Searcher searcher = reader->searcher();
  std::cout << fmt::format("{} segments; opening a reader and searcher: {:.3f} ms\n", searcher.segment_readers().size(),
                           time_ms([&] { (void)index->reader()->searcher(); }));

  // Prefixes and a CJK word the way an application would serve them with FTS5: a prefix index
  // ('2 3 4') for word*, the trigram tokenizer for text in scripts without spaces (a two-letter
  // word is below its trigrams, so LIKE scans). Both over the body only, as the scrivel side.
  double fts_extra_s = 0;
  if (with_fts5) {
    t0 = Clock::now();
    // The 'rebuild' command fills an external-content table from posts, so the rows must already
    // be there. The time is printed separately and is not part of the indexing speed above.
    exec(db,
         "CREATE VIRTUAL TABLE posts_pfx USING fts5(body, prefix='2 3 4', content='posts', content_rowid='rowid');"
         "INSERT INTO posts_pfx(posts_pfx) VALUES('rebuild');"
         "CREATE VIRTUAL TABLE posts_tri USING fts5(body, tokenize='trigram', content='posts', content_rowid='rowid');"
         "INSERT INTO posts_tri(posts_tri) VALUES('rebuild');");
    fts_extra_s = seconds_since(t0);
    std::cout << fmt::format("fts5 prefix and trigram tables over the body: built in {:.1f}s\n", fts_extra_s);
  }

  // One query in both languages. The SQL side uses like if it is set, else match, else where, and
  // with all three empty it takes every post.
  struct Case {
    const char* name;
    Query query;
    std::string match;  // FTS5 MATCH text, or empty
    std::string where;  // SQL condition on posts, or empty
    std::string table = "posts_fts";  // the FTS5 table MATCH or LIKE goes to
    std::string like;   // a LIKE pattern on that table's body instead of MATCH
  };
  // A single term at position 0 with the last flag set, which makes the term a prefix: "coff" also
  // finds coffee.
  auto body_prefix = [&](std::string prefix) { return Query(PhraseQuery{f.body, {{0, std::move(prefix)}}, 0, true}); };
  // The first four entries are also the relevance cases, and xapian_queries lists the same four in
  // the same order. Add new cases after them, or change the loop bound and that array as well.
  std::vector<Case> cases = {
      {"common word (people)", default_fields(f, {"people"}), "{summary body attachments} : people", ""},
      {"rare word (abracadabra)", default_fields(f, {"abracadabra"}), "{summary body attachments} : abracadabra", ""},
      {"two words (love money)", all_of({default_fields(f, {"love"}), default_fields(f, {"money"})}),
       "{summary body attachments} : (love AND money)", ""},
      {"phrase (\"you can\")", default_fields(f, {"you", "can"}), "{summary body attachments} : \"you can\"", ""},
      {"timef year 2022", RangeQuery{f.timef, Bound::included(20220101.0), Bound::included(20221231.235959)}, "",
       "timef BETWEEN 20220101.0 AND 20221231.235959"},
      {"everything", all_query(), "", ""},
      {"prefix, body (coff*)", body_prefix("coff"), "coff*", "", "posts_pfx"},
      {"broad prefix, body (ka*)", body_prefix("ka"), "ka*", "", "posts_pfx"},
      {"CJK word, body (東京)", TermQuery{f.body, std::string("東京")}, "", "", "posts_tri", "%東京%"},
  };
  if (!profile_case.empty()) {
    // "relevance:NAME" profiles the relevance page of that query.
    const bool by_relevance = profile_case.rfind("relevance:", 0) == 0;
    // Cuts off the ten characters of "relevance:". If nothing follows, the rest is empty and
    // matches every case, each of which then runs for ten seconds.
    if (by_relevance) profile_case = profile_case.substr(10);
    for (const auto& c : cases) {
      // Compares with the start of the name, so "two" selects "two words (love money)" while
      // "love" selects nothing. A prefix shared by several names runs them all in turn.
      if (std::string_view(c.name).rfind(profile_case, 0) != 0) continue;
      std::uint64_t runs = 0;
      auto start = Clock::now();
      while (seconds_since(start) < 10) {
        if (by_relevance) {
          auto top = searcher.search_with_count(c.query, TopDocs::with_limit(25).order_by_relevance());
          if (!top.ok()) return 1;
          for (const auto& d : top->docs) (void)searcher.doc(d.address);
        } else {
          auto top = searcher.search(c.query, TopDocs::with_limit(25).order_by_u64_field("timeu"));
          auto total = searcher.search(c.query, Count());
          if (!top.ok() || !total.ok()) return 1;
          for (const auto& d : *top) (void)searcher.doc(d.address);
        }
        ++runs;
      }
      // Ten seconds are 10000 ms, so 4000 runs are shown as 2.5000 ms.
      std::cout << fmt::format("{}: {:.4f} ms per run\n", c.name, 10000.0 / static_cast<double>(runs));
    }
    return 0;
  }
  std::cout << fmt::format("\nnewest-first top 25 (stored url of each) plus total, median ms\n");
  std::cout << fmt::format("{:<28}{:>14}{:>14}{:>10}{:>10}\n", "query", "scrivel", "fts5", "ratio", "hits");
  for (const auto& c : cases) {
    std::uint64_t hits = 0;
    // The prefix and trigram tables are created only with FTS5 on; preparing a statement on them
    // would otherwise fail and end the program.
    if (!with_fts5 && c.table != "posts_fts") continue;
    // Two searches, one for the page and one for the total, plus loading each hit, to match the
    // two SQL statements below. hits keeps the value of the last run.
    double ours = time_ms([&] {
      auto top = searcher.search(c.query, TopDocs::with_limit(25).order_by_u64_field("timeu"));
      auto total = searcher.search(c.query, Count());
      if (!top.ok() || !total.ok()) std::exit(1);
      for (const auto& d : *top) {
        auto doc = searcher.doc(d.address);
        if (!doc.ok()) std::exit(1);
      }
      hits = *total;
    });
    std::string top_sql, count_sql;
    if (!c.like.empty()) {
      // The inner query finds the rowids and the outer one sorts by timeu in posts. Table names
      // cannot be bound as parameters, so they are joined in from the fixed cases; the pattern is
      // bound as ?1.
      top_sql = "SELECT url FROM posts WHERE rowid IN (SELECT rowid FROM " + c.table + " WHERE body LIKE ?1) ORDER BY timeu DESC LIMIT 25";
      count_sql = "SELECT count(*) FROM " + c.table + " WHERE body LIKE ?1";
    } else if (!c.match.empty()) {
      top_sql = "SELECT url FROM posts WHERE rowid IN (SELECT rowid FROM " + c.table + " WHERE " + c.table + " MATCH ?1) ORDER BY timeu DESC LIMIT 25";
      count_sql = "SELECT count(*) FROM " + c.table + " WHERE " + c.table + " MATCH ?1";
    } else if (!c.where.empty()) {
      top_sql = "SELECT url FROM posts WHERE " + c.where + " ORDER BY timeu DESC LIMIT 25";
      count_sql = "SELECT count(*) FROM posts WHERE " + c.where;
    } else {
      top_sql = "SELECT url FROM posts ORDER BY timeu DESC LIMIT 25";
      count_sql = "SELECT count(*) FROM posts";
    }
    sqlite3_stmt *top = nullptr, *count = nullptr;
    // Both statements are prepared outside the timing, as the scrivel query is also built
    // beforehand.
    check(sqlite3_prepare_v2(db, top_sql.c_str(), -1, &top, nullptr), db, "prepare top");
    check(sqlite3_prepare_v2(db, count_sql.c_str(), -1, &count, nullptr), db, "prepare count");
    std::uint64_t fts_hits = 0;
    double theirs = time_ms([&] {
      for (sqlite3_stmt* s : {top, count}) {
        // The count statement stops at its single row and never reaches SQLITE_DONE, so it is
        // still active after a run, and binding to it without a reset would fail.
        sqlite3_reset(s);
        // Binds only where the SQL contains ?1; the where and the everything cases have no
        // parameter.
        if (!c.like.empty()) sqlite3_bind_text(s, 1, c.like.c_str(), -1, SQLITE_STATIC);
        else if (!c.match.empty()) sqlite3_bind_text(s, 1, c.match.c_str(), -1, SQLITE_STATIC);
      }
      while (sqlite3_step(top) == SQLITE_ROW) (void)sqlite3_column_text(top, 0);
      if (sqlite3_step(count) == SQLITE_ROW) fts_hits = static_cast<std::uint64_t>(sqlite3_column_int64(count, 0));
    });
    sqlite3_finalize(top);
    sqlite3_finalize(count);
    // The ratio is scrivel's time over FTS5's, so below 1 scrivel is faster. Different totals are
    // printed beside the row, a sign that the two queries do not select the same posts.
    std::cout << fmt::format("{:<28}{:>14.3f}{:>14.3f}{:>10.3f}{:>10}{}\n", c.name, ours, theirs, ours / theirs, hits,
                             hits == fts_hits ? "" : fmt::format("  (fts5: {} hits)", fts_hits));
  }

  // Relevance: BM25 top 25 plus the exact total, against FTS5's bm25() ranking.
  std::cout << fmt::format("\nby relevance (BM25): top 25 (stored url of each) plus total, median ms\n");
#ifdef SCRIVEL_BENCH_XAPIAN
  // Xapian: summary, body and attachments under their own term prefixes; the url as data.
  t0 = Clock::now();
  Xapian::WritableDatabase xdb((dir / "xapian").string(), Xapian::DB_CREATE_OR_OVERWRITE);
  {
    // No stemmer is set, so words are indexed unstemmed, and the queries can build their terms
    // directly as prefix plus word, for example "Bpeople" for the body.
    Xapian::TermGenerator gen;
    for (const auto& p : data) {
      Xapian::Document doc;
      gen.set_document(doc);
      gen.index_text(p.summary, 1, "S");
      gen.increase_termpos();
      gen.index_text(p.body, 1, "B");
      gen.increase_termpos();
      gen.index_text(p.attachments, 1, "A");
      // The counterpart of the stored url in scrivel; the timed part reads it back for each hit.
      doc.set_data(p.url);
      xdb.add_document(doc);
    }
    xdb.commit();
  }
  std::cout << fmt::format("xapian indexing: {:.0f} posts/s\n", static_cast<double>(posts) / seconds_since(t0));
  // The outer list is joined by AND, the inner words must occur in one field, and the three fields
  // are alternatives. {{"love"}, {"money"}} becomes (Slove or Blove or Alove) and (Smoney or
  // Bmoney or Amoney). With phrase set, the words must also follow each other.
  auto xapian_query = [](const std::vector<std::vector<std::string>>& all_of, bool phrase) {
    std::vector<Xapian::Query> parts;
    for (const auto& words : all_of) {
      std::vector<Xapian::Query> fields;
      for (const char* prefix : {"S", "B", "A"}) {
        std::vector<Xapian::Query> terms;
        for (const auto& w : words) terms.emplace_back(prefix + w);
        fields.emplace_back(phrase ? Xapian::Query::OP_PHRASE : Xapian::Query::OP_AND, terms.begin(), terms.end());
      }
      parts.emplace_back(Xapian::Query::OP_OR, fields.begin(), fields.end());
    }
    return Xapian::Query(Xapian::Query::OP_AND, parts.begin(), parts.end());
  };
  const Xapian::Query xapian_queries[] = {
      xapian_query({{"people"}}, false), xapian_query({{"abracadabra"}}, false),
      xapian_query({{"love"}, {"money"}}, false), xapian_query({{"you", "can"}}, true)};
  std::cout << fmt::format("{:<28}{:>14}{:>14}{:>10}{:>14}{:>10}{:>10}\n", "query", "scrivel", "fts5", "ratio", "xapian",
                           "ratio", "hits");
#else
  std::cout << fmt::format("{:<28}{:>14}{:>14}{:>10}{:>10}\n", "query", "scrivel", "fts5", "ratio", "hits");
#endif
  for (std::size_t ci = 0; ci < 4; ++ci) {
    const Case& c = cases[ci];
    std::uint64_t hits = 0;
    double ours = time_ms([&] {
      // One call returns both the page and the exact total, unlike the newest-first part, which
      // runs two searches.
      auto top = searcher.search_with_count(c.query, TopDocs::with_limit(25).order_by_relevance());
      if (!top.ok()) std::exit(1);
      for (const auto& d : top->docs) {
        auto doc = searcher.doc(d.address);
        if (!doc.ok()) std::exit(1);
      }
      hits = top->count;
    });
    sqlite3_stmt *top = nullptr, *count = nullptr;
    // FTS5's bm25() gives better matches smaller values, so the ascending order puts the best
    // first.
    check(sqlite3_prepare_v2(db,
                             "SELECT p.url FROM posts_fts f JOIN posts p ON p.rowid = f.rowid WHERE posts_fts MATCH ?1"
                             " ORDER BY bm25(posts_fts) LIMIT 25",
                             -1, &top, nullptr),
          db, "prepare top");
    check(sqlite3_prepare_v2(db, "SELECT count(*) FROM posts_fts WHERE posts_fts MATCH ?1", -1, &count, nullptr), db,
          "prepare count");
    std::uint64_t fts_hits = 0;
    double theirs = time_ms([&] {
      for (sqlite3_stmt* s : {top, count}) {
        sqlite3_reset(s);
        // Binds without a check because the first four cases all have a match text.
        sqlite3_bind_text(s, 1, c.match.c_str(), -1, SQLITE_STATIC);
      }
      while (sqlite3_step(top) == SQLITE_ROW) (void)sqlite3_column_text(top, 0);
      if (sqlite3_step(count) == SQLITE_ROW) fts_hits = static_cast<std::uint64_t>(sqlite3_column_int64(count, 0));
    });
    sqlite3_finalize(top);
    sqlite3_finalize(count);
#ifdef SCRIVEL_BENCH_XAPIAN
    Xapian::Enquire enquire(xdb);
    enquire.set_query(xapian_queries[ci]);
    enquire.set_weighting_scheme(Xapian::BM25Weight());
    std::uint64_t xapian_hits = 0;
    double xapian = time_ms([&] {
      // Checking at least every document makes the match count exact.
      Xapian::MSet mset = enquire.get_mset(0, 25, xdb.get_doccount());
      // Reads the url of each hit, so that Xapian also pays for fetching its results.
      for (auto it = mset.begin(); it != mset.end(); ++it) (void)it.get_document().get_data();
      xapian_hits = mset.get_matches_estimated();
    });
    std::cout << fmt::format("{:<28}{:>14.3f}{:>14.3f}{:>10.3f}{:>14.3f}{:>10.3f}{:>10}{}{}  (goal <= 0.2 of the faster)\n",
                             c.name, ours, theirs, ours / theirs, xapian, ours / xapian, hits,
                             hits == fts_hits ? "" : fmt::format("  (fts5: {} hits)", fts_hits),
                             hits == xapian_hits ? "" : fmt::format("  (xapian: {} hits)", xapian_hits));
#else
    std::cout << fmt::format("{:<28}{:>14.3f}{:>14.3f}{:>10.3f}{:>10}{}  (goal <= 0.2)\n", c.name, ours, theirs,
                             ours / theirs, hits, hits == fts_hits ? "" : fmt::format("  (fts5: {} hits)", fts_hits));
#endif
  }

  // Per-day counts over everything: the collector, a plain loop over the same two columns
  // (decoded into memory beforehand), and FTS5's GROUP BY.
  std::vector<std::uint64_t> timeu, types;
  for (const auto& seg : searcher.segment_readers()) {
    auto t = *seg.fast_u64("timeu");
    auto s = *seg.fast_u64("source_type");
    // Visits every document id up to max_doc. This program deletes no posts, so each id stands for
    // one that the collector counts too.
    for (DocId d = 0; d < seg.max_doc(); ++d) {
      timeu.push_back(t.first_or_zero(d));
      types.push_back(s.first_or_zero(d));
    }
  }
  std::size_t days = 0;
  // Sets days, which the plain loop checks its own result against, so this has to run first.
  double ours = time_ms([&] { days = searcher.search(all_query(), DailyCount())->size(); });
  double loop = time_ms([&] {
    DayCounts counts;
    // Uses the same key and the same map type as DailyCount, so the difference in time comes from
    // the search and the column access.
    for (std::size_t i = 0; i < timeu.size(); ++i) ++counts[(timeu[i] / 1'000'000'000) << 32 | types[i]];
    if (counts.size() != days) std::exit(1);
  });
  sqlite3_stmt* hist = nullptr;
  // The integer division takes the day from timeu as the collector does, and columns 1 and 2 of
  // the result form the same (day, type) groups.
  check(sqlite3_prepare_v2(db, "SELECT timeu / 1000000000, source_type, count(*) FROM posts GROUP BY 1, 2", -1, &hist, nullptr), db, "prepare");
  double theirs = time_ms([&] {
    sqlite3_reset(hist);
    // Stepping through all rows makes SQLite compute every group; the values themselves are not
    // needed.
    while (sqlite3_step(hist) == SQLITE_ROW) {
    }
  });
  sqlite3_finalize(hist);
  std::cout << fmt::format("\nper-day counts over everything ({} day/type pairs), median ms\n", days);
  std::cout << fmt::format("{:<28}{:>14.3f}\n{:<28}{:>14.3f}{:>10.2f}  (goal <= 4)\n{:<28}{:>14.3f}{:>10.2f}\n",
                           "scrivel collector", ours, "plain loop, two columns", loop, ours / loop, "fts5 GROUP BY",
                           theirs, ours / theirs);
  // sqlite3_close refuses while statements are still open; each one above has been finalized by
  // now.
  sqlite3_close(db);
  fs::remove_all(dir);
  return 0;
}
