// Crash safety of the whole program: imports killed with SIGKILL at random moments, from the
// command line and through the web service's import queue. After every kill the database must
// open, every stored record must be searchable, and a re-import must complete the archive with
// nothing duplicated.
//
// KOR_LONG_TESTS=1 runs the long campaign; KOR_CRASH_SEED=N repeats a campaign.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <random>

#include "e2e/harden_support.h"
#include "support/archive_gen.h"
#include "support/temp_dir.h"

namespace korvane::harden {
namespace {

bool long_tests() {
  const char* v = std::getenv("KOR_LONG_TESTS");
  return v != nullptr && std::string(v) == "1";
}

std::uint64_t campaign_seed() {
  if (const char* v = std::getenv("KOR_CRASH_SEED")) return std::strtoull(v, nullptr, 10);
  return std::random_device{}();
}

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// One database and the archives imported into it since it was last emptied.
class Campaign {
 public:
  explicit Campaign(const fs::path& root) : root_(root), db_(root / "db"), home_(root / "home") {
    fs::create_directories(home_);
  }

  const fs::path& db() const { return db_; }
  const fs::path& home() const { return home_; }

  testsupport::GeneratedArchive archive(std::uint64_t seed, std::uint64_t posts) {
    testsupport::ArchiveSpec plan;
    plan.kind = testsupport::ArchiveKind::MastodonZip;
    plan.posts = posts;
    plan.seed = seed;
    plan.media_ratio = 0.2;
    plan.zip_compression_level = 1;
    auto gen = testsupport::generate_archive(plan, root_ / ("archive-" + std::to_string(seed) + ".zip"));
    if (!gen.ok()) ADD_FAILURE() << gen.error().full();
    return gen.ok() ? std::move(gen).value() : testsupport::GeneratedArchive{};
  }

  void reset() {
    fs::remove_all(db_);
    expected_.clear();
  }
  void expect(const testsupport::GeneratedArchive& a) {
    for (const auto& u : a.urls) expected_.insert(u);
  }

  // Every URL the program finds for the empty query, each as often as it is found.
  std::multiset<std::string> searchable(std::string* failure) {
    auto r = test::run_process(korvane(db_, home_, {"search", ""}));
    std::multiset<std::string> urls;
    if (r.exit_status != 0 || has_error_report(r.err) || has_crash_report(r.err)) {
      *failure = "search after the kill: status " + std::to_string(r.exit_status) + "\n" + r.err + r.out;
      return urls;
    }
    auto lines = json_lines(r.out);
    if (!lines) {
      *failure = "search printed a line that is not JSON";
      return urls;
    }
    for (const auto& l : *lines) urls.insert(l.value("url", std::string()));
    return urls;
  }

  // The database opens, holds nothing twice, and finds exactly what it stores.
  void check_consistent(const std::string& when) {
    SCOPED_TRACE(when);
    std::string failure;
    auto found = searchable(&failure);
    ASSERT_EQ(failure, "");
    EXPECT_FALSE(fs::exists(db_ / "import-in-progress")) << "the open must repair and clear the marker";
    auto stored = stored_urls(db_, &failure);
    ASSERT_EQ(failure, "");
    std::set<std::string> unique(found.begin(), found.end());
    EXPECT_EQ(unique.size(), found.size()) << "a post is indexed twice";
    std::vector<std::string> missing;
    for (const auto& u : stored) {
      if (!unique.count(u)) missing.push_back(u);
    }
    EXPECT_TRUE(missing.empty()) << missing.size() << " stored posts are not searchable, e.g. " << missing.front();
    for (const auto& u : unique) EXPECT_TRUE(stored.count(u)) << "searchable but not stored: " << u;
    for (const auto& u : unique) EXPECT_TRUE(expected_.count(u)) << "not from any archive: " << u;
  }

