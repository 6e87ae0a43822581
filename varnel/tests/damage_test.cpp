// Damaged files at rest: every kind of file of a closed store deleted, truncated, zeroed or
// with bytes flipped. Each case must open with every entry, or fail to open loudly, never
// lose entries silently; and a repair must recover every entry outside the damaged bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "support/fault_fs.h"
#include "support/test_dir.h"
#include "table/table.h"
#include "varnel/repair.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

constexpr int kKeys = 3000;
constexpr int kJournalKeys = 200;  // after the kKeys, in the journal only

std::string key_of(int i) { return "https://example.social/@me/" + std::to_string(100000 + i); }
std::string value_of(int i) {
  std::string v = "{\"n\":" + std::to_string(i) + ",\"text\":\"";
  for (int j = 0; j < 200; ++j) v += static_cast<char>('a' + (i * 31 + j * 7) % 26);
  return v + "\"}";
}

KeyspaceOptions small_tables() {
  KeyspaceOptions o;
  o.max_memtable_size = 96 * 1024;  // many tables, and compactions between them
  o.leveled_target_size = 128 * 1024;
  return o;
}

// A store holding kKeys entries in "posts" spread over several tables and levels, and
// kJournalKeys more that only reached the journal before a power loss.
void make_store(const std::string& path) {
  {
    auto db = test::open_ok(Config(path));
    auto ks = test::keyspace_ok(db, "posts", small_tables());
    for (int i = 0; i < kKeys; ++i) ASSERT_TRUE(ks.insert(key_of(i), value_of(i)).ok());
    // Overwritten and deleted entries: a repair must keep the newest version only.
    for (int i = 0; i < kKeys; i += 10) ASSERT_TRUE(ks.insert(key_of(i), value_of(i) + "v2").ok());
    for (int i = 5; i < kKeys; i += 50) ASSERT_TRUE(ks.remove(key_of(i)).ok());
    db.wait_until_idle();
  }
  auto fs = std::make_shared<test::FaultFs>();
  Config config(path);
  config.fs = fs;
  auto db = test::open_ok(config);
  auto ks = test::keyspace_ok(db, "posts", small_tables());
  for (int i = kKeys; i < kKeys + kJournalKeys; ++i) ASSERT_TRUE(ks.insert(key_of(i), value_of(i)).ok());
  ASSERT_TRUE(db.persist(PersistMode::SyncAll).ok());
  fs->crash();
}

// The journal's used part: the preallocated zeros after it read like the end of the file, and
// copying them for every case would cost 64 MiB each.
void trim_journals(const fs::path& store) {
  for (auto& e : fs::directory_iterator(store)) {
    if (e.path().extension() != ".jnl") continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), {});
    std::size_t end = data.find_last_not_of('\0');
    fs::resize_file(e.path(), end == std::string::npos ? 0 : end + 1);
  }
}

std::map<std::string, std::string> expected() {
  std::map<std::string, std::string> m;
  for (int i = 0; i < kKeys; ++i) {
    if (i % 50 == 5) continue;
    m[key_of(i)] = value_of(i) + (i % 10 == 0 ? "v2" : "");
  }
  for (int i = kKeys; i < kKeys + kJournalKeys; ++i) m[key_of(i)] = value_of(i);
  return m;
}

std::set<std::string> journal_keys() {
  std::set<std::string> keys;
  for (int i = kKeys; i < kKeys + kJournalKeys; ++i) keys.insert(key_of(i));
  return keys;
}

enum class Fault { Delete, Truncate, Zero, Flip };
enum class Target { Version, MetaManifest, MetaTable, PostsManifest, PostsTable, Journal };

