// Store behaviour: layout, options, locking, reads and writes, snapshots, clear, errors.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "support/fault_fs.h"
#include "support/test_dir.h"

namespace varnel {
namespace {

using test::TempDir;

// Runs a store through its life in temporary directories: create, write, close, reopen, and
// failures in between. Most tests write inside an inner scope, whose end destroys the handles and
// so closes the store before the next open looks at it. Keys and values are computed from a
// number, so a check can rebuild what entry i must hold without keeping a copy. The Behaviour
// tests repeat under several option sets, and the failure tests put a FaultFs under the store
// through its Config.
std::string value_for(std::uint64_t i, std::size_t len = 100) {
  std::string v = "{\"id\":" + std::to_string(i) + ",\"body\":\"";
  while (v.size() < len) v += static_cast<char>('a' + (i * 7 + v.size()) % 26);
  // The closing quote and brace come on top of len, so the default of 100 gives 102 bytes.
  return v + "\"}";
}

// The number is padded to 12 digits so that byte order equals numeric order: 9 sorts before 10 as
// ...009 and ...010. The tests that count along with an iterator depend on this.
std::string key_for(std::uint64_t i) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "https://example.social/@user/%012llu",
                static_cast<unsigned long long>(i));
  return buf;
}

// A file that cannot be opened reads as an empty string, so a comparison with expected bytes fails
// instead of the read.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(Database, CreateLayoutThenRecoverWithPersistedOptions) {
  TempDir dir;
  std::string path = dir.sub("tables");
  {
    auto db = test::open_ok(Config(path));
    auto ks = test::keyspace_ok(db, "posts", test::posts_options());
    ASSERT_TRUE(ks.insert("k1", "v1").ok());
  }
  EXPECT_EQ(read_file(path + "/version"), std::string("VNL\x03", 4));
  EXPECT_TRUE(std::filesystem::exists(path + "/lock"));
  EXPECT_TRUE(std::filesystem::is_directory(path + "/keyspaces/0"));
  // A clean close moves everything into tables and leaves one empty journal, so the next open
  // replays nothing; the open that writes to it preallocates it.
  std::vector<std::filesystem::path> journals;
  for (auto& e : std::filesystem::directory_iterator(path))
    if (e.path().extension() == ".jnl") journals.push_back(e.path());
  ASSERT_EQ(journals.size(), 1u);
  EXPECT_EQ(std::filesystem::file_size(journals[0]), 0u);

  auto db = test::open_ok(Config(path));
  // Opening alone brings the journal from 0 bytes to 64 MiB (67,108,864), and the search below
  // expects nothing but zeros in it.
  EXPECT_EQ(std::filesystem::file_size(journals[0]), 67'108'864u);
  std::string journal = read_file(journals[0].string());
  EXPECT_EQ(journal.find_first_not_of('\0'), std::string::npos);
  KeyspaceOptions other;
  // A value unlike the stored one, so that options taken from the factory by mistake would show up
  // as 1000 instead of 32,000,000.
  other.max_memtable_size = 1000;
  bool called = false;
  auto ks = db.keyspace("posts", [&] {
    called = true;
    return other;
  });
  ASSERT_TRUE(ks.ok());
  EXPECT_FALSE(called);
  EXPECT_EQ(ks->options().max_memtable_size, 32'000'000u);
  EXPECT_EQ(ks->options().data_block_compression_policy,
            CompressionPolicy{CompressionType::Lz4});
  EXPECT_EQ(ks->get("k1").value(), std::optional<std::string>("v1"));
}

TEST(Database, SecondOpenFailsWithLocked) {
  TempDir dir;
  auto db = test::open_ok(Config(dir.path()));
  // The first handle has to stay alive here, since it is what holds the store locked.
  auto second = Database::open(Config(dir.path()));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind(), ErrorKind::Locked);
  EXPECT_EQ(second.error().to_string(), "VarnelError: Locked");
}

