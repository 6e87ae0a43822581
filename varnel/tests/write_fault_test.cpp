// Failed writes, syncs, renames, creates, preallocations and truncations at each step of the store's work
// (appending to the journal, flushing and compacting, closing, recovering), each followed by a
// clean close or a power loss. Every case must reopen with exactly the entries reported
// written (after a power loss: at least those synced, and never a half-written one), and a
// repair of the store must find the same entries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "support/fault_fs.h"
#include "support/test_dir.h"
#include "varnel/repair.h"

namespace varnel {
namespace {

using test::FaultFs;
using test::FaultOp;
using test::TempDir;

std::string key_for(std::uint64_t i) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "https://example.social/@me/%08llu", static_cast<unsigned long long>(i));
  return buf;
}
std::string value_for(std::uint64_t i) {
  std::string v = "{\"n\":" + std::to_string(i) + ",\"text\":\"";
  while (v.size() < 300 + i % 200) v += static_cast<char>('a' + (i * 13 + v.size()) % 26);
  return v + "\"}";
}

// Flushes and compactions happen only when a step asks for them; compactions write several
// small tables.
KeyspaceOptions options() {
  KeyspaceOptions o;
  o.max_memtable_size = 1 << 20;
  o.leveled_l0_threshold = 3;
  o.leveled_target_size = 32 * 1024;
  o.data_block_size = 1024;
  return o;
}

enum class Step { Append, FlushAndCompact, Close, Recover };
const char* name_of(Step s) {
  switch (s) {
    case Step::Append: return "append";
    case Step::FlushAndCompact: return "flush and compaction";
    case Step::Close: return "close";
    case Step::Recover: return "recovery";
  }
  return "?";
}
const char* name_of(FaultOp op) {
  switch (op) {
    case FaultOp::Write: return "write";
    case FaultOp::Sync: return "sync";
    case FaultOp::Rename: return "rename";
    case FaultOp::Create: return "create";
    case FaultOp::Preallocate: return "preallocate";
    case FaultOp::Truncate: return "truncate";
  }
  return "?";
}

struct Fault {
  FaultOp op;
  int nth;  // 0: no fault (the dry run)
  int err;
  bool power_loss;
};

// What the writer was told: keys below `ok` were reported written, below `synced` durable.
struct Written {
  std::uint64_t ok = 0;
  std::uint64_t synced = 0;
};

bool write_range(Database& db, Keyspace& ks, std::uint64_t from, std::uint64_t to, Written& w) {
  for (std::uint64_t i = from; i < to; ++i) {
    if (!ks.insert(key_for(i), value_for(i)).ok()) return false;
    w.ok = i + 1;
    if (w.ok % 10 == 0) {
      if (!db.persist(PersistMode::SyncAll).ok()) return false;
      w.synced = w.ok;
    }
  }
  return true;
}

// Runs one case in `path` and returns what the writer was told; `calls` receives the number
// of operations of each kind attempted from the step on.
Written run_case(const std::string& path, Step step, const Fault& fault, std::map<FaultOp, int>* calls) {
  auto fs = std::make_shared<FaultFs>();
  fs->skip_real_syncs();
  Config config(path);
  config.fs = fs;
  Written w;
  auto arm = [&] {
    fs->reset_calls();
    if (fault.nth > 0) fs->fail_nth(fault.op, fault.nth, fault.err);
  };
  {
    // Two tables in level 0, the next flush starts a compaction into level 1.
    auto db = test::open_ok(config);
    auto ks = test::keyspace_ok(db, "posts", options());
    EXPECT_TRUE(write_range(db, ks, 0, 100, w));
    ks.rotate_memtable();
    db.wait_until_idle();
    EXPECT_TRUE(write_range(db, ks, 100, 200, w));
    ks.rotate_memtable();
    db.wait_until_idle();
    EXPECT_EQ(ks.table_counts().at(0), 2u);
    if (step == Step::Append) {
      arm();
      write_range(db, ks, 200, 300, w);
    } else {
      EXPECT_TRUE(write_range(db, ks, 200, 300, w));
      if (step == Step::FlushAndCompact) {
        arm();
        ks.rotate_memtable();
        db.wait_until_idle();
      } else if (step == Step::Close) {
        EXPECT_TRUE(write_range(db, ks, 300, 310, w));
        arm();
      } else {
        fs->crash();  // the entries 200..299 are in the journal only
      }
    }
    // Writes after the fault: refused, or kept like the others.
    if (step == Step::Append || step == Step::FlushAndCompact) {
      write_range(db, ks, 300, 310, w);
      if (fault.power_loss) fs->crash();
    }
  }
  if (step == Step::Close && fault.power_loss) fs->crash();
  if (step == Step::Recover) {
    fs->revive();
    arm();
    auto db = Database::open(config);
    if (db.ok()) {
      auto ks = db->keyspace("posts", options);
      if (ks.ok()) {
        db->wait_until_idle();
        write_range(*db, *ks, 300, 310, w);
      }
      if (fault.power_loss) fs->crash();
    }
  }
  for (FaultOp op : {FaultOp::Write, FaultOp::Sync, FaultOp::Rename, FaultOp::Create, FaultOp::Preallocate,
                     FaultOp::Truncate})
    (*calls)[op] = fs->calls(op);
  return w;
}

