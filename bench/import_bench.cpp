// Import benchmark: generated Mastodon archives imported by korvane's import command and, side
// by side, by a SQLite FTS5 peer (record keyed by URL, the same text fields indexed, one
// commit). Each import runs in a fresh child process so its peak memory is its own.
//
//   import_bench [--posts=100000,1000000] [--media=0.01] [--seed=1] [--dir=/tmp/kor-import-bench]
//                [--keep]
//
// With --corpus=DIR it runs the reference corpus instead (DIR/archive-N.zip and DIR/N/posts.jsonl,
// as the corpus's make-archive.sh writes them): korvane imports the archive, the FTS5 peer loads
// the flattened posts.jsonl in one transaction with a synced commit, alternating for --rounds
// pairs; each run reports wall and CPU time, peak memory, bytes written and the database's size.
//
//   import_bench --corpus=DIR [--posts=100000] [--rounds=3] [--dir=/tmp/kor-import-bench]
//                [--korvane=BIN] [--peer=BIN] [--busy]
//
// --korvane=BIN imports with that korvane binary (`BIN --db-path DB import ARCHIVE`) instead of
// the import code linked here; --peer=BIN loads with the shared FTS5 peer (`BIN build JSONL DB`)
// instead of the one here; --busy keeps one core busy with a spinning process meanwhile, as a
// person's laptop often is.
#include <simdjson.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <openssl/sha.h>

#include "cli/import_command.h"
#include "common/log.h"
#include "db/database.h"
#include "input/archive_container.h"
#include "support/archive_gen.h"

namespace fs = std::filesystem;
using namespace korvane;

// Measures what an import costs by running it as a separate process, by default this same
// executable started again with a --child option. The parent either generates Mastodon archives
// and runs both engines once on each, or, given a corpus, alternates the engines for several
// rounds and compares medians. Both paths end in run_process, which spawns, waits and collects
// time, memory, bytes written and database size into a Measure. An import child reports success
// through its exit code and writes its messages to stderr, while the parent prints the tables.
// Unless --keep is given, a database is deleted once it has been measured.
extern char** environ;

namespace {

// Serves parent and child alike: run_child passes child, archive and db back in as arguments, and
// parse reads them the same way. media and seed matter just for generated archives, rounds, busy
// and the two binaries just for the corpus.
struct Options {
  std::vector<std::uint64_t> posts{100000, 1000000};
  double media = 0.01;
  std::uint64_t seed = 1;
  fs::path dir = "/tmp/kor-import-bench";
  bool keep = false;
  fs::path corpus;
  int rounds = 3;
  fs::path korvane_binary;
  fs::path peer_binary;
  bool busy = false;
  // Child mode.
  std::string child;
  // For the fts5-jsonl child this is the path of posts.jsonl, not of a zip.
  fs::path archive;
  // A directory for the SQLite children, which create posts.sqlite inside it.
  fs::path db;
};

// Cuts off one number per pass: "100000,1000000" gives 100000, then goes on with "1000000". A
// trailing comma is harmless because the rest is then empty, but an empty item in the middle makes
// stoull throw.
std::vector<std::uint64_t> parse_list(std::string_view text) {
  std::vector<std::uint64_t> out;
  while (!text.empty()) {
    auto comma = text.find(',');
    out.push_back(std::stoull(std::string(text.substr(0, comma))));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
  }
  return out;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Returns nullopt when the prefix differs, which lets the chain below go on to the next flag.
    // substr clamps to the argument's length, so an argument shorter than the flag just fails to
    // match.
    auto value = [&](std::string_view flag) -> std::optional<std::string> {
      if (a.substr(0, flag.size()) == flag) return std::string(a.substr(flag.size()));
      return std::nullopt;
    };
    if (auto v = value("--posts=")) o.posts = parse_list(*v);
    else if (auto v = value("--media=")) o.media = std::stod(*v);
    else if (auto v = value("--seed=")) o.seed = std::stoull(*v);
    else if (auto v = value("--dir=")) o.dir = *v;
    else if (a == "--keep") o.keep = true;
    else if (auto v = value("--corpus=")) o.corpus = *v;
    else if (auto v = value("--rounds=")) o.rounds = std::stoi(*v);
    else if (auto v = value("--korvane=")) o.korvane_binary = *v;
    else if (auto v = value("--peer=")) o.peer_binary = *v;
    else if (a == "--busy") o.busy = true;
    else if (auto v = value("--child=")) o.child = *v;
    else if (auto v = value("--archive=")) o.archive = *v;
    else if (auto v = value("--db=")) o.db = *v;
    else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      std::exit(2);
    }
  }
  return o;
}