TEST(Database, VersionFileIsChecked) {
  struct Case {
    std::string bytes;
    ErrorKind kind;
  };
  // Versions 2 and 4, on either side of the current 3, are recognised but refused as
  // InvalidVersion; a wrong prefix or a file cut short does not count as a version at all and
  // gives Unrecoverable.
  const Case cases[] = {
      {std::string("VNL\x02", 4), ErrorKind::InvalidVersion},
      {std::string("VNL\x04", 4), ErrorKind::InvalidVersion},
      {std::string("XYZ\x03", 4), ErrorKind::Unrecoverable},
      {"VN", ErrorKind::Unrecoverable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    // The temporary handle is destroyed at the end of its statement, so the store is closed before
    // its version file is overwritten.
    TempDir dir;
    { test::open_ok(Config(dir.path())); }
    // The unnamed stream closes at the semicolon, which puts the bytes in the file before the open
    // below reads it.
    std::ofstream(dir.sub("version"), std::ios::binary | std::ios::trunc) << c.bytes;
    auto db = Database::open(Config(dir.path()));
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.error().kind(), c.kind);
  }
}

TEST(Database, MissingVersionFileOfAnUsedStoreIsDamageNotANewStore) {
  TempDir dir;
  {
    auto db = test::open_ok(Config(dir.path()));
    auto ks = db.keyspace("posts", [] { return KeyspaceOptions(); });
    ASSERT_TRUE(ks.ok());
    ASSERT_TRUE(ks->insert("k", "v").ok());
  }
  // Only the version file goes; the keyspace written above remains in the directory.
  std::filesystem::remove(dir.sub("version"));
  auto db = Database::open(Config(dir.path()));
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().kind(), ErrorKind::Unrecoverable);
  EXPECT_FALSE(std::filesystem::exists(dir.sub("version")));  // nothing created over it
}

