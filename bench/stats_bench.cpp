// The statistics of the user's history beside the page's histogram counts, on the reference
// corpus.
//
//   stats_bench --archive=archive-N.zip [--db=DIR] [--runs=R]
//
// Imports the archive (made by make-archive.sh N OUT) into a database, unless --db names one
// that already holds posts, then times the whole statistics (compute_stats, and its JSON) and
// the per-day counts of every post the histogram asks for, median of R warm runs each. The
// counts are the peer: one pass over the same two fast columns for every post. Prints one line
// per workload and their ratio; asserts nothing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "db/database.h"
#include "views/stats.h"
#include "input/import.h"
#include "support/temp_dir.h"

namespace korvane::bench {
namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string archive;
  std::string db;
  int runs = 9;
};

template <class F>
double median_ms(int runs, F&& f) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    f();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

int run(const Options& opt) {
  test::TempDir tmp;
  const std::string dir = opt.db.empty() ? (tmp.path() / "db").string() : opt.db;
  auto opened = db::Database::open(dir);
  if (!opened.ok()) {
    std::fprintf(stderr, "open failed: %s\n", opened.error().display().c_str());
    return 1;
  }
  db::Database db = std::move(opened).value();
  auto present = db.search("", 0, 1);
  if (present.ok() && present->total == 0) {
    if (opt.archive.empty()) {
      std::fprintf(stderr, "the database is empty: name an archive with --archive=\n");
      return 2;
    }
    const auto t0 = Clock::now();
    auto imported = input::file_import(db, opt.archive, nullptr);
    if (!imported.ok()) {
      std::fprintf(stderr, "import failed: %s\n", imported.error().full().c_str());
      return 1;
    }
    std::printf("%-16s %10.1f s\n", "import", std::chrono::duration<double>(Clock::now() - t0).count());
  }

  auto first = views::compute_stats(db);
  if (!first.ok()) {
    std::fprintf(stderr, "stats failed: %s\n", first.error().full().c_str());
    return 1;
  }
  std::printf("%-16s %llu posts, %zu months, %zu tags, %zu sites listed\n", "corpus",
              static_cast<unsigned long long>(first->posts), first->months.size(), first->tags.size(),
              first->sites.size());
  std::uint64_t seen = 0;
  const double stats = median_ms(opt.runs, [&] { seen += views::compute_stats(db)->posts; });
  std::size_t bytes = 0;
  const double with_json = median_ms(opt.runs, [&] { bytes += views::to_json(*views::compute_stats(db)).dump(2).size(); });
  const double counts = median_ms(opt.runs, [&] { seen += db.query_counts("")->size(); });
  if (seen == 0 || bytes == 0) std::abort();
  std::printf("%-16s korvane %10.3f ms  counts %10.3f ms  ratio %.3f\n", "stats", stats, counts, stats / counts);
  std::printf("%-16s korvane %10.3f ms  counts %10.3f ms  ratio %.3f  (the route's whole answer)\n", "stats_json",
              with_json, counts, with_json / counts);
  return 0;
}

}  // namespace
}  // namespace korvane::bench

int main(int argc, char** argv) {
  korvane::bench::Options opt;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* flag) { return a.substr(std::string(flag).size()); };
    if (a.rfind("--archive=", 0) == 0) opt.archive = value("--archive=");
    else if (a.rfind("--db=", 0) == 0) opt.db = value("--db=");
    else if (a.rfind("--runs=", 0) == 0) opt.runs = std::max(1, std::stoi(value("--runs=")));
    else {
      std::fprintf(stderr, "usage: stats_bench --archive=FILE [--db=DIR] [--runs=R]\n");
      return 2;
    }
  }
  return korvane::bench::run(opt);
}