// ------------------------------------------------------------------------------------------
// Children

int korvane_child(const Options& o) {
  auto opened = db::Database::open(o.db);
  if (!opened.ok()) {
    std::fprintf(stderr, "open: %s\n", opened.error().display().c_str());
    return 1;
  }
  auto shared = db::make_shared_database(std::move(opened).value());
  cli::ImportCommand command{{o.archive}, false};
  auto r = cli::cli_import(shared, command);
  // Gives up this function's hold on the database while still in the measured process; if it is
  // the last one, the cost of closing is counted too.
  shared.reset();
  return r.ok() ? 0 : 1;
}

// Declared ahead because fts5_jsonl_child calls it before its definition.
std::string sv(simdjson::simdjson_result<std::string_view> r);

// The peer on the reference corpus: posts.jsonl already holds the flattened fields.
int fts5_jsonl_child(const Options& o) {
  fs::create_directories(o.db);
  sqlite3* db = nullptr;
  if (sqlite3_open((o.db / "posts.sqlite").c_str(), &db) != SQLITE_OK) return 1;
  // An SQL error ends the child with a non-zero code, which the parent shows as FAILED.
  auto exec = [&](const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      std::fprintf(stderr, "sqlite: %s\n", err);
      std::exit(1);
    }
  };
  exec("PRAGMA journal_mode=WAL");
  // In WAL mode, FULL syncs the log at commit, so the COMMIT below waits for storage and that wait
  // is part of the measured time.
  exec("PRAGMA synchronous=FULL");
  // WITHOUT ROWID keeps the records in the primary key's own tree, so finding a URL needs no
  // second index.
  exec("CREATE TABLE IF NOT EXISTS posts(url TEXT PRIMARY KEY, record BLOB) WITHOUT ROWID");
  // url is stored but not searchable. No content option is set, so FTS5 also keeps a copy of the
  // column texts, which adds to the bytes written and to the database size.
  exec("CREATE VIRTUAL TABLE IF NOT EXISTS fts USING fts5(url UNINDEXED, id, author, summary, body, attachment_types,"
       " attachments, privacy, flags, source)");
  // One transaction spans the whole load; without it, each insert would be a commit with its own
  // sync.
  exec("BEGIN");
  sqlite3_stmt* put = nullptr;
  sqlite3_stmt* idx = nullptr;
  // OR IGNORE turns a repeated URL into an insert that changes no row, which the test on
  // sqlite3_changes below relies on.
  sqlite3_prepare_v2(db, "INSERT OR IGNORE INTO posts(url, record) VALUES(?1, ?2)", -1, &put, nullptr);
  sqlite3_prepare_v2(db,
                     "INSERT INTO fts(url, id, author, summary, body, attachment_types, attachments, privacy, flags, "
                     "source) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
                     -1, &idx, nullptr);
  std::ifstream in(o.archive);
  std::string line;
  simdjson::ondemand::parser parser;
  std::uint64_t posts = 0;
  // The order is that of the ten parameters of the fts INSERT. Positions 0 and 9 are also used
  // directly, as the key and the record of posts, so a reordering has to change those uses too.
  const char* kFields[] = {"url", "id", "author", "summary", "body", "attachment_types", "attachments", "privacy", "flags",
                           "source"};
  while (std::getline(in, line)) {
    // simdjson needs readable padding after the JSON, which a line from getline does not promise;
    // this makes a padded copy.
    simdjson::padded_string padded(line);
    simdjson::ondemand::document doc;
    // Returns before COMMIT, so a line rejected here leaves the load uncommitted and the run
    // marked as failed.
    if (parser.iterate(padded).get(doc)) return 1;
    std::string values[10];
    // Looking up a key on the document searches on from the current position and wraps around, so
    // the fields may come in another order than in the file. sv copies the text, as a view would
    // be tied to the parser's buffers.
    for (int f = 0; f < 10; ++f) values[f] = sv(doc[kFields[f]].get_string());
    // SQLITE_STATIC makes SQLite use the string without copying it. That holds because values
    // lives until the end of this pass, after both statements have been stepped and reset.
    sqlite3_bind_text(put, 1, values[0].data(), static_cast<int>(values[0].size()), SQLITE_STATIC);
    sqlite3_bind_blob(put, 2, values[9].data(), static_cast<int>(values[9].size()), SQLITE_STATIC);
    sqlite3_step(put);
    sqlite3_reset(put);
    // Zero changes mean the URL was already stored, so the text is not indexed a second time and
    // the post is not counted.
    if (sqlite3_changes(db) != 1) continue;
    for (int f = 0; f < 10; ++f) {
      sqlite3_bind_text(idx, f + 1, values[f].data(), static_cast<int>(values[f].size()), SQLITE_STATIC);
    }
    sqlite3_step(idx);
    sqlite3_reset(idx);
    ++posts;
  }
  // sqlite3_close refuses a connection that still has unfinalized statements, so both go first.
  sqlite3_finalize(put);
  sqlite3_finalize(idx);
  exec("COMMIT");
  // Moves the log into posts.sqlite and cuts the log to zero length, so the size taken afterwards
  // does not count the same pages twice.
  exec("PRAGMA wal_checkpoint(TRUNCATE)");
  sqlite3_close(db);
  std::fprintf(stderr, "fts5 stored %llu posts\n", static_cast<unsigned long long>(posts));
  return 0;
}