TEST(Database, ErrorTexts) {
  struct Case {
    Error error;
    const char* text;
  };
  // The I/O case expects the system's own message for error 28, so it holds on platforms where
  // that number means ENOSPC.
  const Case cases[] = {
      {Error(ErrorKind::Poisoned), "VarnelError: Poisoned"},
      {Error(ErrorKind::InvalidKey, "key may not be empty"), "VarnelError: InvalidKey(key may not be empty)"},
      {Error::checksum_mismatch(1, 2),
       "VarnelError: Storage(LsmTreeError: ChecksumMismatch { got: 1, expected: 2 })"},
      {Error::storage(TreeErrorKind::Decompress, "Lz4"), "VarnelError: Storage(LsmTreeError: Decompress(Lz4))"},
      {Error::io(28, ""), "VarnelError: Io(No space left on device (os error 28))"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

TEST(Database, KeysOutsideTheLimitsAreRefused) {
  TempDir dir;
  auto db = test::open_ok(Config(dir.path()));
  auto ks = test::keyspace_ok(db, "posts");
  auto empty = ks.insert("", "v");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().kind(), ErrorKind::InvalidKey);
  EXPECT_EQ(empty.error().payload(), "key may not be empty");
  // One byte over the limit; the 65,535-byte key further down sits exactly on it, so both sides of
  // the boundary are covered.
  auto huge = ks.insert(std::string(65'536, 'k'), "v");
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().payload(), "keys can be 65535 bytes in length");
  std::string longest(65'535, 'k');
  ASSERT_TRUE(ks.insert(longest, "v").ok());
  EXPECT_EQ(ks.get(longest).value(), std::optional<std::string>("v"));
}

// The behaviour tests run under several configurations.
struct Variant {
  // Becomes the suffix of the test's name, so it must be unique and made of letters, digits and
  // underscores only, as GoogleTest requires.
  const char* name;
  KeyspaceOptions options;
  std::size_t workers;
};

std::vector<Variant> variants() {
  KeyspaceOptions plain = test::tiny_options();
  plain.data_block_compression_policy = {CompressionType::None};
  plain.index_block_compression_policy = {CompressionType::None};
  // With filters off as well as compression, lookups of absent keys must give the right answer
  // without a filter's help.
  plain.filter_bits_per_key = 0;
  return {
      {"posts", test::posts_options(), 1},
      {"tiny", test::tiny_options(), 1},
      {"tiny_two_workers", test::tiny_options(), 2},
      {"tiny_uncompressed", plain, 1},
  };
}

class Behaviour : public ::testing::TestWithParam<Variant> {
 protected:
  // Each call gives a new Config for the same directory, which lets a test close the store and
  // open it again with the variant's worker count.
  Config config() {
    Config c(dir_.path());
    c.worker_threads = GetParam().workers;
    return c;
  }
  TempDir dir_;
};

TEST_P(Behaviour, InsertReplaceRemoveAndIterate) {
  auto db = test::open_ok(config());
  auto ks = test::keyspace_ok(db, "posts", GetParam().options);
  {
    auto it = ks.iter();
    EXPECT_FALSE(it.valid());
    EXPECT_TRUE(it.status().ok());
  }
  // The map receives the same changes as the store and serves as the reference for both point
  // reads and order.
  std::map<std::string, std::string> model;
  std::mt19937_64 rng(7);
  for (int i = 0; i < 3000; ++i) {
    // 3000 steps over 1500 possible keys make many of them replace or remove an earlier entry;
    // about one step in ten is a removal, sometimes of a key that is not there.
    std::string k = key_for(rng() % 1500);
    std::string v = value_for(rng() % 100000, 50 + rng() % 300);
    if (rng() % 10 == 0) {
      ASSERT_TRUE(ks.remove(k).ok());
      model.erase(k);
    } else {
      ASSERT_TRUE(ks.insert(k, v).ok());
      model[k] = v;
    }
  }
  // A failed ASSERT inside this lambda returns from the lambda only, so the test goes on to the
  // lines after the call.
  auto check = [&](Keyspace& k) {
    for (std::uint64_t i = 0; i < 1500; ++i) {
      auto got = k.get(key_for(i));
      ASSERT_TRUE(got.ok()) << got.error().to_string();
      auto want = model.find(key_for(i));
      ASSERT_EQ(got->has_value(), want != model.end()) << key_for(i);
      if (want != model.end()) {
        // The first star unwraps the Result, the second the optional inside it.
        ASSERT_EQ(**got, want->second);
      }
      EXPECT_EQ(k.contains_key(key_for(i)).value(), want != model.end());
    }
    // Both sides are walked in step: the store may not yield more than the map, and the comparison
    // with end() after the loop catches entries it left out.
    auto want = model.begin();
    auto it = k.iter();
    for (; it.valid(); it.next(), ++want) {
      ASSERT_NE(want, model.end());
      ASSERT_EQ(it.key(), want->first);
      ASSERT_EQ(it.value(), want->second);
    }
    EXPECT_TRUE(it.status().ok());
    EXPECT_EQ(want, model.end());
  };
  check(ks);
  // The first check may run while flushes and compactions are under way, the second only after
  // they settle; the contents must be the same.
  db.wait_until_idle();
  check(ks);
}

TEST_P(Behaviour, ClearEmptiesAndSurvivesReopen) {
  {
    auto db = test::open_ok(config());
    auto ks = test::keyspace_ok(db, "posts", GetParam().options);
    for (int i = 0; i < 2000; ++i) ASSERT_TRUE(ks.insert(key_for(i), value_for(i)).ok());
    db.wait_until_idle();
    ASSERT_TRUE(ks.clear().ok());
    EXPECT_FALSE(ks.get(key_for(5)).value().has_value());
    EXPECT_FALSE(ks.iter().valid());
    // Written after the clear, so the reopened store must drop the 2000 older entries and still
    // keep this one.
    ASSERT_TRUE(ks.insert("after", "clear").ok());
    ASSERT_TRUE(db.persist(PersistMode::SyncAll).ok());
  }
  auto db = test::open_ok(config());
  auto ks = test::keyspace_ok(db, "posts", GetParam().options);
  EXPECT_FALSE(ks.get(key_for(5)).value().has_value());
  auto it = ks.iter();
  ASSERT_TRUE(it.valid());
  EXPECT_EQ(it.key(), "after");
  it.next();
  EXPECT_FALSE(it.valid());
}

TEST_P(Behaviour, IterationSeesExactlyItsSnapshot) {
  auto db = test::open_ok(config());
  auto ks = test::keyspace_ok(db, "posts", GetParam().options);
  for (int i = 0; i < 1000; i += 2) ASSERT_TRUE(ks.insert(key_for(i), value_for(i)).ok());
  // The iterator is made before the writer starts, which fixes what it may see: the 500 even keys
  // with their first values.
  auto it = ks.iter();
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < 1000; ++i) {
        // Odd keys are new; even keys get new values; some are removed.
        if (i % 7 == 0) {
          (void)ks.remove(key_for(i));
        } else {
          (void)ks.insert(key_for(i), "changed" + std::to_string(round));
        }
      }
    }
    done = true;
  });
  int seen = 0;
  for (; it.valid(); it.next()) {
    // The nth entry seen must be key 2n, so an odd key slipping in or a removed even key missing
    // fails at once.
    ASSERT_EQ(it.key(), key_for(seen * 2));
    ASSERT_EQ(it.value(), value_for(seen * 2));
    ++seen;
  }
  // The thread uses ks by reference and must end before ks is destroyed.
  writer.join();
  EXPECT_TRUE(it.status().ok());
  EXPECT_EQ(seen, 500);
}

