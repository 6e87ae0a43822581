// Repair: every readable entry of a store's tables and journals, copied into a new store.
#include "varnel/repair.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "db/meta.h"
#include "journal/journal.h"
#include "table/table.h"
#include "tree/manifest.h"
#include "util/coding.h"
#include "util/log.h"
#include "varnel/database.h"

namespace varnel {
namespace {
// Rebuilds a store by reading its tables and journals twice and inserting the surviving entries
// into a new database. Salvager first finds the source files, then feeds their entries to a
// callback. The first pass records the newest sequence number and type of each key, along with the
// catalog's values; from these come the names and options of the keyspaces. The second pass copies
// the values that match those records. Both passes share Salvager's state_ map, so find_sources
// must run first and the first pass must finish before copying starts.
constexpr std::string_view kTarget = "varnel::repair";

// Accepts decimal digits followed by the suffix: "12.sst" gives 12, while ".sst" and "1a.sst" are
// refused. *n is set on success only.
bool parse_number_name(const std::string& name, std::string_view suffix, std::uint64_t* n) {
  if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
    return false;
  std::uint64_t v = 0;
  for (std::size_t i = 0; i + suffix.size() < name.size(); ++i) {
    // The bound is tested before multiplying, so v * 10 + 9 still fits in 64 bits. A few numbers
    // just below the 64-bit maximum are refused as well.
    if (name[i] < '0' || name[i] > '9' || v > (~0ull - 9) / 10) return false;
    v = v * 10 + static_cast<std::uint64_t>(name[i] - '0');
  }
  *n = v;
  return true;
}

// The newest entry seen of a key.
struct Newest {
  std::uint64_t seq = 0;
  ValueType type = ValueType::Value;
  // Set once pass 2 has copied the key, because the same version can turn up in both a journal and
  // a table.
  bool written = false;
};

// What pass 1 learns of one keyspace. Values are left out of `newest`, so memory grows with the
// number and size of keys and not with the data.
struct KeyspaceState {
  std::map<std::string, Newest, std::less<>> newest;
  std::map<std::string, std::string, std::less<>> meta_values;  // the catalog only
  std::uint64_t cleared_at = 0;  // entries older than a clear are gone
};

// An entry of any source: keyspace, key, sequence number, type, value.
using EntrySink = std::function<Status(std::uint64_t, std::string_view, std::uint64_t, ValueType, std::string_view)>;

// Holds the list of source files and reads them on request. read_all can run repeatedly over the
// same list, which the two passes rely on.
class Salvager {
 public:
  Salvager(std::shared_ptr<FileSystem> fs, std::string source) : fs_(std::move(fs)), source_(std::move(source)) {}

  // An unreadable keyspaces folder is just noted, since the journals may still hold entries;
  // failing to list the store's own folder ends the repair.
  Status find_sources(RepairReport& report) {
    auto dirs = fs_->list_dir(source_ + "/keyspaces");
    if (dirs.ok()) {
      for (const auto& d : *dirs) {
        std::uint64_t id;
        // The added dot lets the number parser check a bare folder name: "3" becomes "3." and
        // gives 3, while "3.tmp" fails on its inner dot.
        if (!parse_number_name(d + ".", ".", &id)) continue;
        find_tables(id, source_ + "/keyspaces/" + d, report);
      }
    } else {
      report.notes.push_back("the keyspaces folder cannot be read: " + dirs.error().to_string());
    }
    auto names = fs_->list_dir(source_);
    if (!names.ok()) return std::move(names).error();
    std::vector<std::uint64_t> numbers;
    for (const auto& name : *names) {
      std::uint64_t n;
      if (parse_number_name(name, ".jnl", &n)) numbers.push_back(n);
    }
    // Sorted as numbers, 9.jnl comes before 10.jnl; sorted as text it would come after.
    std::sort(numbers.begin(), numbers.end());
    for (auto n : numbers) journals_.push_back(journal_path(source_, n));
    return {};
  }

