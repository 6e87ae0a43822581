// The reference corpus: korvane's database, imported from the corpus's archive, beside SQLite
// FTS5 loaded from the corpus's flattened posts.jsonl, on the benchmark query set and a few
// more (a prefix, relevance). korvane is timed in process, in process with the page's text
// written as the search route writes it, and through its HTTP routes as the page calls them
// (client-side, a fresh connection per request, from a `korvane serve` child).
//
//   corpus_bench --corpus=DIR --posts=N --korvane=BIN [--work=DIR] [--runs=R] [--only=NAME,...]
//
// --only keeps the named rows (for a profiler: few rows, many runs).
//
// WORK/korvane-N is imported first when it does not exist, WORK/fts5-N.sqlite loaded likewise;
// both are kept for the next run. Prints one line per query; asserts nothing.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <simdjson.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_common.h"
#include "cli/import_command.h"
#include "common/json_writer.h"
#include "db/database.h"
#include "db/web_repr.h"

namespace fs = std::filesystem;
extern char** environ;

namespace korvane::bench {
namespace {

struct Options {
  fs::path corpus;
  std::uint64_t posts = 1'000'000;
  fs::path work = "/tmp/kor-corpus-bench";
  fs::path korvane;
  std::string queries = KOR_BENCH_DIR "/queries.tsv";
  int runs = 9;
  std::vector<std::string> only;  // row names; empty: every row
};

// Rows beyond the shared query set: a prefix, relevance pages, word forms and typos.
std::vector<QueryRow> extra_rows() {
  const std::string text = "{summary body attachments} : ";
  return {
      {"x_prefix", "top", 0, "timeu", "coff*", text + "coff*", ""},
      // A CJK word inside longer runs: the peer's word splitting keeps whole runs, so it is
      // asked through its trigram table over the bodies.
      {"x_cjk_word", "top", 0, "timeu", "日本語", "日本語", ""},
      {"r_common", "top", 0, "relevance", "people", text + "people", ""},
      {"r_two_words", "top", 0, "relevance", "love money", text + "(love AND money)", ""},
      {"r_phrase", "top", 0, "relevance", "\"you can\"", text + "\"you can\"", ""},
      // Word forms, typos: the peer is given the forms, or the word meant, that korvane finds
      // on its own (a stemmed word, a fuzzy word, and a misspelt word with its "did you mean").
      {"r_stemmed", "top", 0, "relevance", "riding", text + "(riding OR ride OR rides)", ""},
      {"x_fuzzy", "top", 0, "timeu", "peple~1", text + "(people OR peple)", ""},
      {"x_typo", "top", 0, "timeu", "peple", text + "peple", ""},
  };
}

db::SearchOrder order_of(const QueryRow& q) {
  if (q.sort == "attachment_count") return db::SearchOrder::MostAttachments;
  if (q.sort == "relevance") return db::SearchOrder::Relevance;
  return db::SearchOrder::Newest;
}

const char* http_sort(const QueryRow& q) {
  if (q.sort == "attachment_count") return "media";
  if (q.sort == "relevance") return "relevance";
  return "time";
}

bool import_corpus(const Options& o, const fs::path& db_dir) {
  const fs::path archive = o.corpus / fmt::format("archive-{}.zip", o.posts);
  std::fprintf(stderr, "importing %s into %s\n", archive.c_str(), db_dir.c_str());
  auto opened = db::Database::open(db_dir);
  if (!opened.ok()) return false;
  auto shared = db::make_shared_database(std::move(opened).value());
  cli::ImportCommand command{{archive}, false};
  return cli::cli_import(shared, command).ok();
}

bool load_fts5(const Options& o, const fs::path& path) {
  const fs::path jsonl = o.corpus / std::to_string(o.posts) / "posts.jsonl";
  std::fprintf(stderr, "loading %s into %s\n", jsonl.c_str(), path.c_str());
  std::ifstream in(jsonl);
  if (!in) return false;
  Fts5 fts(path.string());
  fts.exec("CREATE VIRTUAL TABLE t USING fts5(body, content='', tokenize='trigram')");
  fts.exec("BEGIN");
  sqlite3_stmt* trigram = nullptr;
  sqlite3_prepare_v2(fts.handle(), "INSERT INTO t(rowid, body) VALUES(?, ?)", -1, &trigram, nullptr);
  simdjson::ondemand::parser parser;
  std::string line;
  std::int64_t id = 0;
  auto text = [](simdjson::ondemand::document& doc, const char* key) {
    std::string_view v;
    return doc[key].get_string().get(v) ? std::string() : std::string(v);
  };
  auto number = [](simdjson::ondemand::document& doc, const char* key) {
    std::uint64_t v = 0;
    return doc[key].get_uint64().get(v) ? std::uint64_t{0} : v;
  };
  while (std::getline(in, line)) {
    simdjson::padded_string padded(line);
    simdjson::ondemand::document doc;
    if (parser.iterate(padded).get(doc)) return false;
    // Fields in the order the file writes them: on-demand reading goes forward.
    const std::string url = text(doc, "url");
    const std::string summary = text(doc, "summary");
    const std::string body = text(doc, "body");
    const std::string types = text(doc, "attachment_types");
    const std::string attachments = text(doc, "attachments");
    const std::string flags = text(doc, "flags");
    const std::string privacy = text(doc, "privacy");
    const std::uint64_t timeu = number(doc, "timeu");
    const std::uint64_t count = number(doc, "attachment_count");
    const std::uint64_t source_type = number(doc, "source_type");
    const std::string source = text(doc, "source");
    const std::string_view texts[6] = {summary, body, attachments, flags, types, source};
    fts.add_row(++id, url, timeu, source_type, count, privacy, source, texts);
    sqlite3_bind_int64(trigram, 1, id);
    sqlite3_bind_text(trigram, 2, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
    check(sqlite3_step(trigram), fts.handle(), "insert t");
    sqlite3_reset(trigram);
  }
  sqlite3_finalize(trigram);
  fts.exec("COMMIT");
  fts.finish_load();
  return true;
}

// The page of 25 and the total, as the peer answers them.
double fts5_top(Fts5& fts, const QueryRow& q, int runs) {
  std::string page, count;
  if (q.sort == "relevance") {
    page = "SELECT p.url, p.record FROM f JOIN p ON p.id = f.rowid WHERE f MATCH ?1 ORDER BY bm25(f) LIMIT 25";
    count = "SELECT count(*) FROM f WHERE f MATCH ?1";
  } else {
    std::string where = where_clause(q);
    if (q.name == "x_cjk_word") where = " WHERE p.id IN (SELECT rowid FROM t WHERE t MATCH ?1)";
    const std::string order = q.sort == "attachment_count" ? "p.attachment_count DESC, p.id" : "p.timeu DESC";
    page = fmt::format("SELECT p.url, p.record FROM p{} ORDER BY {} LIMIT 25 OFFSET {}", where, order, q.offset);
    count = "SELECT count(*) FROM p" + where;
  }
  return median_ms(runs, [&] {
    fts.run(page, q.fts);
    fts.run(count, q.fts);
  });
}

double fts5_hist(Fts5& fts, const QueryRow& q, int runs) {
  const std::string sql = "SELECT p.timeu / 1000000000, p.source_type, count(*) FROM p" + where_clause(q) + " GROUP BY 1, 2";
  return median_ms(runs, [&] { fts.run(sql, q.fts); });
}

// The page's text as the search route writes it for the page (no source records).
std::size_t page_text(const std::vector<db::IndexedPost>& posts) {
  std::string body;
  JsonWriter page(body, 2);
  page.begin_array();
  for (const auto& post : posts) db::write_web_repr(page, post, false);
  page.end_array();
  return body.size();
}

std::string url_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

// A `korvane serve` child on a loopback port; its console reads a pipe that ends it on close.
class Served {
 public:
  Served(const fs::path& binary, const fs::path& db, int port) : port_(port) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {binary.string(), "--db-path", db.string(), "serve", "-l",
                                     fmt::format("127.0.0.1:{}", port)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    console_ = fds[1];
  }
  ~Served() {
    if (console_ >= 0) ::close(console_);
    if (pid_ > 0) {
      int status = 0;
      for (int i = 0; i < 300 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (::waitpid(pid_, &status, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
  }

  // POSTs `target` and reads the whole answer; the answer's body length, nullopt on failure.
  std::optional<std::size_t> post(const std::string& target) const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return std::nullopt;
    }
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    const std::string request = fmt::format(
        "POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", target, port_);
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      ::close(fd);
      return std::nullopt;
    }
    std::string got;
    char buffer[65536];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 30'000) <= 0) break;
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    auto head_end = got.find("\r\n\r\n");
    if (!got.starts_with("HTTP/1.1 200") || head_end == std::string::npos) return std::nullopt;
    return got.size() - head_end - 4;
  }

  bool wait_ready() const {
    for (int i = 0; i < 1200; ++i) {
      if (post("/count?q=abracadabra")) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

 private:
  int port_;
  pid_t pid_ = -1;
  int console_ = -1;
};

struct Row {
  QueryRow q;
  std::uint64_t total = 0;
  double korvane = 0, rendered = 0, http = 0, fts5 = 0;
};

int run(const Options& o) {
  fs::create_directories(o.work);
  const fs::path db_dir = o.work / fmt::format("korvane-{}", o.posts);
  const fs::path fts_path = o.work / fmt::format("fts5-{}.sqlite", o.posts);
  if (!fs::exists(db_dir) && !import_corpus(o, db_dir)) return 1;
  if (!fs::exists(fts_path) && !load_fts5(o, fts_path)) {
    fs::remove(fts_path);
    return 1;
  }

  std::vector<Row> rows;
  auto wanted = [&](const QueryRow& q) {
    return o.only.empty() || std::find(o.only.begin(), o.only.end(), q.name) != o.only.end();
  };
  for (auto& q : read_queries(o.queries)) {
    if (wanted(q)) rows.push_back({q});
  }
  for (auto& q : extra_rows()) {
    if (wanted(q)) rows.push_back({q});
  }

  {
    auto opened = db::Database::open(db_dir);
    if (!opened.ok()) {
      std::fprintf(stderr, "open: %s\n", opened.error().display().c_str());
      return 1;
    }
    db::Database db = std::move(opened).value();
    Fts5 fts(fts_path.string(), false);
    for (auto& r : rows) {
      if (r.q.kind == "top") {
        r.korvane = median_ms(o.runs, [&] {
          auto found = db.search(r.q.korvane, r.q.offset, 25, order_of(r.q));
          r.total = found.ok() ? found->total : 0;
        });
        std::size_t bytes = 0;
        r.rendered = median_ms(o.runs, [&] {
          auto found = db.search(r.q.korvane, r.q.offset, 25, order_of(r.q));
          if (found.ok()) bytes += page_text(found->posts);
        });
        if (bytes == 0 && r.total > r.q.offset) std::abort();  // the writing must not be optimised away
        r.fts5 = fts5_top(fts, r.q, o.runs);
      } else {
        r.korvane = median_ms(o.runs, [&] {
          auto counts = db.query_counts(r.q.korvane);
          r.total = counts.ok() ? counts->size() : 0;
        });
        r.rendered = r.korvane;
        r.fts5 = fts5_hist(fts, r.q, o.runs);
      }
    }
  }

  // Through HTTP, once the database is closed here.
  if (!o.korvane.empty()) {
    const int port = 20000 + static_cast<int>(::getpid() % 20000);
    Served served(o.korvane, db_dir, port);
    if (!served.wait_ready()) {
      std::fprintf(stderr, "korvane serve did not answer on port %d\n", port);
      return 1;
    }
    auto target_of = [](const QueryRow& q) {
      const std::string text = url_encode(q.korvane);
      return q.kind == "top" ? fmt::format("/search?q={}&max=25&offset={}&sort={}&source=0", text, q.offset, http_sort(q))
                             : "/count?q=" + text;
    };
    // One pass first: a freshly started server still settles (caches, its own start-up work).
    for (const auto& r : rows) (void)served.post(target_of(r.q));
    for (auto& r : rows) {
      const std::string target = target_of(r.q);
      bool ok = true;
      r.http = median_ms(o.runs, [&] { ok = served.post(target).has_value() && ok; });
      if (!ok) r.http = -1;
    }
  }

  std::printf("%-16s %10s %10s %10s %10s %10s %9s\n", "query", "hits", "korvane", "+text", "http", "fts5",
              "http/fts5");
  for (const auto& r : rows) {
    std::printf("%-16s %10llu %10.3f %10.3f %10.3f %10.3f %9.3f\n", r.q.name.c_str(),
                static_cast<unsigned long long>(r.total), r.korvane, r.rendered, r.http, r.fts5,
                r.http > 0 ? r.http / r.fts5 : 0.0);
  }
  std::printf("(ms, medians of %d warm runs; hits: the total for pages, days x sources for counts)\n", o.runs);
  return 0;
}

}  // namespace
}  // namespace korvane::bench

int main(int argc, char** argv) {
  korvane::bench::Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string_view flag) { return a.substr(flag.size()); };
    if (a.starts_with("--corpus=")) o.corpus = value("--corpus=");
    else if (a.starts_with("--posts=")) o.posts = std::stoull(value("--posts="));
    else if (a.starts_with("--work=")) o.work = value("--work=");
    else if (a.starts_with("--korvane=")) o.korvane = value("--korvane=");
    else if (a.starts_with("--queries=")) o.queries = value("--queries=");
    else if (a.starts_with("--runs=")) o.runs = std::stoi(value("--runs="));
    else if (a.starts_with("--only=")) {
      std::string names = value("--only=");
      for (std::size_t at = 0; at <= names.size();) {
        std::size_t comma = std::min(names.find(',', at), names.size());
        if (comma > at) o.only.push_back(names.substr(at, comma - at));
        at = comma + 1;
      }
    } else {
      std::fprintf(stderr,
                   "usage: corpus_bench --corpus=DIR --posts=N --korvane=BIN [--work=DIR] [--runs=R] [--only=NAME,...]\n");
      return 2;
    }
  }
  if (o.corpus.empty()) {
    std::fprintf(stderr, "corpus_bench: --corpus=DIR is required\n");
    return 2;
  }
  return korvane::bench::run(o);
}