INSTANTIATE_TEST_SUITE_P(Variants, Behaviour, ::testing::ValuesIn(variants()),
                         [](const auto& info) { return std::string(info.param.name); });

// A rotation asked for by the writer leaves the memtable's entries in a table, readable at
// once and after a reopen, and an empty memtable is left alone.
TEST(Database, RequestedRotationWritesTheMemtableToATable) {
  TempDir dir;
  {
    auto db = test::open_ok(Config(dir.path()));
    auto ks = test::keyspace_ok(db, "posts");
    ks.rotate_memtable();  // nothing written yet
    db.wait_until_idle();
    EXPECT_EQ(ks.table_counts().at(0), 0u);
    for (std::uint64_t i = 0; i < 500; ++i) ASSERT_TRUE(ks.insert(key_for(i), value_for(i)).ok());
    // Shows that 500 entries do not reach a table by themselves, so the one counted below comes
    // from the requested rotation.
    ASSERT_EQ(ks.table_counts().at(0), 0u);
    ks.rotate_memtable();
    // The table is written in the background; counting before the store is idle could still find
    // none.
    db.wait_until_idle();
    EXPECT_EQ(ks.sealed_memtable_count(), 0u);
    EXPECT_EQ(ks.table_counts().at(0), 1u);
    ASSERT_TRUE(ks.insert(key_for(500), value_for(500)).ok());  // writes go on after it
    for (std::uint64_t i = 0; i <= 500; i += 50) EXPECT_EQ(ks.get(key_for(i)).value(), value_for(i));
  }
  auto db = test::open_ok(Config(dir.path()));
  auto ks = test::keyspace_ok(db, "posts");
  std::uint64_t n = 0;
  for (auto it = ks.iter(); it.valid(); it.next()) ++n;
  EXPECT_EQ(n, 501u);
}