  // Calls `sink` for every readable entry; damage goes to the report when `report` is given.
  Status read_all(const EntrySink& sink, RepairReport* report) {
    // One log gathers the damage of all the tables, so its totals are added to the report once,
    // after the loop.
    auto damage = std::make_shared<DamageLog>();
    for (const auto& [id, path] : tables_) {
      // The table is opened with a blank TableMeta rather than the manifest's, so this also works
      // when the manifest is lost.
      TableMeta meta;
      auto t = Table::open(*fs_, path, meta, nullptr);
      if (!t.ok()) {
        if (report) {
          ++report->unreadable_files;
          report->notes.push_back(path + ": nothing readable (" + t.error().to_string() + ")");
        }
        continue;
      }
      if (report) ++report->tables_read;
      Table::Iter it(*t, damage);
      for (it.seek_to_first(); it.valid(); it.next()) {
        std::string_view ikey = it.key();
        // Shorter keys are dropped before the helpers below take the internal key apart.
        if (ikey.size() < 8) continue;
        if (auto s = sink(id, user_key_of(ikey), seqno_of(ikey), type_of(ikey), it.value()); !s.ok()) return s;
      }
      // Entries handed to the sink before the iterator stopped are kept; the error is added as a
      // note.
      if (!it.status().ok() && report) report->notes.push_back(path + ": " + it.status().error().to_string());
    }
    if (report) {
      report->damaged_blocks += damage->blocks;
      for (auto& n : damage->notes) report->notes.push_back(n);
    }
    for (const auto& path : journals_) {
      auto file = fs_->open(path, OpenMode::Read);
      if (!file.ok()) {
        if (report) {
          ++report->unreadable_files;
          report->notes.push_back(path + ": cannot be opened (" + file.error().to_string() + ")");
        }
        continue;
      }
      auto salvaged = salvage_journal(**file, [&](std::uint64_t seq, std::vector<JournalItem>& items) -> Status {
        for (auto& item : items) {
          // A clear has no key, so it goes straight into state_ and not to the sink. Taking the
          // maximum makes the order of journals irrelevant and the second pass harmless.
          if (item.clear) {
            auto& st = state_[item.keyspace];
            st.cleared_at = std::max(st.cleared_at, seq);
            continue;
          }
          if (auto s = sink(item.keyspace, item.key, seq, item.type, item.value); !s.ok()) return s;
        }
        return {};
      });
      if (!salvaged.ok()) {
        if (report) {
          ++report->unreadable_files;
          report->notes.push_back(path + ": " + salvaged.error().to_string());
        }
        continue;
      }
      if (report) {
        ++report->journals_read;
        report->journal_damaged_ranges += salvaged->damaged_ranges;
        for (auto& n : salvaged->notes) report->notes.push_back(path + ": " + n);
      }
    }
    return {};
  }

  // Keyed by keyspace id, with 0 for the catalog. find_tables and read_all add to it, and repair
  // reads and updates it directly.
  std::map<std::uint64_t, KeyspaceState> state_;

 private:
  // With an intact manifest: the tables it lists and those written after it (an interrupted
  // flush); tables it replaced may hold entries deleted since. Without one: every table.
  void find_tables(std::uint64_t id, const std::string& dir, RepairReport& report) {
    // Creates the state even if no entry is ever found, so that a named but empty keyspace is
    // still made in the new store.
    state_[id];
    bool found = false;
    auto m = read_manifest(*fs_, dir, &found);
    std::set<std::uint64_t> listed;
    bool trust = m.ok() && found;
    if (trust) {
      for (auto& level : m->levels)
        for (auto& t : level) listed.insert(t.id);
    } else {
      report.notes.push_back(dir + "/manifest: " + (m.ok() ? "missing" : "damaged (" + m.error().to_string() + ")") +
                             ", every table is read");
    }
    auto names = fs_->list_dir(dir);
    if (!names.ok()) {
      report.notes.push_back(dir + ": cannot be listed (" + names.error().to_string() + ")");
      return;
    }
    std::set<std::uint64_t> present;
    for (const auto& name : *names) {
      std::uint64_t t;
      if (!parse_number_name(name, ".sst", &t)) continue;
      present.insert(t);
      // With tables 4 and 6 listed and a next id of 7, table 5 is skipped as replaced, while 4, 6
      // and 7 are read.
      if (trust && listed.count(t) == 0 && t < m->next_table_id) continue;
      tables_.emplace_back(id, dir + "/" + name);
    }
    // A listed table without a file means lost data, so it counts as an unreadable file.
    for (auto t : listed) {
      if (present.count(t) == 0) {
        ++report.unreadable_files;
        report.notes.push_back(dir + "/" + std::to_string(t) + ".sst: listed in the manifest but missing");
      }
    }
  }