const char* name_of(Fault f) {
  switch (f) {
    case Fault::Delete: return "delete";
    case Fault::Truncate: return "truncate";
    case Fault::Zero: return "zero";
    case Fault::Flip: return "flip";
  }
  return "?";
}
const char* name_of(Target t) {
  switch (t) {
    case Target::Version: return "version";
    case Target::MetaManifest: return "catalog manifest";
    case Target::MetaTable: return "catalog table";
    case Target::PostsManifest: return "posts manifest";
    case Target::PostsTable: return "posts table";
    case Target::Journal: return "journal";
  }
  return "?";
}

std::vector<fs::path> files_with(const fs::path& dir, const std::string& ext) {
  std::vector<fs::path> out;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ext) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// The posts keyspace's folder: the one that is not the catalog.
fs::path posts_dir(const fs::path& store) {
  for (auto& e : fs::directory_iterator(store / "keyspaces"))
    if (e.path().filename() != "0") return e.path();
  return {};
}

fs::path target_file(const fs::path& store, Target t) {
  switch (t) {
    case Target::Version: return store / "version";
    case Target::MetaManifest: return store / "keyspaces/0/manifest";
    case Target::MetaTable: return files_with(store / "keyspaces/0", ".sst").front();
    case Target::PostsManifest: return posts_dir(store) / "manifest";
    case Target::PostsTable: {
      // The largest table: it holds most entries.
      auto tables = files_with(posts_dir(store), ".sst");
      return *std::max_element(tables.begin(), tables.end(),
                               [](auto& a, auto& b) { return fs::file_size(a) < fs::file_size(b); });
    }
    case Target::Journal: return files_with(store, ".jnl").back();
  }
  return {};
}

// The user keys of a table, read before it is damaged.
std::set<std::string> keys_in_table(const fs::path& path) {
  std::set<std::string> keys;
  auto fs = default_file_system();
  auto t = Table::open(*fs, path.string(), TableMeta{}, nullptr);
  if (!t.ok()) return keys;
  Table::Iter it(*t);
  for (it.seek_to_first(); it.valid(); it.next()) keys.insert(std::string(user_key_of(it.key())));
  return keys;
}

void damage(const fs::path& file, Fault f) {
  auto size = fs::file_size(file);
  switch (f) {
    case Fault::Delete: fs::remove(file); return;
    case Fault::Truncate: fs::resize_file(file, size / 2); return;
    case Fault::Zero:
    case Fault::Flip: {
      std::fstream io(file, std::ios::in | std::ios::out | std::ios::binary);
      std::uint64_t at = size / 2, n = std::min<std::uint64_t>(f == Fault::Zero ? 64 : 4, size - at);
      std::string bytes(n, '\0');
      io.seekg(static_cast<std::streamoff>(at));
      io.read(bytes.data(), static_cast<std::streamsize>(n));
      for (auto& c : bytes) c = f == Fault::Zero ? '\0' : static_cast<char>(c ^ 0x5a);
      io.seekp(static_cast<std::streamoff>(at));
      io.write(bytes.data(), static_cast<std::streamsize>(n));
      return;
    }
  }
}

std::map<std::string, std::string> read_all(Keyspace& ks, Status* status) {
  std::map<std::string, std::string> m;
  auto it = ks.iter();
  for (; it.valid(); it.next()) m[std::string(it.key())] = std::string(it.value());
  *status = it.status();
  return m;
}