// get returns a non-zero error code on failure, so a field that is missing, null or not a string
// becomes an empty string. Callers cannot tell these cases from a field that is really empty.
std::string sv(simdjson::simdjson_result<std::string_view> r) {
  std::string_view s;
  return std::move(r).get(s) ? std::string() : std::string(s);
}

// Reads the Mastodon zip itself and flattens the outbox into the ten fields that fts5_jsonl_child
// finds ready-made. Media entries become files beside the database, and outbox items become rows
// keyed by URL, where the first item with a URL wins. The database work is one transaction,
// committed after the walk.
int sqlite_child(const Options& o) {
  fs::create_directories(o.db / "media");
  sqlite3* db = nullptr;
  if (sqlite3_open((o.db / "posts.sqlite").c_str(), &db) != SQLITE_OK) return 1;
  auto exec = [&](const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      std::fprintf(stderr, "sqlite: %s\n", err);
      std::exit(1);
    }
  };
  exec("PRAGMA journal_mode=WAL");
  exec("CREATE TABLE IF NOT EXISTS posts(url TEXT PRIMARY KEY, record BLOB) WITHOUT ROWID");
  // The text fields korvane indexes, the whole source record among them.
  exec("CREATE VIRTUAL TABLE IF NOT EXISTS fts USING fts5(url UNINDEXED, id, author, summary, body, attachment_types,"
       " attachments, privacy, flags, source)");
  exec("BEGIN");
  sqlite3_stmt* put = nullptr;
  sqlite3_stmt* idx = nullptr;
  sqlite3_prepare_v2(db, "INSERT OR IGNORE INTO posts(url, record) VALUES(?1, ?2)", -1, &put, nullptr);
  sqlite3_prepare_v2(db,
                     "INSERT INTO fts(url, id, author, summary, body, attachment_types, attachments, privacy, flags, "
                     "source) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
                     -1, &idx, nullptr);

  auto wrapper = input::ArchiveWrapper::create(o.archive);
  if (!wrapper.ok()) return 1;
  auto walker = wrapper->decoder();
  if (!walker.ok()) return 1;
  std::uint64_t posts = 0;
  auto walked = walker->for_each([&](std::uint32_t, std::string_view path, input::FileGetter& file) -> Result<void> {
    // 18 is the length of "media_attachments/", slash included.
    if (path.substr(0, 18) == "media_attachments/") {
      std::string bytes = file.read_bytes();
      unsigned char digest[SHA256_DIGEST_LENGTH];
      // Hashes the path, not the content, so equal files under two paths are stored twice. The
      // name is 64 hex digits without a slash, which keeps the media directory flat.
      SHA256(reinterpret_cast<const unsigned char*>(path.data()), path.size(), digest);
      std::string name;
      // The width of two keeps leading zeros, so byte 10 becomes "0a" and names have a fixed
      // length.
      for (unsigned char c : digest) name += fmt::format("{:02x}", c);
      std::ofstream(o.db / "media" / name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      return ok();
    }
    if (path != "outbox.json") return ok();
    // Asks for room beyond the text because the parser works on this buffer directly; iterate is
    // given the capacity so that it can check for the padding.
    std::string text = file.read_text(simdjson::SIMDJSON_PADDING);
    simdjson::ondemand::parser parser;
    simdjson::ondemand::document doc;
    if (parser.iterate(text.data(), text.size(), text.capacity()).get(doc)) return Error("bad outbox");
    for (auto element : doc["orderedItems"].get_array()) {
      simdjson::ondemand::object item;
      // An element that is not an object is passed over and the rest of the outbox is still read.
      if (element.get_object().get(item)) continue;
      std::string_view raw;
      // A view of the item's JSON inside text, used without a copy both as the stored record and
      // as the indexed source.
      if (item.raw_json().get(raw)) return Error("bad item");
      // raw_json has moved past the whole object, so it must be rewound before its fields can be
      // looked up.
      item.reset();
      std::string type = sv(item["type"].get_string());
      std::string id = sv(item["id"].get_string());
      std::string author = sv(item["actor"].get_string());
      std::string url, summary, body, attachment_types, attachments, flags;
      std::string privacy = "public";
      // A boost is keyed by its own id, and its body is "RT " followed by the object when that is
      // a string. Its summary, attachments and flags stay empty.
      if (type == "Announce") {
        url = id;
        body = "RT " + sv(item["object"].get_string());
      } else {
        simdjson::ondemand::object object;
        // Activities other than boosts whose object is not embedded have no text to index, so they
        // are skipped.
        if (item["object"].get_object().get(object)) continue;
        url = sv(object["url"].get_string());
        summary = sv(object["summary"].get_string());
        body = sv(object["content"].get_string());
        // A null inReplyTo comes back from sv as an empty string, so the flag is set just for
        // posts that name a parent.
        if (!sv(object["inReplyTo"].get_string()).empty()) flags += " reply";
        simdjson::ondemand::array list;
        // A missing or null attachment list gives an error code and leaves both attachment texts
        // empty.
        if (!object["attachment"].get_array().get(list)) {
          for (auto a : list) {
            simdjson::ondemand::object att;
            if (a.get_object().get(att)) continue;
            // The leading space separates the entries: two images give " image/png image/jpeg",
            // which the tokenizer can split.
            attachment_types += " " + sv(att["mediaType"].get_string());
            attachments += " " + sv(att["name"].get_string());
          }
        }
      }
      // Bound without a copy: url lives to the end of this pass and raw points into text, so both
      // outlast the step and the reset.
      sqlite3_bind_text(put, 1, url.data(), static_cast<int>(url.size()), SQLITE_STATIC);
      sqlite3_bind_blob(put, 2, raw.data(), static_cast<int>(raw.size()), SQLITE_STATIC);
      sqlite3_step(put);
      sqlite3_reset(put);
      // As in fts5_jsonl_child, a URL that was already stored adds nothing to the index or the
      // count.
      if (sqlite3_changes(db) == 1) {
        int column = 0;
        // The order must match the fts INSERT. column is raised before use, so url binds to 1 and
        // raw, as the source, to 10.
        for (const std::string_view v : {std::string_view(url), std::string_view(id), std::string_view(author),
                                         std::string_view(summary), std::string_view(body),
                                         std::string_view(attachment_types), std::string_view(attachments),
                                         std::string_view(privacy), std::string_view(flags), raw}) {
          sqlite3_bind_text(idx, ++column, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
        }
        sqlite3_step(idx);
        sqlite3_reset(idx);
        ++posts;
      }
    }
    return ok();
  });
  sqlite3_finalize(put);
  sqlite3_finalize(idx);
  exec("COMMIT");
  sqlite3_close(db);
  std::fprintf(stderr, "sqlite stored %llu posts\n", static_cast<unsigned long long>(posts));
  // The commit above also runs after a walk that stopped early; the exit code tells the parent
  // that the import is incomplete.
  return walked.ok() ? 0 : 1;
}

// ------------------------------------------------------------------------------------------
// Parent

struct Measure {
  // False by default, so the empty Measure returned after a failed spawn counts as a failure.
  bool ok = false;
  double seconds = 0;
  double cpu_seconds = 0;
  double peak_mb = 0;
  double written_mb = 0;
  double db_mb = 0;
};

// Adds up file lengths, not allocated blocks, in units of 1024 * 1024 bytes. A directory that does
// not exist makes the iterator equal to end at once, and the result is 0.
double tree_mb(const fs::path& dir) {
  std::uint64_t bytes = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) bytes += it->file_size(ec);
  }
  return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