  std::shared_ptr<FileSystem> fs_;
  std::string source_;
  std::vector<std::pair<std::uint64_t, std::string>> tables_;
  std::vector<std::string> journals_;
};

}  // namespace

Result<RepairReport> repair(const std::string& source, const std::string& target, const RepairOptions& options) {
  auto fs = options.fs ? options.fs : default_file_system();
  // Checked before anything is opened, so a repair does not mix its output with existing files.
  if (fs->exists(target)) return Error(ErrorKind::Io, "the repair's target " + target + " exists already");
  // The lock object lives until the function returns, keeping the source locked through both
  // passes.
  auto lock = fs->lock(source + "/lock");
  if (!lock.ok()) return std::move(lock).error();
  log(LogLevel::Info, kTarget, "Repairing {} into {}", quote_path(source), quote_path(target));

  RepairReport report;
  Salvager salvager(fs, source);
  if (auto s = salvager.find_sources(report); !s.ok()) return std::move(s).error();

  // Pass 1: the newest version of every key (values kept for the catalog only).
  auto& state = salvager.state_;
  // Sources come in no useful order, so the newest version is known only after all are read.
  // Deletions are recorded too: a deletion at 9 must hide a value at 5 found later.
  auto remember = [&](std::uint64_t ks, std::string_view key, std::uint64_t seq, ValueType type,
                      std::string_view value) -> Status {
    auto& st = state[ks];
    auto it = st.newest.find(key);
    if (it == st.newest.end()) it = st.newest.emplace(std::string(key), Newest{}).first;
    else if (it->second.seq >= seq) return {};
    it->second.seq = seq;
    it->second.type = type;
    // Replaced together with the sequence number, so the stored value belongs to the version in
    // `newest`.
    if (ks == 0) st.meta_values[std::string(key)] = std::string(value);
    return {};
  };
  if (auto s = salvager.read_all(remember, &report); !s.ok()) return std::move(s).error();

  // The catalog: names and options of the keyspaces.
  std::map<std::uint64_t, std::string> names;
  std::map<std::uint64_t, std::map<std::string, std::string>> option_entries;
  for (const auto& [key, newest] : state[0].newest) {
    // Deleted catalog records and those at or before a clear name nothing any more.
    if (newest.type != ValueType::Value || newest.seq <= state[0].cleared_at) continue;
    const std::string& value = state[0].meta_values[key];
    std::string name, entry;
    std::uint64_t id;
    // The size is tested before get_u64 reads eight bytes from the value.
    if (parse_meta_name_key(key, &name) && value.size() == 8) {
      names[get_u64(value.data())] = name;
    } else if (parse_meta_option_key(key, &id, &entry)) {
      option_entries[id][entry] = value;
    }
  }
  std::vector<std::uint64_t> unnamed;
  std::set<std::string> taken;
  for (auto& [id, n] : names) taken.insert(n);
  // Keyspaces with entries but no catalog name still get recovered; those without entries are
  // dropped.
  for (auto& [id, st] : state)
    if (id != 0 && names.count(id) == 0 && !st.newest.empty()) unnamed.push_back(id);
  for (auto id : unnamed) {
    std::string name = "recovered-" + std::to_string(id);
    // The caller's name can serve one keyspace, so it is used if exactly one is unnamed and no
    // catalog name equals it. Otherwise keyspace 7 becomes "recovered-7".
    if (unnamed.size() == 1 && !options.name_for_unnamed.empty() && taken.count(options.name_for_unnamed) == 0)
      name = options.name_for_unnamed;
    report.notes.push_back("keyspace " + std::to_string(id) + " is not named in the catalog; recovered as " + name);
    names[id] = name;
  }

  // Pass 2: the newest version of each key, when it is a value, into the new store.
  Config config(target);
  config.fs = fs;
  auto db = Database::open(std::move(config));
  if (!db.ok()) return std::move(db).error();
  std::map<std::uint64_t, Keyspace> out;
  std::map<std::uint64_t, std::uint64_t> counts;
  for (auto& [id, name] : names) {
    // A name without any state had no folder, entry or clear in the source; id 0 is the catalog,
    // which is not copied as user data.
    if (state.count(id) == 0 || id == 0) continue;
    auto entries = option_entries.find(id);
    auto ks = entries == option_entries.end() ? db->keyspace(name)
                                               : db->keyspace(name, [&] { return decode_options(entries->second); });
    if (!ks.ok()) return std::move(ks).error();
    out.emplace(id, std::move(ks).value());
    counts[id] = 0;
  }
  auto copy = [&](std::uint64_t ks, std::string_view key, std::uint64_t seq, ValueType type,
                  std::string_view value) -> Status {
    if (ks == 0 || type != ValueType::Value) return {};
    auto& st = state[ks];
    auto it = st.newest.find(key);
    // A value is copied if it is the newest version, not yet written and later than the last
    // clear. With cleared_at 9, a value at 9 is dropped and one at 10 stays.
    if (it == st.newest.end() || it->second.seq != seq || it->second.written || seq <= st.cleared_at) return {};
    auto target_ks = out.find(ks);
    if (target_ks == out.end()) return {};
    if (auto s = target_ks->second.insert(key, value); !s.ok()) return s;
    it->second.written = true;
    ++counts[ks];
    return {};
  };
  // No report is passed, since pass 1 has already counted the same damage.
  if (auto s = salvager.read_all(copy, nullptr); !s.ok()) return std::move(s).error();
  // The copied data is synced before the report is returned, so a reported success does not rest
  // on unsynced writes.
  if (auto s = db->persist(PersistMode::SyncAll); !s.ok()) return std::move(s).error();
  for (auto& [id, n] : counts) report.keyspaces.push_back({names[id], id, n});
  log(LogLevel::Info, kTarget, "Repair done: {} damaged blocks, {} unreadable files", report.damaged_blocks,
      report.unreadable_files);
  return report;
}

}  // namespace varnel
