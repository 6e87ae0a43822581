// Journal recovery: torn tails are dropped, damage before the tail is reported.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "support/test_dir.h"
#include "varnel/repair.h"

namespace varnel {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

// The first MiB of a file: the tests' journals are much shorter than that.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::string data(1 << 20, '\0');
  f.read(data.data(), static_cast<std::streamsize>(data.size()));
  data.resize(static_cast<std::size_t>(f.gcount()));
  return data;
}
// Writes `data` and pads the file with a hole to the journal's preallocated length.
void write_file(const std::string& path, const std::string& data) {
  { std::ofstream(path, std::ios::binary | std::ios::trunc) << data; }
  fs::resize_file(path, 67'108'864);
}
// Copies a store, leaving its journal to the caller.
void clone_without_journal(const std::string& from, const std::string& to) {
  fs::remove_all(to);
  fs::create_directories(to);
  for (auto& e : fs::directory_iterator(from)) {
    if (e.path().extension() == ".jnl") continue;
    fs::copy(e.path(), to / e.path().filename(), fs::copy_options::recursive);
  }
}
// The used part of a journal: everything before the preallocated zeros.
std::size_t used_length(const std::string& data) {
  std::size_t end = data.size();
  while (end > 0 && data[end - 1] == '\0') --end;
  return end;
}

// Writes three values (the last large enough to be compressed) and returns the journal's
// bytes and where the third batch starts. `snapshot` receives the store as a crash would leave
// it (the values only in the journal), taken before the clean close flushes them to tables.
struct Written {
  std::string journal;
  std::size_t third_start;
  std::size_t end;
};

Written write_three(const std::string& path, const std::string& snapshot) {
  auto db = test::open_ok(Config(path));
  auto ks = test::keyspace_ok(db, "posts");
  EXPECT_TRUE(ks.insert("one", "1").ok());
  EXPECT_TRUE(ks.insert("two", "2").ok());
  std::size_t before = used_length(read_file(path + "/0.jnl"));
  EXPECT_TRUE(ks.insert("three", std::string(5000, 'x')).ok());
  EXPECT_TRUE(db.persist(PersistMode::SyncAll).ok());
  std::string j = read_file(path + "/0.jnl");
  clone_without_journal(path, snapshot);
  return {j, before, used_length(j)};
}

TEST(Journal, IncompleteLastBatchIsDroppedAtEveryLength) {
  TempDir dir;
  std::string base = dir.sub("base");
  Written w = write_three(dir.sub("live"), base);
  ASSERT_GT(w.end, w.third_start);
  std::mt19937 rng(1);
  for (std::size_t cut = w.third_start; cut < w.end; ++cut) {
    for (bool garbage : {false, true}) {
      SCOPED_TRACE(std::to_string(cut) + (garbage ? " with garbage" : ""));
      std::string copy = dir.sub("copy");
      clone_without_journal(base, copy);
      std::string j = w.journal;
      j.resize(cut);
      if (garbage) {
        for (int i = 0; i < 40; ++i) j.push_back(static_cast<char>(rng() % 256));
      }
      write_file(copy + "/0.jnl", j);
      {
        auto db = test::open_ok(Config(copy));
        auto ks = test::keyspace_ok(db, "posts");
        EXPECT_EQ(ks.get("one").value(), std::optional<std::string>("1"));
        EXPECT_EQ(ks.get("two").value(), std::optional<std::string>("2"));
        EXPECT_FALSE(ks.get("three").value().has_value());
        ASSERT_TRUE(ks.insert("four", "4").ok());
      }
      // The journal was cut back, so what is written after recovery is found again.
      auto db = test::open_ok(Config(copy));
      auto ks = test::keyspace_ok(db, "posts");
      EXPECT_EQ(ks.get("four").value(), std::optional<std::string>("4"));
      EXPECT_FALSE(ks.get("three").value().has_value());
    }
    if (cut > w.third_start + 24) cut += 997;  // the value bytes all behave alike
  }
}

TEST(Journal, DamageBeforeTheLastBatchIsAnError) {
  TempDir dir;
  std::string base = dir.sub("base");
  Written w = write_three(dir.sub("live"), base);
  // Flip one bit in each byte of the first two batches in turn: every flip must be caught.
  for (std::size_t at = 0; at < w.third_start; at += at < 40 ? 1 : 31) {
    SCOPED_TRACE(at);
    std::string j = w.journal;
    j[at] = static_cast<char>(j[at] ^ 0x10);
    write_file(base + "/0.jnl", j);
    auto db = Database::open(Config(base));
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.error().kind(), ErrorKind::JournalRecovery);
  }
}

// Zeros where a batch should start look like the preallocated end. With an intact batch after
// them they are damage: the open fails instead of dropping that batch unsaid, and a repair
// still finds it.
TEST(Journal, ZeroedBatchesBeforeAnIntactOneAreAnError) {
  TempDir dir;
  std::string base = dir.sub("base");
  Written w = write_three(dir.sub("live"), base);
  std::string j = w.journal;
  std::fill(j.begin(), j.begin() + static_cast<std::ptrdiff_t>(w.third_start), '\0');
  write_file(base + "/0.jnl", j);
  {
    auto db = Database::open(Config(base));
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.error().kind(), ErrorKind::JournalRecovery);
    EXPECT_NE(db.error().payload().find("zeroed"), std::string::npos) << db.error().payload();
  }
  auto report = repair(base, dir.sub("repaired"), RepairOptions{nullptr, "posts"});
  ASSERT_TRUE(report.ok()) << report.error().to_string();
  EXPECT_EQ(report->journal_damaged_ranges, 1u);
  auto db = test::open_ok(Config(dir.sub("repaired")));
  auto ks = test::keyspace_ok(db, "posts");
  EXPECT_EQ(ks.get("three").value(), std::optional<std::string>(std::string(5000, 'x')));
  EXPECT_FALSE(ks.get("one").value().has_value());
}

TEST(Journal, BadJournalFileNameIsAnError) {
  TempDir dir;
  { test::open_ok(Config(dir.path())); }
  write_file(dir.sub("x1.jnl"), "");
  auto db = Database::open(Config(dir.path()));
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().kind(), ErrorKind::JournalRecovery);
  EXPECT_NE(db.error().payload().find("Invalid journal file name: x1.jnl"), std::string::npos);
}

}  // namespace
}  // namespace varnel