// The bytes a child that has exited but is not yet reaped had written to storage.
std::uint64_t bytes_written_by(pid_t pid) {
  std::ifstream io(fmt::format("/proc/{}/io", pid));
  std::string key;
  std::uint64_t value = 0;
  // The file holds pairs such as "write_bytes: 4096". Reading by whitespace leaves the colon on
  // the key, hence the colon in the comparison. A file that cannot be opened gives 0.
  while (io >> key >> value) {
    if (key == "write_bytes:") return value;
  }
  return 0;
}

// Takes args by value because argv needs writable pointers into strings that stay alive until
// posix_spawn returns. The first argument has to be a path, since posix_spawn does not search
// PATH.
pid_t spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// Runs `args` to its end: wall and CPU time, peak memory, bytes written, the size of `db`.
Measure run_process(const std::vector<std::string>& args, const fs::path& db) {
  // Started before the spawn, so process start-up is part of the wall time for both engines.
  auto start = std::chrono::steady_clock::now();
  const pid_t pid = spawn(args);
  if (pid < 0) return {};
  siginfo_t info{};
  waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);  // exited, still readable in /proc
  std::uint64_t written = bytes_written_by(pid);
  int status = 0;
  rusage usage{};
  // Reaps the child, after which its /proc entry is gone; the bytes written therefore have to be
  // read before this call.
  wait4(pid, &status, 0, &usage);
  Measure m;
  m.written_mb = static_cast<double>(written) / (1024.0 * 1024.0);
  // Taken before tree_mb runs, so scanning the database directory is not charged to the import.
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // ru_maxrss is in KiB on Linux: 204,800 becomes 200 MB.
  m.peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
  m.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                  static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  m.db_mb = tree_mb(db);
  return m;
}