TEST(Database, ManyKeysAcrossFlushesAndCompactionsReadBackAfterReopen) {
  TempDir dir;
  const std::uint64_t n = test::long_tests() ? 1'000'000 : 100'000;
  KeyspaceOptions o = test::tiny_options();
  o.max_memtable_size = 1 << 20;
  o.leveled_target_size = 1 << 20;
  o.leveled_l0_threshold = 4;
  std::vector<std::uint64_t> order(n);
  for (std::uint64_t i = 0; i < n; ++i) order[i] = i;
  // Shuffled inserts spread each memtable over the whole key range, so the flushed tables overlap
  // and compaction has to merge them. The fixed seed keeps the order the same between runs.
  std::shuffle(order.begin(), order.end(), std::mt19937_64(42));
  {
    auto db = test::open_ok(Config(dir.path()));
    auto ks = test::keyspace_ok(db, "posts", o);
    // Lengths run from 40 to 239 and follow from i, so the checks after the reopen can compute
    // them again.
    for (auto i : order) ASSERT_TRUE(ks.insert(key_for(i), value_for(i, 40 + i % 200)).ok());
    db.wait_until_idle();
    auto counts = ks.table_counts();
    std::size_t deeper = 0;
    // Starts at level 1, because tables in level 0 may come straight from a flush and prove no
    // compaction.
    for (std::size_t l = 1; l < counts.size(); ++l) deeper += counts[l];
    EXPECT_GT(deeper, 0u) << "nothing was compacted";
  }
  auto db = test::open_ok(Config(dir.path()));
  auto ks = test::keyspace_ok(db, "posts", o);
  std::uint64_t i = 0;
  auto it = ks.iter();
  for (; it.valid(); it.next(), ++i) {
    ASSERT_EQ(it.key(), key_for(i));
    ASSERT_EQ(it.value(), value_for(i, 40 + i % 200));
  }
  ASSERT_TRUE(it.status().ok()) << it.status().error().to_string();
  EXPECT_EQ(i, n);
  // A stride of 97 samples the point reads, 1031 of them for 100,000 keys, where the iteration
  // above has already covered every entry.
  for (std::uint64_t j = 0; j < n; j += 97) ASSERT_EQ(ks.get(key_for(j)).value(), value_for(j, 40 + j % 200));
  EXPECT_FALSE(ks.get("https://example.social/missing").value().has_value());
}

TEST(Database, FailedJournalWritePoisonsWritesButNotReads) {
  TempDir dir;
  auto fs = std::make_shared<test::FaultFs>();
  Config c(dir.path());
  c.fs = fs;
  {
    auto db = test::open_ok(c);
    auto ks = test::keyspace_ok(db, "posts");
    ASSERT_TRUE(ks.insert("a", "1").ok());
    // Set after "a" is written, so that the next write to fail is the one for "b".
    fs->fail_nth(test::FaultOp::Write, 1, ENOSPC);
    auto failed = ks.insert("b", "2");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind(), ErrorKind::Io);
    EXPECT_EQ(failed.error().os_error(), ENOSPC);
    EXPECT_TRUE(db.is_poisoned());
    // The failing insert reported the Io error itself; from then on writes, clear and persist are
    // refused as Poisoned.
    EXPECT_EQ(ks.insert("c", "3").error().kind(), ErrorKind::Poisoned);
    EXPECT_EQ(ks.clear().error().kind(), ErrorKind::Poisoned);
    EXPECT_EQ(db.persist(PersistMode::SyncAll).error().kind(), ErrorKind::Poisoned);
    EXPECT_EQ(ks.get("a").value(), std::optional<std::string>("1"));
    EXPECT_FALSE(ks.get("b").value().has_value());
  }
  // A write reported as failed does not come back after a restart either.
  auto db = test::open_ok(Config(dir.path()));
  auto ks = test::keyspace_ok(db, "posts");
  EXPECT_EQ(ks.get("a").value(), std::optional<std::string>("1"));
  EXPECT_FALSE(ks.get("b").value().has_value());
}

