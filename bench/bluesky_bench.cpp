// Bluesky exports: the generator of a synthetic repository, the CAR reader's throughput, and
// the import per post beside the Mastodon reference corpus's.
//
//   bluesky_bench --write=FILE [--posts=N] [--seed=S]       generate an export (default 100,000 posts)
//   bluesky_bench --read=FILE [--runs=R]                    index, walk and decode it: MB/s
//   bluesky_bench --import=FILE [--mastodon=ARCHIVE] [--work=DIR]
//                                                           import each into a fresh database in
//                                                           a child process: time per post, peak RSS
//
// Prints one line per measurement (and the ratio to the Mastodon import); asserts nothing.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "db/database.h"
#include "input/atproto/dag_cbor.h"
#include "input/atproto/repository.h"
#include "input/import.h"
#include "support/bluesky_gen.h"

namespace fs = std::filesystem;

namespace korvane::bench {
namespace {

// Generates a synthetic Bluesky export, measures how fast one is read, or measures what importing
// one costs; main takes the first of write, read and import whose path is set. Reading runs in
// this process over bytes already in memory and reports the fastest pass. An import runs in a
// forked child, after which the parent opens the finished database, counts its items and divides
// the child's wall and CPU time by that count. A Mastodon archive, if given, goes through the same
// steps and serves as the divisor of the final ratios.
struct Options {
  fs::path write, read, import, mastodon;
  fs::path work = "/tmp/kor-bluesky-bench";
  std::uint64_t posts = 100'000;
  std::uint64_t seed = 1;
  int runs = 3;
};

int write(const Options& o) {
  testsupport::BlueskyExportShape shape;
  shape.posts = o.posts;
  shape.seed = o.seed;
  auto made = testsupport::write_bluesky_export(o.write, shape);
  if (!made.ok()) {
    std::fprintf(stderr, "bluesky_bench: %s\n", made.error().message().c_str());
    return 1;
  }
  std::printf("wrote %s: %llu posts (%llu replies, %llu images), %llu reposts, %llu likes, %llu bytes\n",
              o.write.c_str(), static_cast<unsigned long long>(made->posts), static_cast<unsigned long long>(made->replies),
              static_cast<unsigned long long>(made->images), static_cast<unsigned long long>(made->reposts),
              static_cast<unsigned long long>(made->likes), static_cast<unsigned long long>(made->bytes));
  return 0;
}

// Loads the whole file before the clock starts, so disk speed is not part of the figure. Each
// timed pass opens the repository, walks its records and decodes them.
int read(const Options& o) {
  std::ifstream in(o.read, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string bytes = ss.str();
  // Borrows the storage of bytes, which has to stay unchanged until the last pass is done.
  const std::span<const std::uint8_t> span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  // Starts above any real duration, so the first pass replaces it; main raises runs to at least 1.
  double best = 1e100;
  std::size_t records = 0;
  for (int run = 0; run < o.runs; ++run) {
    const auto start = std::chrono::steady_clock::now();
    auto repo = input::atproto::Repository::open(span);
    if (!repo.ok()) {
      std::fprintf(stderr, "bluesky_bench: %s\n", repo.error().full().c_str());
      return 1;
    }
    // Reset per pass, so the printed count is that of one pass and not the sum over the runs.
    records = 0;
    auto walked = repo->for_each_record([&](const input::atproto::RepoRecord& r) -> Result<void> {
      // A record without a block, or one that fails to decode, is left out of the count but does
      // not stop the walk.
      if (r.block && input::atproto::decode_dag_cbor(*r.block).ok()) ++records;
      return ok();
    });
    if (!walked.ok()) return 1;
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  // MB means 10^6 bytes here: 50,000,000 bytes in 0.25 s print as 200 MB/s.
  std::printf("read %s: %zu records, %.1f MB in %.3f s: %.0f MB/s (best of %d)\n", o.read.c_str(), records,
              static_cast<double>(bytes.size()) / 1e6, best, static_cast<double>(bytes.size()) / 1e6 / best, o.runs);
  return 0;
}

struct Imported {
  double seconds = 0;
  double cpu_seconds = 0;  // user + system
  // ru_maxrss as wait4 reports it, which is in KiB on Linux.
  long peak_kib = 0;
  bool ok = false;
};

// Imports `archive` into a fresh database at `db` in a child process.
Imported import_in_child(const fs::path& archive, const fs::path& db) {
  std::error_code ec;
  // Posts left by an earlier run would change both the work done and the item count.
  fs::remove_all(db, ec);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  // The child leaves through _exit, which does not flush the stdio buffers copied from the parent;
  // with exit, lines still buffered there could be printed twice.
  if (pid == 0) {
    auto opened = db::Database::open(db);
    if (!opened.ok()) _exit(2);
    auto imported = input::file_import(opened.value(), archive, nullptr);
    _exit(imported.ok() ? 0 : 1);
  }
  int status = 0;
  rusage usage{};
  // Gives the usage of this one child. RUSAGE_CHILDREN would add up CPU time over both imports and
  // keep the larger of their peaks.
  wait4(pid, &status, 0, &usage);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  // Adds whole seconds and microseconds separately: 2 s user and 1 s system with 300,000 and
  // 200,000 us give 3.5 s.
  const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  // A child killed by a signal has no exit code, so WIFEXITED has to hold before the code counts.
  return {took.count(), cpu, usage.ru_maxrss, WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

// Runs an empty query with a limit of one and uses just the total. Zero also stands for a failed
// open or search, which measure_import reports as a failed import.
std::uint64_t stored_posts(const fs::path& db) {
  auto opened = db::Database::open(db);
  if (!opened.ok()) return 0;
  auto r = opened.value().search("", 0, 1, db::SearchOrder::Newest, db::ItemKind::all);
  return r.ok() ? r->total : 0;
}

// One archive imported in a child and counted; prints its line. Per item: wall and CPU time.
struct PerItem {
  double wall_us = 0;
  double cpu_us = 0;
  long peak_kib = 0;
};

std::optional<PerItem> measure_import(const char* label, const fs::path& archive, const fs::path& db) {
  const Imported run = import_in_child(archive, db);
  const std::uint64_t items = stored_posts(db);
  // Refusing zero items also keeps the divisions below from dividing by zero.
  if (!run.ok || items == 0) {
    std::fprintf(stderr, "bluesky_bench: the import of %s failed\n", archive.c_str());
    return std::nullopt;
  }
  const double n = static_cast<double>(items);
  // For example, 100,000 items in 5 s are 50 us per item.
  const PerItem per{run.seconds * 1e6 / n, run.cpu_seconds * 1e6 / n, run.peak_kib};
  std::printf("%-8s %s: %llu items in %.2f s (cpu %.2f s), %.1f us/item wall, %.1f us/item cpu, peak %ld MiB\n", label,
              archive.c_str(), static_cast<unsigned long long>(items), run.seconds, run.cpu_seconds, per.wall_us,
              per.cpu_us, run.peak_kib / 1024);
  return per;
}

int import(const Options& o) {
  fs::create_directories(o.work);
  const auto bsky = measure_import("bluesky", o.import, o.work / "bluesky-db");
  if (!bsky) return 1;
  if (o.mastodon.empty()) return 0;
  const auto masto = measure_import("mastodon", o.mastodon, o.work / "mastodon-db");
  if (!masto) return 1;
  // Values above 1 mean the Bluesky import costs more. The max keeps a reported peak of 0 from
  // becoming the divisor.
  std::printf("ratio bluesky/mastodon: wall per item %.2f, cpu per item %.2f, peak memory %.2f\n",
              bsky->wall_us / masto->wall_us, bsky->cpu_us / masto->cpu_us,
              static_cast<double>(bsky->peak_kib) / static_cast<double>(std::max(1L, masto->peak_kib)));
  return 0;
}

}  // namespace
}  // namespace korvane::bench

int main(int argc, char** argv) {
  korvane::bench::Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Called after starts_with has matched the same flag, so the argument is at least as long as
    // the flag and substr stays in range.
    auto value = [&](std::string_view flag) { return a.substr(flag.size()); };
    if (a.starts_with("--write=")) o.write = value("--write=");
    else if (a.starts_with("--read=")) o.read = value("--read=");
    else if (a.starts_with("--import=")) o.import = value("--import=");
    else if (a.starts_with("--mastodon=")) o.mastodon = value("--mastodon=");
    else if (a.starts_with("--work=")) o.work = value("--work=");
    else if (a.starts_with("--posts=")) o.posts = std::stoull(value("--posts="));
    else if (a.starts_with("--seed=")) o.seed = std::stoull(value("--seed="));
    else if (a.starts_with("--runs=")) o.runs = std::max(1, std::stoi(value("--runs=")));
    else {
      std::fprintf(stderr, "usage: bluesky_bench --write=FILE [--posts=N] | --read=FILE [--runs=R] | "
                           "--import=FILE [--mastodon=ARCHIVE] [--work=DIR]\n");
      return 2;
    }
  }
  if (!o.write.empty()) return korvane::bench::write(o);
  if (!o.read.empty()) return korvane::bench::read(o);
  if (!o.import.empty()) return korvane::bench::import(o);
  std::fprintf(stderr, "bluesky_bench: one of --write, --read or --import is required\n");
  return 2;
}