TEST(Damage, EveryFileKindEveryFaultOpensWhole_OrFailsLoudly_AndRepairRecoversTheRest) {
  TempDir dir;
  const fs::path pristine = dir.sub("pristine");
  make_store(pristine.string());
  trim_journals(pristine);
  const auto want = expected();
  int run = 0;
  for (Target target : {Target::Version, Target::MetaManifest, Target::MetaTable, Target::PostsManifest,
                        Target::PostsTable, Target::Journal}) {
    for (Fault fault : {Fault::Delete, Fault::Truncate, Fault::Zero, Fault::Flip}) {
      SCOPED_TRACE(std::string(name_of(fault)) + " " + name_of(target));
      const fs::path store = dir.sub("case" + std::to_string(run));
      const fs::path repaired = dir.sub("repaired" + std::to_string(run));
      ++run;
      fs::copy(pristine, store, fs::copy_options::recursive);
      fs::path file = target_file(store, target);
      ASSERT_TRUE(fs::exists(file)) << file;
      // What the damage may cost: the entries of the damaged table or journal, nothing else.
      std::set<std::string> at_risk;
      if (target == Target::PostsTable) at_risk = keys_in_table(file);
      if (target == Target::Journal) at_risk = journal_keys();
      // Entries cut off with the end of a journal or deleted with it are no longer there to be
      // found; an open cannot tell that from a power loss before they were written.
      const bool cut_off = target == Target::Journal && (fault == Fault::Delete || fault == Fault::Truncate);
      damage(file, fault);

      {
        auto db = Database::open(Config(store.string()));
        if (db.ok()) {
          auto ks = db->keyspace("posts");
          ASSERT_TRUE(ks.ok()) << ks.error().to_string();
          Status status;
          auto got = read_all(*ks, &status);
          if (status.ok()) {
            // Opened and read to the end: then nothing may be missing or wrong.
            for (auto& [k, v] : want) {
              auto g = got.find(k);
              if (g == got.end() && cut_off && at_risk.count(k)) continue;
              ASSERT_TRUE(g != got.end()) << "silently lost " << k;
              ASSERT_EQ(g->second, v) << k;
            }
            if (!cut_off) {
              EXPECT_EQ(got.size(), want.size());
            }
            if (cut_off) {
              // What the cut left is all found: the journal's entries up to the cut.
              int kept = 0;
              while (kept < kJournalKeys && got.count(key_of(kKeys + kept))) ++kept;
              for (int i = kept; i < kJournalKeys; ++i) ASSERT_FALSE(got.count(key_of(kKeys + i))) << i;
              if (fault == Fault::Truncate) {
                EXPECT_GT(kept, kJournalKeys / 4);
              }
            }
          } else {
            EXPECT_FALSE(at_risk.empty()) << "a read failed though no table was damaged: "
                                          << status.error().to_string();
          }
        }
        // A failed open is loud by construction (an error); what matters is what follows.
      }

      auto report = repair(store.string(), repaired.string(), RepairOptions{nullptr, "posts"});
      ASSERT_TRUE(report.ok()) << report.error().to_string();
      auto db = Database::open(Config(repaired.string()));
      ASSERT_TRUE(db.ok()) << db.error().to_string();
      auto ks = db->keyspace("posts");
      ASSERT_TRUE(ks.ok());
      Status status;
      auto got = read_all(*ks, &status);
      ASSERT_TRUE(status.ok());
      std::size_t lost = 0;
      for (auto& [k, v] : want) {
        auto g = got.find(k);
        if (g == got.end()) {
          ++lost;
          ASSERT_TRUE(at_risk.count(k)) << "repair lost " << k << " which no damage touched";
          continue;
        }
        // A damaged block may hide a newer version of one of its own keys, never of others.
        if (g->second != v) ASSERT_TRUE(at_risk.count(k)) << k;
      }
      for (auto& [k, v] : got) ASSERT_TRUE(want.count(k) || at_risk.count(k)) << "deleted key came back: " << k;
      if (lost > 0 && !cut_off) {
        EXPECT_GT(report->damaged_blocks + report->unreadable_files + report->journal_damaged_ranges, 0u);
      }
      // A few changed bytes cost the block or the batches they are in, not the table or journal.
      if (target == Target::PostsTable && (fault == Fault::Flip || fault == Fault::Zero)) {
        EXPECT_LE(lost, 40u) << "of " << at_risk.size();
      }
      if (target == Target::Journal && (fault == Fault::Flip || fault == Fault::Zero)) {
        EXPECT_LE(lost, 2u) << "of " << at_risk.size();
      }
      // The damaged store is left as it was found (a journal that opened was flushed into
      // tables and removed as usual by the open's close).
      if (fault != Fault::Delete && !(target == Target::Journal && cut_off)) {
        EXPECT_TRUE(fs::exists(file));
      }
    }
  }
}