// A clean close leaves the journal unallocated; on a full disk the next open cannot allocate
// it again, and the store must still open, read, and accept writes where there is room.
TEST(Database, OpensWhenTheJournalCannotBePreallocated) {
  TempDir dir;
  {
    auto db = test::open_ok(Config(dir.path()));
    ASSERT_TRUE(test::keyspace_ok(db, "posts").insert("a", "1").ok());
  }
  auto fs = std::make_shared<test::FaultFs>();
  Config c(dir.path());
  c.fs = fs;
  // Armed before the open, because it is the open that preallocates the journal.
  fs->fail_nth(test::FaultOp::Preallocate, 1, ENOSPC);
  {
    auto db = test::open_ok(c);
    auto ks = test::keyspace_ok(db, "posts");
    EXPECT_EQ(ks.get("a").value(), std::optional<std::string>("1"));
    ASSERT_TRUE(ks.insert("b", "2").ok());
    ASSERT_TRUE(db.persist(PersistMode::SyncAll).ok());
  }
  auto db = test::open_ok(Config(dir.path()));
  EXPECT_EQ(test::keyspace_ok(db, "posts").get("b").value(), std::optional<std::string>("2"));
}

TEST(Database, FailedSyncPoisons) {
  TempDir dir;
  auto fs = std::make_shared<test::FaultFs>();
  Config c(dir.path());
  c.fs = fs;
  auto db = test::open_ok(c);
  auto ks = test::keyspace_ok(db, "posts");
  ASSERT_TRUE(ks.insert("a", "1").ok());
  fs->fail_nth(test::FaultOp::Sync, 1, EIO);
  // Unlike a failed write, which first returns its Io error, a failed sync is reported as Poisoned
  // by the very call that hit it.
  EXPECT_EQ(db.persist(PersistMode::SyncAll).error().kind(), ErrorKind::Poisoned);
  EXPECT_EQ(ks.insert("b", "2").error().kind(), ErrorKind::Poisoned);
}

TEST(Database, PowerLossKeepsWhatWasSyncedAndNothingHalfWritten) {
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    TempDir dir;
    auto fs = std::make_shared<test::FaultFs>();
    Config c(dir.path());
    c.fs = fs;
    // The two bounds for the check after the restart: synced is how many entries a successful
    // persist has covered, written how many inserts succeeded.
    std::uint64_t synced = 0, written = 0;
    {
      auto db = test::open_ok(c);
      auto ks = test::keyspace_ok(db, "posts", test::tiny_options());
      std::mt19937 rng(round);
      for (int step = 0; step < 40; ++step) {
        int batch = 1 + static_cast<int>(rng() % 60);
        for (int j = 0; j < batch; ++j, ++written)
          ASSERT_TRUE(ks.insert(key_for(written), value_for(written, 500)).ok());
        if (rng() % 3 == 0) {
          ASSERT_TRUE(db.persist(PersistMode::SyncAll).ok());
          synced = written;
        }
      }
      // Even rounds lose power with background work finished, odd ones possibly in the middle of a
      // flush or compaction.
      if (round % 2 == 0) db.wait_until_idle();
      // Happens while db is still open, so its close at the end of the scope comes after the power
      // loss.
      fs->crash();
    }
    // The same file system object is used for the reopen, so it has to work again first.
    fs->revive();
    auto db = test::open_ok(c);
    auto ks = test::keyspace_ok(db, "posts", test::tiny_options());
    std::uint64_t present = 0;
    for (auto it = ks.iter(); it.valid(); it.next(), ++present) {
      ASSERT_EQ(it.key(), key_for(present));  // a prefix of what was written, no gaps
      ASSERT_EQ(it.value(), value_for(present, 500));
    }
    // With 120 entries synced and 150 written, any count from 120 to 150 is right: unsynced
    // entries may survive, but synced ones must.
    EXPECT_GE(present, synced);
    EXPECT_LE(present, written);
  }
}

}  // namespace
}  // namespace varnel
