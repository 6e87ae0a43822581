// What the benchmarks against SQLite FTS5 share: the query set, timing, and the peer's
// tables (posts in `p`, their texts in the contentless FTS5 table `f` under the same id).
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::bench {

using Clock = std::chrono::steady_clock;

// Loads the tab-separated query set, times callables and drives a SQLite database with FTS5 as the
// point of comparison. A line of the query file becomes a QueryRow, where_clause turns its fts and
// where cells into SQL, and Fts5::run walks the result while median_ms takes the time. Loading
// calls add_row once per post and then finish_load, which builds the indexes; a later run can open
// the same file without creating tables. Failures seen by check or exec end the process, so
// callers get no error to handle.
struct QueryRow {
  std::string name, kind;
  std::uint64_t offset = 0;
  std::string sort, korvane, fts, where;
};

std::vector<QueryRow> read_queries(const std::string& path) {
  std::vector<QueryRow> rows;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> cells;
    std::stringstream ss(line);
    std::string cell;
    while (std::getline(ss, cell, '\t')) cells.push_back(cell == "-" ? "" : cell);
    // getline yields no cell after a trailing tab, so an empty last column has to be written as
    // "-". A line that ends in a tab after its sixth cell counts six cells and is dropped without
    // a message.
    if (cells.size() < 7) continue;
    // stoull throws on an offset that is not a number, and "-" counts as one, since it has already
    // become an empty string.
    rows.push_back({cells[0], cells[1], std::stoull(cells[2]), cells[3], cells[4], cells[5], cells[6]});
  }
  return rows;
}

// Sorts the timings and takes the element at size/2: the fifth of 9, or the third of 4, with no
// averaging. The call before the loop is not timed, so first-use costs stay out. runs must be at
// least 1.
template <class F>
double median_ms(int runs, F&& f) {
  std::vector<double> times;
  f();  // warm
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    f();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Accepts DONE and ROW as well as OK, so the result of sqlite3_step can be passed as it is.
void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "sqlite %s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

class Fts5 {
 public:
  // Creates the tables, or with `create` false opens the ones an earlier run loaded.
  explicit Fts5(const std::string& path, bool create = true) {
    check(sqlite3_open(path.c_str(), &db_), db_, "open");
    // Gives up rollback and crash durability for loading speed. A negative cache_size is in KiB,
    // so this is about 64 MB.
    exec("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA cache_size=-64000;");
    if (!create) return;
    exec("CREATE TABLE p(id INTEGER PRIMARY KEY, url TEXT, timeu INTEGER, source_type INTEGER, "
         "attachment_count INTEGER, privacy TEXT, record BLOB);"
         "CREATE VIRTUAL TABLE f USING fts5(summary, body, attachments, flags, attachment_types, "
         "source, content='');");
  }
  ~Fts5() { sqlite3_close(db_); }

  sqlite3* handle() const { return db_; }

  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::fprintf(stderr, "sqlite: %s\n%s\n", err, sql.c_str());
      std::exit(1);
    }
  }

  // One post: its row in `p` and its six indexed texts (summary, body, attachments, flags,
  // attachment types, source) in `f` under the same id.
  void add_row(std::int64_t id, std::string_view url, std::uint64_t timeu, std::uint64_t source_type,
               std::uint64_t attachment_count, std::string_view privacy, std::string_view record,
               const std::string_view (&texts)[6]) {
    // Prepared on the first row and reused, so a database opened just for queries does not prepare
    // them.
    if (insert_p_ == nullptr) {
      sqlite3_prepare_v2(db_, "INSERT INTO p VALUES(?,?,?,?,?,?,?)", -1, &insert_p_, nullptr);
      sqlite3_prepare_v2(db_, "INSERT INTO f(rowid, summary, body, attachments, flags, attachment_types, source) "
                              "VALUES(?,?,?,?,?,?,?)", -1, &insert_f_, nullptr);
    }
    sqlite3_bind_int64(insert_p_, 1, id);
    sqlite3_bind_text(insert_p_, 2, url.data(), static_cast<int>(url.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert_p_, 3, static_cast<std::int64_t>(timeu));
    sqlite3_bind_int64(insert_p_, 4, static_cast<std::int64_t>(source_type));
    sqlite3_bind_int64(insert_p_, 5, static_cast<std::int64_t>(attachment_count));
    sqlite3_bind_text(insert_p_, 6, privacy.data(), static_cast<int>(privacy.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(insert_p_, 7, record.data(), static_cast<int>(record.size()), SQLITE_TRANSIENT);
    check(sqlite3_step(insert_p_), db_, "insert p");
    // Without the reset, the binds for the next row would be refused.
    sqlite3_reset(insert_p_);
    sqlite3_bind_int64(insert_f_, 1, id);
    // Parameter 1 is the rowid, so texts[0] binds to 2 and texts[5] to 7; the array must keep the
    // column order of the INSERT.
    for (int i = 0; i < 6; ++i) {
      sqlite3_bind_text(insert_f_, i + 2, texts[i].data(), static_cast<int>(texts[i].size()), SQLITE_TRANSIENT);
    }
    check(sqlite3_step(insert_f_), db_, "insert f");
    sqlite3_reset(insert_f_);
  }

  void finish_load() {
    // Finalizing null is a no-op, so a load without rows works. add_row must not be called after
    // this.
    sqlite3_finalize(insert_p_);
    sqlite3_finalize(insert_f_);
    // Building the indexes after the rows avoids updating them at each insert; ANALYZE then gives
    // the planner statistics on the full tables.
    exec("CREATE INDEX p_timeu ON p(timeu); CREATE INDEX p_att ON p(attachment_count);"
         "INSERT INTO f(f) VALUES('optimize'); ANALYZE;");
  }

  // Rows of a prepared query, walked to the end; returns the number of rows.
  std::uint64_t run(const std::string& sql, const std::string& match) {
    sqlite3_stmt* stmt = nullptr;
    check(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), db_, sql.c_str());
    // where_clause writes ?1 under the same condition, a non-empty fts cell, so placeholder and
    // binding agree.
    if (!match.empty()) sqlite3_bind_text(stmt, 1, match.c_str(), -1, SQLITE_TRANSIENT);
    std::uint64_t rows = 0;
    std::uint64_t bytes = 0;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      ++rows;
      for (int c = 0; c < sqlite3_column_count(stmt); ++c) bytes += sqlite3_column_bytes(stmt, c);
    }
    check(rc, db_, sql.c_str());
    sqlite3_finalize(stmt);
    // bytes & 0 is zero, so the row count is returned unchanged.
    return rows + (bytes & 0);
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_p_ = nullptr;
  sqlite3_stmt* insert_f_ = nullptr;
};

// Returns an empty string when there is no condition, so the result can be appended straight after
// the table name. With both cells set, the MATCH subquery comes first and the where cell follows
// after AND.
std::string where_clause(const QueryRow& q) {
  std::vector<std::string> parts;
  if (!q.fts.empty()) parts.push_back("p.id IN (SELECT rowid FROM f WHERE f MATCH ?1)");
  if (!q.where.empty()) parts.push_back(q.where);
  if (parts.empty()) return "";
  std::string out = " WHERE ";
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? " AND " : "") + parts[i];
  return out;
}

}  // namespace korvane::bench