  // After the completing import: every URL of every archive exactly once, nothing else.
  void check_complete(const std::string& when) {
    SCOPED_TRACE(when);
    std::string failure;
    auto found = searchable(&failure);
    ASSERT_EQ(failure, "");
    EXPECT_EQ(found.size(), expected_.size()) << "total must equal the number of posts";
    std::size_t wrong = 0;
    for (const auto& u : expected_) {
      if (found.count(u) != 1 && ++wrong <= 5) ADD_FAILURE() << u << " found " << found.count(u) << " times";
    }
    EXPECT_EQ(wrong, 0u);
  }

  // A search for a post's URL: exactly one result is that post (others may quote the URL).
  void check_url_search(const std::string& url) {
    auto r = test::run_process(korvane(db_, home_, {"search", url}));
    ASSERT_EQ(r.exit_status, 0) << r.err;
    auto lines = json_lines(r.out);
    ASSERT_TRUE(lines.has_value());
    int same = 0;
    for (const auto& l : *lines) same += l.value("url", std::string()) == url;
    EXPECT_EQ(same, 1) << url;
  }

 private:
  fs::path root_, db_, home_;
  std::set<std::string> expected_;
};

TEST(CrashImport, KilledCommandLineImportsLoseAndDuplicateNothing) {
  test::TempDir dir;
  Campaign c(dir.path());
  const bool full = long_tests();
  const int rounds = full ? 60 : 5;
  const std::uint64_t posts = full ? 2400 : 1500;
  const int rounds_per_db = 4;  // keeps the whole listing under the search command's 10,000 hits
  const std::uint64_t seed = campaign_seed();
  std::printf("crash campaign: seed %llu, %d rounds of %llu posts\n", static_cast<unsigned long long>(seed), rounds,
              static_cast<unsigned long long>(posts));
  std::mt19937_64 rng(seed);

  // Calibration: how long one whole import takes here, so that kills spread over all of it
  // (walk, attachment writes, commit, persist).
  auto first = c.archive(1000, posts);
  ASSERT_FALSE(first.urls.empty());
  auto t0 = Clock::now();
  auto done = test::run_process(korvane(c.db(), c.home(), {"import", first.path.string()}));
  double import_seconds = seconds_since(t0);
  ASSERT_EQ(done.exit_status, 0) << done.err;
  c.expect(first);
  c.check_complete("calibration import");
  std::printf("calibration: one import of %llu posts takes %.2f s\n", static_cast<unsigned long long>(posts),
              import_seconds);

  int killed_mid_import = 0, killed_mid_repair = 0, survived = 0;
  std::vector<std::string> last_urls = first.urls;
  for (int round = 1; round <= rounds && !::testing::Test::HasFatalFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + " of campaign seed " + std::to_string(seed));
    if (round % rounds_per_db == 0) c.reset();
    auto archive = c.archive(static_cast<std::uint64_t>(round), posts);
    ASSERT_FALSE(archive.urls.empty());
    c.expect(archive);

    // Kill the import at a random moment of its expected length (a little beyond it, too).
    auto delay = std::chrono::microseconds(
        std::uniform_int_distribution<long>(0, static_cast<long>(import_seconds * 1.2e6))(rng));
    {
      test::ChildProcess child(korvane(c.db(), c.home(), {"import", archive.path.string()}));
      std::this_thread::sleep_for(delay);
      child.send_signal(SIGKILL);
      auto r = child.wait(60s);
      if (r.signal == SIGKILL) ++killed_mid_import;
      EXPECT_FALSE(has_crash_report(r.err)) << r.err;
      EXPECT_TRUE(r.signal == SIGKILL || r.exit_status == 0) << r.err;
    }
    // Now and then the open that repairs the interrupted import is killed as well.
    if (rng() % 3 == 0) {
      test::ChildProcess child(korvane(c.db(), c.home(), {"search", "zzzz"}));
      std::this_thread::sleep_for(std::chrono::microseconds(
          std::uniform_int_distribution<long>(0, static_cast<long>(import_seconds * 0.6e6))(rng)));
      child.send_signal(SIGKILL);
      auto r = child.wait(60s);
      if (r.signal == SIGKILL) ++killed_mid_repair;
      EXPECT_FALSE(has_crash_report(r.err)) << r.err;
    }

    c.check_consistent("after the kill");
    auto again = test::run_process(korvane(c.db(), c.home(), {"import", archive.path.string()}));
    ASSERT_EQ(again.exit_status, 0) << again.err;
    c.check_complete("after the re-import");
    last_urls = archive.urls;
    if (!::testing::Test::HasFailure()) ++survived;
  }
  for (std::size_t i = 0; i < 3; ++i) c.check_url_search(last_urls[(i * 7919) % last_urls.size()]);
  std::printf("crash campaign: %d rounds survived (%d kills during an import, %d during the repairing open)\n",
              survived, killed_mid_import, killed_mid_repair);
}

TEST(CrashImport, KilledServerMidQueueImportLosesAndDuplicatesNothing) {
  test::TempDir dir;
  Campaign c(dir.path());
  const int rounds = long_tests() ? 15 : 3;
  const std::uint64_t seed = campaign_seed();
  std::printf("served crash campaign: seed %llu, %d rounds\n", static_cast<unsigned long long>(seed), rounds);
  std::mt19937_64 rng(seed);
  double import_seconds = 0;

  for (int round = 1; round <= rounds && !::testing::Test::HasFatalFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + " of campaign seed " + std::to_string(seed));
    if (round % 4 == 0) c.reset();
    auto archive = c.archive(static_cast<std::uint64_t>(100 + round), 1500);
    ASSERT_FALSE(archive.urls.empty());
    c.expect(archive);
    {
      Served server(c.db(), c.home());
      ASSERT_NE(server.port(), 0) << server.start_log();
      auto t0 = Clock::now();
      auto queued = server.client().Post("/import", archive.path.string() + "\n", "text/plain");
      ASSERT_TRUE(queued);
      ASSERT_EQ(queued->body, "k");
      // The first round measures a whole import; later rounds kill theirs part-way.
      if (round == 1) {
        auto status = server.wait_for_queue();
        import_seconds = seconds_since(t0);
        ASSERT_TRUE(status["import_queue"][0]["status"].get<std::string>().starts_with("imported")) << status;
        auto finished = server.finish();
        EXPECT_EQ(finished.exit_status, 0) << finished.err;
        c.check_complete("first import through the queue");
        std::printf("one queued import takes %.2f s\n", import_seconds);
        continue;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(
          std::uniform_int_distribution<long>(0, static_cast<long>(import_seconds * 1.2e6))(rng)));
      // Searches wait for the import's database lock; status answers at once.
      EXPECT_FALSE(server.status().is_null());
      server.kill();
      auto r = server.child().wait(60s);
      EXPECT_FALSE(has_crash_report(r.err)) << r.err;
    }
    c.check_consistent("after the killed server");

    Served server(c.db(), c.home());
    ASSERT_NE(server.port(), 0) << server.start_log();
    ASSERT_TRUE(server.client().Post("/import", archive.path.string() + "\n", "text/plain"));
    auto status = server.wait_for_queue();
    ASSERT_TRUE(status["import_queue"][0]["status"].get<std::string>().starts_with("imported")) << status;
    auto page = server.post_json("/search?q=&max=100000");
    ASSERT_TRUE(page.is_object());
    // A page holds at most 1000 posts: every one of those is readable.
    EXPECT_EQ(std::min<std::size_t>(page["total"].get<std::size_t>(), 1000), page["results"].size());
    auto finished = server.finish();
    EXPECT_EQ(finished.exit_status, 0) << finished.err;
    EXPECT_FALSE(has_crash_report(finished.err)) << finished.err;
    c.check_complete("after the queued re-import");
  }
}

}  // namespace
}  // namespace korvane::harden