// A file system without faults whose syncs cost nothing.
std::shared_ptr<FileSystem> quick_fs() {
  auto fs = std::make_shared<FaultFs>();
  fs->skip_real_syncs();
  return fs;
}

// The entries of the store at `path`: they must be keys 0..n-1 with their values.
std::uint64_t check_prefix(const std::string& path) {
  Config config(path);
  config.fs = quick_fs();
  auto db = Database::open(config);
  EXPECT_TRUE(db.ok()) << "a failed write left a store that does not open: " << db.error().to_string();
  if (!db.ok()) return 0;
  auto ks = db->keyspace("posts");
  EXPECT_TRUE(ks.ok());
  if (!ks.ok()) return 0;
  std::uint64_t n = 0;
  auto it = ks->iter();
  for (; it.valid(); it.next(), ++n) {
    EXPECT_EQ(it.key(), key_for(n)) << "a gap: an entry before this one is lost";
    EXPECT_EQ(it.value(), value_for(n));
    if (it.key() != key_for(n)) return n;
  }
  EXPECT_TRUE(it.status().ok()) << it.status().error().to_string();
  for (std::uint64_t i = 0; i < n; i += 37) EXPECT_EQ(ks->get(key_for(i)).value(), value_for(i));
  return n;
}

// Up to `most` numbers spread over 1..count, the first and the last included.
std::vector<int> spread(int count, int most) {
  std::vector<int> out;
  for (int i = 0; i < most && count > 0; ++i) {
    int n = 1 + static_cast<int>(static_cast<long long>(count - 1) * i / std::max(1, most - 1));
    if (out.empty() || out.back() != n) out.push_back(n);
  }
  return out;
}

TEST(WriteFault, EveryFailedOperationOfEveryStepLosesNothingReportedWritten) {
  TempDir dir;
  int run = 0;
  for (Step step : {Step::Append, Step::FlushAndCompact, Step::Close, Step::Recover}) {
    std::map<FaultOp, int> counted;
    {
      SCOPED_TRACE(std::string("dry run of ") + name_of(step));
      std::string path = dir.sub("dry" + std::to_string(run++));
      Written w = run_case(path, step, Fault{FaultOp::Write, 0, 0, false}, &counted);
      ASSERT_EQ(w.ok, 310u);
      ASSERT_EQ(check_prefix(path), 310u);
    }
    for (auto [op, count] : counted) {
      // Every sync, rename, create, preallocation and truncation is a different moment of the
      // work; the many writes are alike, a few of them stand for all.
      int most = op == FaultOp::Write && !test::long_tests() ? 5 : 1000;
      for (int nth : spread(count, most)) {
        for (bool power_loss : {false, true}) {
          // Both endings for every fault in long runs; otherwise they take turns.
          if (!test::long_tests() && power_loss != (nth % 2 == 1)) continue;
          Fault fault{op, nth, nth % 2 == 0 ? EIO : ENOSPC, power_loss};
          SCOPED_TRACE(std::string(name_of(step)) + ": " + name_of(op) + " " + std::to_string(nth) + " of " +
                       std::to_string(count) + (fault.err == EIO ? " EIO" : " ENOSPC") +
                       (power_loss ? ", then power loss" : ", then close"));
          std::string path = dir.sub("case" + std::to_string(run++));
          std::map<FaultOp, int> ignored;
          Written w = run_case(path, step, fault, &ignored);
          std::uint64_t n = check_prefix(path);
          EXPECT_GE(n, w.synced) << "lost entries that were synced";
          EXPECT_LE(n, w.ok) << "an entry reported as failed came back";
          if (!power_loss) {
            EXPECT_EQ(n, w.ok) << "lost entries reported written";
          }
          // A repair of the store finds the same entries.
          auto report = repair(path, path + "-repaired", RepairOptions{quick_fs(), "posts"});
          ASSERT_TRUE(report.ok()) << report.error().to_string();
          EXPECT_EQ(check_prefix(path + "-repaired"), n);
          if (::testing::Test::HasFailure()) return;
        }
      }
    }
  }
}

}  // namespace
}  // namespace varnel
