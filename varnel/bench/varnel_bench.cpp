// Side-by-side benchmark: varnel and LevelDB on one workload of post-like records.
//
//   varnel_bench [--num=1000000] [--reads=100000] [--dir=/tmp/varnel-bench] [--seed=1]
//
// Fill (random order, no per-write sync, one sync at the end), random point reads, one full
// ordered scan, reopen after a clean close, and size on disk. Prints one line per workload
// with both figures and the ratio (LevelDB time / varnel time; >1 means varnel is faster).
#include <fmt/format.h>
#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/filter_policy.h>
#include <leveldb/write_batch.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <thread>

#include "varnel/varnel.h"

namespace {

using Clock = std::chrono::steady_clock;
// Times the same inserts, lookups, scan and reopen on two stores and prints them side by side.
// main draws one Workload from a seeded generator, and run_varnel and run_leveldb only read it, so
// both stores see the same keys, values and order. Each returns a Figures; its byte count comes
// from the scan and later feeds the throughput line. The stores live in separate subdirectories
// that main empties first, and each is closed before its size is measured.
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

const char* kWords[] = {"the", "of", "and", "to", "in", "is", "you", "that", "it", "he", "was",
                        "for", "on", "are", "as", "with", "his", "they", "at", "be", "this",
                        "from", "have", "or", "by", "one", "had", "not", "but", "what", "all",
                        "were", "when", "we", "there", "can", "an", "your", "which", "their",
                        "mastodon", "fediverse", "coffee", "morning", "release", "photo",
                        "weekend", "garden", "train", "music", "reading", "#caturday", "code",
                        "rust", "linux", "today", "tomorrow", "really", "great", "thanks"};

// Zero padding to 18 digits gives keys equal length, so bytewise order is also numeric order. For
// example, i = 1 ends in 000000100000007919.
std::string key_for(std::uint64_t i) {
  return fmt::format("https://mastodon.social/users/someone/statuses/{:018}", 100'000'000'000 + i * 7919);
}

// A BSON-like JSON record of an ActivityStreams post, about `size` bytes.
std::string make_value(std::mt19937_64& rng, std::uint64_t i, std::size_t size) {
  std::string body;
  // For a size of 2000 this stops once the body has 850 bytes. Adding on the left, not subtracting
  // from size, keeps a size below 1150 from wrapping around; it gives an empty body.
  while (body.size() + 1150 < size) {
    body += kWords[rng() % (sizeof kWords / sizeof *kWords)];
    body += ' ';
  }
  // Doubled braces print as single ones, and {0} repeats the key throughout. The date arguments
  // are single digits, so the timestamp keeps its width: i = 0 gives 2021-01-10T00:20:11Z.
  std::string v = fmt::format(
      R"({{"source_type":"activitystreams","data":{{"id":"{0}/activity","type":"Create",)"
      R"("actor":"https://mastodon.social/users/someone","published":"2021-0{1}-1{2}T0{3}:2{4}:11Z",)"
      R"("to":["https://www.w3.org/ns/activitystreams#Public"],)"
      R"("cc":["https://mastodon.social/users/someone/followers"],)"
      R"("object":{{"id":"{0}","type":"Note","summary":null,"inReplyTo":null,)"
      R"("url":"https://mastodon.social/@someone/{5}","attributedTo":"https://mastodon.social/users/someone",)"
      R"("sensitive":false,"conversation":"tag:mastodon.social,2021:objectId={5}:objectType=Conversation",)"
      R"("content":"<p>{6}</p>","contentMap":{{"en":"<p>{6}</p>"}},"attachment":[],"tag":[],)"
      R"("replies":{{"id":"{0}/replies","type":"Collection","first":{{"type":"CollectionPage","next":"{0}/replies?only_other_accounts=true&page=true","partOf":"{0}/replies","items":[]}}}}}}}}}})",
      key_for(i), 1 + i % 9, i % 10, i % 10, i % 10, 100000 + i, body);
  return v;
}

struct Figures {
  double fill = 0, gets = 0, scan = 0, reopen = 0;
  std::uint64_t bytes = 0, scanned = 0, found = 0;
};

std::uint64_t dir_size(const std::string& dir) {
  std::uint64_t n = 0;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    // Allocated blocks: a preallocated but unused journal takes no room.
    struct stat st;
    // st_blocks counts 512-byte units whatever the file system's block size. A file whose stat
    // fails is left out of the sum.
    if (::stat(e.path().c_str(), &st) == 0) n += static_cast<std::uint64_t>(st.st_blocks) * 512;
  }
  return n;
}

// order is a permutation of 0 to num - 1, so each key is inserted once. lookups are drawn from the
// same range and may repeat, so each of them names an inserted key.
struct Workload {
  std::uint64_t num;
  std::uint64_t reads;
  std::vector<std::uint64_t> order;
  std::vector<std::uint64_t> lookups;
  std::vector<std::string> pool;  // values, reused with the key id mixed in
};

// Ids 0 and 4096 share a pool entry in main's pool of 4096, so the id is written over the text at
// offset 60 to tell them apart. Overwriting keeps the length, and the fixed text of make_value is
// longer than the 72 bytes this can reach. The copy is made inside the timed fill of both stores.
std::string value_of(const Workload& w, std::uint64_t i) {
  std::string v = w.pool[i % w.pool.size()];
  auto id = std::to_string(i);
  std::memcpy(v.data() + 60, id.data(), std::min<std::size_t>(id.size(), 12));
  return v;
}

// Takes effect only on the first open; on the reopen the keyspace exists and its persisted options
// apply.
varnel::KeyspaceOptions posts_options() {
  varnel::KeyspaceOptions o;
  o.data_block_compression_policy = {varnel::CompressionType::Lz4};
  o.index_block_compression_policy = {varnel::CompressionType::Lz4};
  o.max_memtable_size = 32'000'000;
  return o;
}

varnel::Config varnel_config(const std::string& dir) {
  varnel::Config c(dir);
  c.cache_size = 32'000'000;
  c.max_journaling_size = 128'000'000;
  // hardware_concurrency may return 0 when the count is unknown, which also selects one worker.
  c.worker_threads = std::thread::hardware_concurrency() < 8 ? 1 : 2;
  return c;
}

// Exits on failure instead of returning, so callers may use a Result right after passing its error
// here.
void check(const varnel::Status& s) {
  if (!s.ok()) {
    fmt::print(stderr, "varnel: {}\n", s.error().to_string());
    std::exit(1);
  }
}

// The inner block drops the iterator, keyspace and database handles, which closes the store. The
// reopen clock starts after that, so the time to close is not counted.
Figures run_varnel(const Workload& w, const std::string& dir) {
  Figures f;
  {
    auto db = varnel::Database::open(varnel_config(dir));
    if (!db.ok()) check(db.error());
    auto ks = db->keyspace("posts", posts_options);
    if (!ks.ok()) check(ks.error());
    auto t = Clock::now();
    for (auto i : w.order) check(ks->insert(key_for(i), value_of(w, i)));
    // Inserts only hand their data to the OS, so the final sync belongs inside the fill time.
    check(db->persist(varnel::PersistMode::SyncAll));
    f.fill = since(t);
    t = Clock::now();
    for (auto i : w.lookups) {
      auto v = ks->get(key_for(i));
      if (!v.ok()) check(v.error());
      if (v->has_value()) ++f.found;
    }
    f.gets = since(t);
    t = Clock::now();
    auto it = ks->iter();
    for (; it.valid(); it.next()) {
      ++f.scanned;
      f.bytes += it.key().size() + it.value().size();
    }
    // A block that cannot be read also makes valid() false, so without this a scan cut short would
    // pass as complete.
    check(it.status());
    f.scan = since(t);
  }
  auto t = Clock::now();
  {
    auto db = varnel::Database::open(varnel_config(dir));
    if (!db.ok()) check(db.error());
    auto ks = db->keyspace("posts", posts_options);
    if (!ks.ok()) check(ks.error());
    // Read before the handles go out of scope, to leave the second close out of the figure.
    f.reopen = since(t);
  }
  return f;
}

Figures run_leveldb(const Workload& w, const std::string& dir) {
  Figures f;
  leveldb::Options o;
  o.create_if_missing = true;
  o.write_buffer_size = 32'000'000;  // the memtable size varnel's posts keyspace uses
  // LevelDB does not take ownership of the cache or filter, so both must outlive the two opens
  // below. The cache capacity equals varnel's, and 10 bits per key is varnel's default filter
  // setting.
  std::unique_ptr<leveldb::Cache> cache(leveldb::NewLRUCache(32'000'000));
  std::unique_ptr<const leveldb::FilterPolicy> filter(leveldb::NewBloomFilterPolicy(10));
  o.block_cache = cache.get();
  o.filter_policy = filter.get();
  leveldb::DB* raw = nullptr;
  auto die = [](const leveldb::Status& s) {
    if (!s.ok()) {
      fmt::print(stderr, "leveldb: {}\n", s.ToString());
      std::exit(1);
    }
  };
  die(leveldb::DB::Open(o, dir, &raw));
  {
    // Owns the database for this block only: LevelDB locks its directory, so the first instance
    // must be gone before the reopen.
    std::unique_ptr<leveldb::DB> db(raw);
    auto t = Clock::now();
    leveldb::WriteOptions wo;
    for (auto i : w.order) die(db->Put(wo, key_for(i), value_of(w, i)));
    leveldb::WriteOptions sync;
    sync.sync = true;
    // An empty batch written with sync set forces the log to disk, the counterpart of varnel's
    // persist call.
    leveldb::WriteBatch empty;
    die(db->Write(sync, &empty));
    f.fill = since(t);
    t = Clock::now();
    std::string v;
    for (auto i : w.lookups) {
      auto s = db->Get(leveldb::ReadOptions(), key_for(i), &v);
      if (s.ok()) ++f.found;
    }
    f.gets = since(t);
    t = Clock::now();
    // Declared after db and therefore destroyed before it, as LevelDB requires of its iterators.
    std::unique_ptr<leveldb::Iterator> it(db->NewIterator(leveldb::ReadOptions()));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      ++f.scanned;
      f.bytes += it->key().size() + it->value().size();
    }
    die(it->status());
    f.scan = since(t);
  }
  auto t = Clock::now();
  die(leveldb::DB::Open(o, dir, &raw));
  f.reopen = since(t);
  delete raw;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t num = 1'000'000, reads = 100'000, seed = 1;
  std::string dir = "/tmp/varnel-bench";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Each substr offset is the length of its prefix. Unknown arguments are ignored, and stoull
    // throws on text that does not start with a number.
    if (a.rfind("--num=", 0) == 0) num = std::stoull(a.substr(6));
    else if (a.rfind("--reads=", 0) == 0) reads = std::stoull(a.substr(8));
    else if (a.rfind("--dir=", 0) == 0) dir = a.substr(6);
    else if (a.rfind("--seed=", 0) == 0) seed = std::stoull(a.substr(7));
  }
  Workload w{num, reads, {}, {}, {}};
  // Pool, shuffle and lookups draw from this one generator in turn, so reordering these steps
  // changes the workload a given seed produces.
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 4096; ++i) w.pool.push_back(make_value(rng, static_cast<std::uint64_t>(i), 2000));
  w.order.resize(num);
  for (std::uint64_t i = 0; i < num; ++i) w.order[i] = i;
  std::shuffle(w.order.begin(), w.order.end(), rng);
  for (std::uint64_t i = 0; i < reads; ++i) w.lookups.push_back(rng() % num);
  std::size_t avg = 0;
  for (auto& v : w.pool) avg += v.size();
  fmt::print("workload: {} keys of {} bytes, values of ~{} bytes, {} random gets\n", num,
             key_for(0).size(), avg / w.pool.size(), reads);

  // Everything under dir is deleted, so --dir must name a directory whose contents may be lost.
  // Otherwise an earlier run's entries would still be in the stores.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  Figures v = run_varnel(w, dir + "/varnel");
  std::uint64_t v_size = dir_size(dir + "/varnel");
  Figures l = run_leveldb(w, dir + "/leveldb");
  std::uint64_t l_size = dir_size(dir + "/leveldb");

  fmt::print("{:<14}{:>14}{:>14}{:>10}\n", "workload", "varnel", "leveldb", "ratio");
  // The ratio is b / a, so 2 s for varnel and 3 s for LevelDB print 1.50. Both times share a unit,
  // which cancels out.
  auto row = [](const char* name, double a, double b, const char* unit) {
    fmt::print("{:<14}{:>11.3f} {:<2}{:>11.3f} {:<2}{:>10.2f}\n", name, a, unit, b, unit, b / a);
  };
  row("fill", v.fill, l.fill, "s");
  row("random get", v.gets, l.gets, "s");
  row("scan", v.scan, l.scan, "s");
  row("reopen", v.reopen * 1000, l.reopen * 1000, "ms");
  // Same direction as the times: above 1 means varnel takes less room.
  fmt::print("{:<14}{:>11.1f} MB{:>11.1f} MB{:>10.2f}\n", "size on disk", v_size / 1e6, l_size / 1e6,
             static_cast<double>(l_size) / static_cast<double>(v_size));
  // In a complete run, found equals reads and scanned equals num for both stores; other numbers
  // mean the timings do not compare equal work.
  fmt::print("checks: varnel found {}/{} scanned {}; leveldb found {}/{} scanned {}\n", v.found,
             reads, v.scanned, l.found, reads, l.scanned);
  // The byte counts are keys plus values as the iterator returns them, not their compressed size
  // on disk.
  fmt::print("throughput: fill {:.1f} / {:.1f} MB/s, get {:.0f} / {:.0f} ops/s, scan {:.1f} / {:.1f} MB/s\n",
             v.bytes / v.fill / 1e6, l.bytes / l.fill / 1e6, reads / v.gets, reads / l.gets,
             v.bytes / v.scan / 1e6, l.bytes / l.scan / 1e6);
  return 0;
}
