// Search, counts and export of the post database beside SQLite FTS5 on the same posts.
//
//   search_bench [--posts=N] [--queries=bench/queries.tsv] [--db=DIR] [--runs=R]
//
// Builds N deterministic ActivityStreams posts into a korvane database and into an SQLite
// database with an FTS5 table, then runs every query of the query set on both (median of R
// runs, warm; for korvane also with the page's text as the web route writes it, "rendered"),
// the per-day counts beside a plain loop over the two fast columns, a page's text beside the
// JSON tree it used to be built as, and the export. Prints one line per workload with both
// times and their ratio; asserts nothing.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/json_bson.h"
#include "db/collectors.h"
#include "db/counts.h"
#include "db/database.h"
#include "db/database_internal.h"
#include "db/export.h"
#include "db/highlight.h"
#include "db/schema.h"
#include "db/insert.h"
#include "db/web_repr.h"
#include "bench_common.h"
#include "indexers/indexer.h"
#include "support/temp_dir.h"
#include "support/web_repr_reference.h"

namespace korvane::bench {
namespace {

using json = nlohmann::ordered_json;

struct Options {
  std::uint64_t posts = 100'000;
  std::string queries = KOR_BENCH_DIR "/queries.tsv";
  std::string db;
  int runs = 5;
};

// Words with rough natural frequencies: a Zipf-like synthetic vocabulary plus the query words
// at fixed rates.
class PostGenerator {
 public:
  explicit PostGenerator(std::uint64_t seed) : rng_(seed) {
    for (int i = 0; i < 5000; ++i) vocab_.push_back(fmt::format("w{}x{}", i % 97, i));
  }

  json next(std::uint64_t n) {
    std::string body;
    std::uniform_real_distribution<double> u(0, 1);
    const int words = 8 + static_cast<int>(rng_() % 30);
    for (int i = 0; i < words; ++i) {
      // Zipf-ish rank by inverse transform of u^3.
      double r = u(rng_);
      body += vocab_[static_cast<std::size_t>(r * r * r * vocab_.size())];
      body += ' ';
    }
    auto add = [&](double rate, const char* text) {
      if (u(rng_) < rate) (body += text) += ' ';
    };
    add(0.05, "people");
    add(0.20, "you");
    add(0.05, "you can");
    add(0.03, "love");
    add(0.02, "money");
    add(0.01, "cat");
    add(0.01, "dog");
    add(0.01, "coffee");
    add(0.01, "tea");
    add(0.005, "computer");
    add(0.001, "café");
    add(0.001, "東京");
    add(0.00002, "abracadabra");
    const bool politics = u(rng_) < 0.005;
    const bool dm = u(rng_) < 0.02;
    const bool hachyderm = u(rng_) < 0.01;
    const int media = u(rng_) < 0.1 ? 1 + static_cast<int>(rng_() % 4) : 0;

    // Ten years of posts, in time order like an archive.
    const std::int64_t start = 1'420'070'400;  // 2015-01-01
    const std::int64_t t = start + static_cast<std::int64_t>(n * (315'360'000.0 / total_));
    const std::time_t tt = t;
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char published[32];
    std::strftime(published, sizeof published, "%Y-%m-%dT%H:%M:%SZ", &tm);

    const std::string host = hachyderm ? "hachyderm.io" : "example.social";
    const std::string base = fmt::format("https://{}/users/me/statuses/{}", host, n);
    json to = dm ? json::array() : json{"https://www.w3.org/ns/activitystreams#Public"};
    json attachments = json::array();
    for (int i = 0; i < media; ++i) {
      attachments.push_back({{"type", "Document"},
                             {"mediaType", i % 2 ? "video/mp4" : "image/png"},
                             {"url", fmt::format("/media_attachments/files/{}/{}.png", n, i)},
                             {"name", "a picture"}});
    }
    json object = {{"id", base},
                   {"type", "Note"},
                   {"summary", politics ? json("politics talk") : json(nullptr)},
                   {"published", published},
                   {"url", fmt::format("https://{}/@me/{}", host, n)},
                   {"attributedTo", fmt::format("https://{}/users/me", host)},
                   {"to", to},
                   {"cc", json::array()},
                   {"sensitive", false},
                   {"content", "<p>" + body + "</p>"},
                   {"attachment", attachments},
                   {"tag", json::array()}};
    return {{"id", base + "/activity"}, {"type", "Create"},
            {"actor", fmt::format("https://{}/users/me", host)},
            {"published", published}, {"to", to}, {"cc", json::array()}, {"object", object}};
  }

  void set_total(std::uint64_t total) { total_ = static_cast<double>(total); }