Measure run_child(const std::string& kind, const fs::path& archive, const fs::path& db) {
  // The link names the running executable whatever the working directory or argv[0] is.
  std::string self = fs::read_symlink("/proc/self/exe").string();
  return run_process({self, "--child=" + kind, "--archive=" + archive.string(), "--db=" + db.string()}, db);
}

// One import of the corpus by engine 0 (korvane) or 1 (the FTS5 peer).
Measure run_engine(const Options& o, int engine, const fs::path& archive, const fs::path& jsonl, const fs::path& db) {
  if (engine == 0 && !o.korvane_binary.empty()) {
    return run_process({o.korvane_binary.string(), "--db-path", db.string(), "import", archive.string()}, db);
  }
  if (engine == 1 && !o.peer_binary.empty()) {
    // The outside peer is given a file path inside db, so the directory has to exist first.
    // Keeping the file in there also lets tree_mb measure both engines the same way.
    fs::create_directories(db);
    return run_process({o.peer_binary.string(), "build", jsonl.string(), (db / "fts.db").string()}, db);
  }
  // The FTS5 child gets posts.jsonl through the same --archive option that carries the zip for
  // korvane.
  return run_child(engine == 0 ? "korvane" : "fts5-jsonl", engine == 0 ? archive : jsonl, db);
}