TEST(Damage, MissingManifestIsRebuiltFromTheTablesAndNoTableIsRemoved) {
  TempDir dir;
  const std::string path = dir.sub("store");
  make_store(path);
  auto tables = files_with(posts_dir(path), ".sst");
  ASSERT_GT(tables.size(), 1u);
  fs::remove(posts_dir(path) / "manifest");
  {
    auto db = test::open_ok(Config(path));
    auto ks = test::keyspace_ok(db, "posts");
    Status status;
    EXPECT_EQ(read_all(ks, &status), expected());
    ASSERT_TRUE(status.ok());
    for (auto& [k, v] : expected()) ASSERT_EQ(ks.get(k).value(), std::optional<std::string>(v)) << k;
    for (int i = 5; i < kKeys; i += 50) ASSERT_EQ(ks.get(key_of(i)).value(), std::nullopt);
    // Writes after the rebuild win over the rebuilt tables.
    ASSERT_TRUE(ks.insert(key_of(1), "new").ok());
    EXPECT_EQ(ks.get(key_of(1)).value(), std::optional<std::string>("new"));
  }
  auto db = test::open_ok(Config(path));
  auto ks = test::keyspace_ok(db, "posts");
  EXPECT_EQ(ks.get(key_of(1)).value(), std::optional<std::string>("new"));
  EXPECT_EQ(ks.get(key_of(2)).value(), std::optional<std::string>(value_of(2)));
}

TEST(Damage, DamagedManifestIsSetAsideAndRebuilt) {
  TempDir dir;
  const std::string path = dir.sub("store");
  make_store(path);
  damage(posts_dir(path) / "manifest", Fault::Flip);
  auto db = test::open_ok(Config(path));
  auto ks = test::keyspace_ok(db, "posts");
  Status status;
  EXPECT_EQ(read_all(ks, &status), expected());
  bool set_aside = false;
  for (auto& e : fs::recursive_directory_iterator(fs::path(path) / "damaged"))
    set_aside = set_aside || e.path().filename() == "manifest";
  EXPECT_TRUE(set_aside);
}

TEST(Damage, SalvagingIterationSkipsADamagedBlockAndCountsIt) {
  TempDir dir;
  const std::string path = dir.sub("store");
  make_store(path);
  auto tables = files_with(posts_dir(path), ".sst");
  auto biggest = *std::max_element(tables.begin(), tables.end(),
                                   [](auto& a, auto& b) { return fs::file_size(a) < fs::file_size(b); });
  auto at_risk = keys_in_table(biggest);
  damage(biggest, Fault::Flip);
  auto db = test::open_ok(Config(path));
  auto ks = test::keyspace_ok(db, "posts");
  Status status;
  read_all(ks, &status);
  EXPECT_FALSE(status.ok());  // the ordinary iteration stops at the damage

  auto log = std::make_shared<DamageLog>();
  std::map<std::string, std::string> got;
  auto it = ks.iter_salvaging(log);
  for (; it.valid(); it.next()) got[std::string(it.key())] = std::string(it.value());
  EXPECT_TRUE(it.status().ok());
  EXPECT_EQ(log->blocks, 1u);
  ASSERT_EQ(log->notes.size(), 1u);
  EXPECT_NE(log->notes[0].find(biggest.filename().string()), std::string::npos) << log->notes[0];
  std::size_t lost = 0;
  for (auto& [k, v] : expected()) {
    if (got.count(k)) continue;
    ++lost;
    EXPECT_TRUE(at_risk.count(k)) << k;
  }
  EXPECT_GT(lost, 0u);
  EXPECT_LE(lost, 40u);
}

}  // namespace
}  // namespace varnel