 private:
  std::mt19937_64 rng_;
  std::vector<std::string> vocab_;
  double total_ = 1;
};

// The posts as the search route nests them in its page.
std::string page_text(const std::vector<db::IndexedPost>& posts) {
  std::string body;
  JsonWriter page(body, 2);
  page.begin_array();
  for (const auto& post : posts) db::write_web_repr(page, post);
  page.end_array();
  return body;
}

int run(const Options& opt) {
  test::TempDir tmp;
  const std::string dir = opt.db.empty() ? tmp.path().string() : opt.db;
  auto opened = db::Database::open(dir + "/korvane");
  if (!opened.ok()) {
    std::fprintf(stderr, "open: %s\n", opened.error().display().c_str());
    return 1;
  }
  db::Database db = std::move(opened).value();
  Fts5 fts(dir + "/fts5.sqlite");

  std::printf("posts %llu\n", static_cast<unsigned long long>(opt.posts));
  PostGenerator gen(42);
  gen.set_total(opt.posts);
  double korvane_load = 0, fts_load = 0;
  {
    auto inserter = db.inserter();
    fts.exec("BEGIN");
    for (std::uint64_t n = 0; n < opt.posts; ++n) {
      auto source = json_to_bson(gen.next(n)).value();
      auto doc = indexers::extract(db::SourceType::activitystreams, source.view());
      auto post = db::IndexedPost::from_new_document(std::move(doc).value());
      if (!post.ok()) return 1;
      const std::string record = db::StoredPost{post->source_type, post->source}.encode();
      auto timeu = post->to_scrivel_doc().first_u64(scrivel::Field{7}).value_or(0);
      auto t0 = Clock::now();
      const std::string source_json = post->to_source_json();
      const std::string_view texts[6] = {post->summary, post->body, post->attachments, post->flags,
                                         post->attachment_types, source_json};
      fts.add_row(static_cast<std::int64_t>(n + 1), post->url, timeu, static_cast<std::uint64_t>(post->source_type),
                  post->attachment_count, post->privacy, record, texts);
      auto t1 = Clock::now();
      (void)inserter->add_status(std::move(post).value());
      auto t2 = Clock::now();
      fts_load += std::chrono::duration<double>(t1 - t0).count();
      korvane_load += std::chrono::duration<double>(t2 - t1).count();
    }
    auto t0 = Clock::now();
    (void)inserter->commit();
    korvane_load += std::chrono::duration<double>(Clock::now() - t0).count();
    t0 = Clock::now();
    fts.exec("COMMIT");
    fts.finish_load();
    fts_load += std::chrono::duration<double>(Clock::now() - t0).count();
  }
  std::printf("%-16s korvane %10.1f ms  fts5 %10.1f ms  ratio %.3f\n", "load", korvane_load * 1e3,
              fts_load * 1e3, korvane_load / fts_load);

  for (const auto& q : read_queries(opt.queries)) {
    const bool by_attach = q.sort == "attachment_count";
    double k = 0, f = 0, kr = 0;
    std::uint64_t ktotal = 0, fcount = 0;
    if (q.kind == "top") {
      k = median_ms(opt.runs, [&] {
        auto r = db.search(q.korvane, q.offset, 25, by_attach, false);
        ktotal = r.ok() ? r->total : 0;
      });
      // The same page plus its text as the web route writes it.
      std::size_t rendered_bytes = 0;
      kr = median_ms(opt.runs, [&] {
        auto r = db.search(q.korvane, q.offset, 25, by_attach, false);
        if (r.ok()) rendered_bytes += page_text(r->posts).size();
      });
      if (rendered_bytes == 0 && ktotal > q.offset) std::abort();  // keeps the writing from being optimised away
      const std::string where = where_clause(q);
      const std::string order = by_attach ? "p.attachment_count DESC, p.id" : "p.timeu DESC";
      const std::string page = fmt::format("SELECT p.url, p.record FROM p{} ORDER BY {} LIMIT 25 OFFSET {}",
                                           where, order, q.offset);
      const std::string count = "SELECT count(*) FROM p" + where;
      f = median_ms(opt.runs, [&] {
        fts.run(page, q.fts);
        fcount = fts.run(count, q.fts);
      });
    } else {
      k = median_ms(opt.runs, [&] {
        auto r = db.query_counts(q.korvane);
        ktotal = r.ok() ? r->size() : 0;
      });
      const std::string sql = "SELECT p.timeu / 1000000000, p.source_type, count(*) FROM p" +
                              where_clause(q) + " GROUP BY 1, 2";
      f = median_ms(opt.runs, [&] { fcount = fts.run(sql, q.fts); });
    }
    std::printf("%-16s korvane %10.3f ms  fts5 %10.3f ms  ratio %.3f  (korvane %llu)  rendered %.3f ms\n",
                q.name.c_str(), k, f, k / f, static_cast<unsigned long long>(ktotal), kr);
    (void)fcount;
  }

  // The plain loop the counts are held against: both columns of every document into the map.
  const double loop = median_ms(opt.runs, [&] {
    auto reader = db.impl().index.reader();
    auto searcher = reader->searcher();
    db::DayCodeCounts counts;
    for (const auto& segment : searcher.segment_readers()) {
      auto timeu = segment.fast_u64("timeu");
      auto code = segment.fast_u64("source_type");
      for (scrivel::DocId d = 0; d < segment.max_doc(); ++d) {
        ++counts[db::day_code_key(static_cast<std::uint32_t>(timeu->first_or_zero(d) / 1'000'000'000),
                                  static_cast<std::uint32_t>(code->first_or_zero(d)))];
      }
    }
    auto days = db::group_day_counts(counts);
    if (days.empty() && opt.posts > 0) std::abort();
  });
  const double counts_all = median_ms(opt.runs, [&] { (void)db.query_counts(""); });
  std::printf("%-16s korvane %10.3f ms  loop %10.3f ms  ratio %.3f\n", "counts_vs_loop", counts_all, loop,
              counts_all / loop);

  // Writing one page of 25 posts as text beside building and dumping the JSON tree the page
  // was made of before (tests/support's reference), ten pages per timing.
  if (auto newest = db.search("", 0, 25); newest.ok() && !newest->posts.empty()) {
    std::size_t bytes = 0;
    const double text = median_ms(opt.runs, [&] {
      for (int i = 0; i < 10; ++i) bytes += page_text(newest->posts).size();
    });
    const double tree = median_ms(opt.runs, [&] {
      for (int i = 0; i < 10; ++i) {
        json page = json::array();
        for (const auto& post : newest->posts) page.push_back(test::web_repr_tree(post));
        bytes += test::dumped(page, 2).size();
      }
    });
    if (bytes == 0) std::abort();
    // The floor under every page: reading and re-extracting its 25 stored posts, no query.
    std::size_t loaded = 0;
    const double rebuild = median_ms(opt.runs, [&] {
      for (const auto& post : newest->posts) loaded += db::load_post(db, post.url).ok();
    });
    if (loaded == 0) std::abort();
    std::printf("%-16s korvane %10.3f ms  (the 25 posts of a page read and re-extracted)\n", "rebuild_page",
                rebuild);
    std::printf("%-16s text    %10.3f ms  tree %10.3f ms  ratio %.3f\n", "render_page", text / 10, tree / 10,
                text / tree);
  }

  // Highlights of a full page: what they add to a search of 25 hits (the query parsed once,
  // then every post's body, summary and descriptions analysed), beside the search itself.
  for (const char* text : {"people", "you can", "\"you can\"", "love money"}) {
    auto page = db.search(text, 0, 25, db::SearchOrder::Relevance);
    auto query = db.parse_query(text);
    if (!page.ok() || !query.ok() || page->posts.size() < 25) continue;
    std::size_t spans = 0;
    const double marks = median_ms(opt.runs * 4, [&] {
      db::Highlighter highlighter(*query, db::schema(), scrivel::AnalyzerRegistry::builtin());
      for (const auto& post : page->posts) spans += highlighter.highlight(post).body.size();
    });
    const double search = median_ms(opt.runs, [&] { (void)db.search(text, 0, 25, db::SearchOrder::Relevance); });
    if (spans == 0) std::abort();
    std::printf("%-16s %-10s highlights %8.3f ms  relevance page with them %8.3f ms  (goal <= 1 ms)\n",
                "highlight_page", text, marks, search);
  }

  const std::string zip = dir + "/export.zip";
  auto t0 = Clock::now();
  int fd = ::open(zip.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  auto exported = db::export_archive(db, fd);
  ::close(fd);
  std::printf("%-16s korvane %10.1f ms  %s\n", "export",
              std::chrono::duration<double, std::milli>(Clock::now() - t0).count(),
              exported.ok() ? "ok" : exported.error().message().c_str());
  return 0;
}

}  // namespace
}  // namespace korvane::bench

int main(int argc, char** argv) {
  korvane::bench::Options opt;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* flag) { return a.substr(std::string(flag).size()); };
    if (a.rfind("--posts=", 0) == 0) opt.posts = std::stoull(value("--posts="));
    else if (a.rfind("--queries=", 0) == 0) opt.queries = value("--queries=");
    else if (a.rfind("--db=", 0) == 0) opt.db = value("--db=");
    else if (a.rfind("--runs=", 0) == 0) opt.runs = std::stoi(value("--runs="));
    else {
      std::fprintf(stderr, "usage: search_bench [--posts=N] [--queries=FILE] [--db=DIR] [--runs=R]\n");
      return 2;
    }
  }
  return korvane::bench::run(opt);
}