// A process that keeps one core busy until killed.
int spin_child() {
  // volatile forces a real load and store each time round, so the loop cannot be optimised away.
  volatile std::uint64_t n = 0;
  for (;;) n = n + 1;
}

// Works on its own copy because it sorts. Three values give the middle one, four give the third,
// and an empty list gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The reference corpus, korvane and the FTS5 peer alternating.
int run_corpus(const Options& o) {
  fs::create_directories(o.dir);
  std::printf("%-8s %-6s %-8s %8s %8s %9s %11s %9s %9s\n", "posts", "round", "engine", "wall s", "cpu s", "peak MB",
              "written MB", "db MB", "written/db");
  for (std::uint64_t n : o.posts) {
    const fs::path archive = o.corpus / fmt::format("archive-{}.zip", n);
    const fs::path jsonl = o.corpus / std::to_string(n) / "posts.jsonl";
    if (!fs::exists(archive) || !fs::exists(jsonl)) {
      std::fprintf(stderr, "missing %s or %s: run the corpus's make-archive.sh %llu %s first\n", archive.c_str(),
                   jsonl.c_str(), static_cast<unsigned long long>(n), o.corpus.c_str());
      return 1;
    }
    const char* engines[2] = {"korvane", "fts5"};
    std::vector<Measure> runs[2];
    pid_t spinner = -1;
    // One spinner covers the rounds of a corpus size, so both engines compete with the same load.
    if (o.busy) spinner = spawn({fs::read_symlink("/proc/self/exe").string(), "--child=spin"});
    for (int round = 0; round < o.rounds; ++round) {
      for (int e = 0; e < 2; ++e) {
        fs::path db = o.dir / fmt::format("{}-{}", engines[e], n);
        // Removed before the run as well as after it, since a database kept by --keep would
        // otherwise be imported into again.
        fs::remove_all(db);
        Measure m = run_engine(o, e, archive, jsonl, db);
        if (!o.keep) fs::remove_all(db);
        std::printf("%-8llu %-6d %-8s %8.2f %8.2f %9.1f %11.1f %9.1f %9.2f%s\n", static_cast<unsigned long long>(n),
                    round + 1, engines[e], m.seconds, m.cpu_seconds, m.peak_mb, m.written_mb, m.db_mb,
                    m.db_mb > 0 ? m.written_mb / m.db_mb : 0.0, m.ok ? "" : "  FAILED");
        // Shows a row as soon as its run ends, even when stdout is a pipe or a file.
        std::fflush(stdout);
        runs[e].push_back(m);
      }
    }
    // The spinner does not end by itself. The test also matters because kill with a pid of -1
    // would signal every process this user may signal.
    if (spinner > 0) {
      kill(spinner, SIGKILL);
      waitpid(spinner, nullptr, 0);
    }
    // The member pointer picks the field, and the median is taken per field, so the wall and
    // memory figures of one engine may come from different rounds.
    auto med = [&](int e, double Measure::*field) {
      std::vector<double> v;
      for (const auto& m : runs[e]) v.push_back(m.*field);
      return median(v);
    };
    // korvane divided by the peer: 6 s against 12 s prints 0.50x, so values below 1 favour
    // korvane.
    std::printf("%-8llu median korvane/fts5%s: wall %.2fx, cpu %.2fx, peak memory %.2fx, written %.2fx, db size %.2fx\n",
                static_cast<unsigned long long>(n), o.busy ? " (one core busy)" : "",
                med(0, &Measure::seconds) / med(1, &Measure::seconds),
                med(0, &Measure::cpu_seconds) / med(1, &Measure::cpu_seconds),
                med(0, &Measure::peak_mb) / med(1, &Measure::peak_mb),
                med(0, &Measure::written_mb) / med(1, &Measure::written_mb), med(0, &Measure::db_mb) / med(1, &Measure::db_mb));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  // The child modes have to return before the parent's code below, or a child would start children
  // of its own.
  if (o.child == "korvane") return korvane_child(o);
  if (o.child == "sqlite") return sqlite_child(o);
  if (o.child == "fts5-jsonl") return fts5_jsonl_child(o);
  if (o.child == "spin") return spin_child();
  if (!o.corpus.empty()) return run_corpus(o);

  fs::create_directories(o.dir);
  std::printf("%-9s %-8s %10s %12s %10s %12s %12s\n", "posts", "engine", "seconds", "posts/s", "peak MB",
              "outbox MB", "goal MB");
  for (std::uint64_t n : o.posts) {
    testsupport::ArchiveSpec plan;
    plan.kind = testsupport::ArchiveKind::MastodonZip;
    plan.posts = n;
    plan.seed = o.seed;
    plan.media_ratio = o.media;
    plan.collect_urls = false;
    plan.zip_compression_level = 1;
    fs::path archive = o.dir / fmt::format("mastodon-{}.zip", n);
    auto gen = testsupport::generate_archive(plan, archive);
    if (!gen.ok()) {
      std::fprintf(stderr, "generate: %s\n", gen.error().full().c_str());
      return 1;
    }
    double outbox_mb = static_cast<double>(gen->outbox_bytes) / (1024.0 * 1024.0);
    // Twice the outbox size plus 200 MB: an outbox of 300 MB gives 800 MB. The goal is printed for
    // comparison and does not affect the exit code.
    double goal_mb = 2 * outbox_mb + 200;
    Measure results[2];
    const char* engines[2] = {"korvane", "sqlite"};
    for (int e = 0; e < 2; ++e) {
      fs::path db = o.dir / fmt::format("{}-{}", engines[e], n);
      fs::remove_all(db);
      // The engine name doubles as the --child value, so the entries of engines must match the
      // names tested at the top of main.
      results[e] = run_child(engines[e], archive, db);
      if (!o.keep) fs::remove_all(db);
      std::printf("%-9llu %-8s %10.2f %12.0f %10.1f %12.1f %12.1f%s\n", static_cast<unsigned long long>(n), engines[e],
                  results[e].seconds, static_cast<double>(n) / results[e].seconds, results[e].peak_mb, outbox_mb, goal_mb,
                  results[e].ok ? "" : "  FAILED");
      std::fflush(stdout);
    }
    // Both engines handle the same n posts, so the ratio of rates is the inverse ratio of times:
    // 10 s for korvane and 25 s for sqlite print 2.50x.
    std::printf("%-9llu ratio    korvane/sqlite posts per second: %.2fx; korvane peak memory %.0f%% of its goal\n",
                static_cast<unsigned long long>(n), results[1].seconds / results[0].seconds,
                100.0 * results[0].peak_mb / goal_mb);
    // Deleted after both engines have read it and before the next size is generated, which limits
    // the disk space in use.
    if (!o.keep) fs::remove(archive);
  }
  return 0;
}
