// The built program's exit statuses and first words, for every way a command can fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "db/database.h"
#include "support/archive_gen.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

// Runs the built program with commands that succeed and commands that fail in different ways, and
// checks the exit status along with how the output begins and ends. Two small helpers take the
// first and last line of a text, and the checks compare only how those lines start, so the varying
// reason after a message does not matter. One test goes through a table of single commands, one
// mixes good and missing archives in a single import, and one holds the database open while
// commands try to use it.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// Newlines at the end are dropped first, so "a\nError: x\n" gives "Error: x" and not an empty
// line. A text of one line is returned whole, and an empty one stays empty.
std::string last_line(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  auto newline = text.rfind('\n');
  return newline == std::string::npos ? text : text.substr(newline + 1);
}

class ExitStatus : public ::testing::Test {
 protected:
  // Runs the program on this test's own database. The log level is set to warn so that routine log
  // lines do not mix with the error lines being checked.
  test::ProcessResult run(std::vector<std::string> args, std::string stdin_text = "") {
    test::ProcessOptions o;
    o.args = {KORVANE_BINARY};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env["KOR_DB_PATH"] = db_.string();
    o.env["KOR_LOG"] = "warn";
    o.env["HOME"] = (tmp_.path() / "home").string();
    o.stdin_text = std::move(stdin_text);
    o.timeout = std::chrono::seconds(300);
    return test::run_process(o);
  }
  // The stream is a temporary that closes at the end of its statement, so the bytes are in the
  // file before a command is given the path. Binary mode keeps them unchanged.
  fs::path write(const std::string& name, const std::string& bytes) {
    fs::path p = tmp_.path() / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

  test::TempDir tmp_;
  fs::path db_ = tmp_.path() / "db";
};

std::string random_bytes(std::size_t n) {
  std::string s(n, '\0');
  // A fixed start gives the same bytes on every run, so a failure can be repeated. It must not be
  // 0, because shifts and exclusive-ors would then yield nothing but zeros.
  std::uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

TEST_F(ExitStatus, EveryFailureIsReportedAsOne) {
  const std::string missing = (tmp_.path() / "missing.zip").string();
  const std::string text = write("notes.txt", "just some notes\n").string();
  const std::string noise = write("noise.bin", random_bytes(4096)).string();
  // Starts with the signature of a zip entry and goes on with noise, so it looks like a zip by its
  // first bytes but cannot be read as one.
  const std::string fake_zip = write("fake.zip", "PK\x03\x04" + random_bytes(4096)).string();
  // The parent directory is never created, so the export has nowhere to write its file.
  const std::string bad_export = (tmp_.path() / "no-such-dir" / "x.zip").string();
  const std::string other_db = (tmp_.path() / "other-db").string();

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_first;  // the first line of standard output, as it starts
    std::string err_last;   // the last line of standard error, as it starts
  };
  // Status 2 is for a command line that cannot be understood, 1 for a command that was understood
  // but failed, and 0 also for a search that finds nothing. An unknown search field therefore
  // gives 1, while an unknown sort order gives 2.
  const Case cases[] = {
      {{"import", missing}, 1, "failed \"" + missing + "\": ", "Error: the archive could not be imported"},
      {{"import", text}, 1, "failed \"" + text + "\": ", "Error: the archive could not be imported"},
      {{"import", noise}, 1, "failed \"" + noise + "\": ", "Error: the archive could not be imported"},
      {{"import", fake_zip}, 1, "failed \"" + fake_zip + "\": ", "Error: the archive could not be imported"},
      {{"import"}, 2, "", "For more information try --help"},
      {{"search", "("}, 0, "", ""},
      {{"search", "nosuchfield:x"}, 1, "", "see the query syntax: korvane help search"},
      {{"search", "zzzznotawordzzzz"}, 0, "", ""},
      {{"search", "zzzznotawordzzzz", "--format", "text"}, 0, "no posts found", ""},
      {{"search", "x", "--sort", "sideways"}, 2, "", "For more information try --help"},
      {{"search", "x", "--limit", "-3"}, 2, "", "For more information try --help"},
      {{"export", bad_export}, 1, "", "Error: failed to export to \"" + bad_export + "\": "},
      {{"frobnicate"}, 2, "", "For more information try --help"},
      {{"help"}, 0, "korvane searches your own social-media history, locally. It imports the export archives", ""},
      {{"--db-path", other_db, "help"}, 0, "korvane searches your own social-media history", ""},
      {{"-l", "debug", "--db-path", other_db, "help", "search"}, 0, "search the imported posts", ""},
      {{"--db-path", other_db, "search", "--help"}, 0, "search the imported posts", ""},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    auto r = run(c.args);
    EXPECT_EQ(r.exit_status, c.status) << r.err;
    // An empty out_first is itself a demand: nothing may appear on standard output. An empty
    // err_last only leaves standard error unchecked.
    if (c.out_first.empty()) {
      EXPECT_EQ(r.out, "");
    } else {
      // rfind with position 0 can match only at the very start, so this asks whether the line
      // begins with the expected text.
      EXPECT_EQ(first_line(r.out).rfind(c.out_first, 0), 0u) << r.out;
    }
    if (!c.err_last.empty()) {
      EXPECT_EQ(last_line(r.err).rfind(c.err_last, 0), 0u) << r.err;
    }
    // Usage errors open with a lowercase "error: ", unlike the "Error: " that closes a failed
    // command.
    if (c.status == 2) {
      EXPECT_EQ(first_line(r.err).rfind("error: ", 0), 0u) << r.err;
    }
  }
  // Help never opens or creates a database.
  EXPECT_FALSE(fs::exists(other_db));
}

TEST_F(ExitStatus, ImportGoesOnPastAFailedArchiveAndSummarises) {
  std::vector<testsupport::GeneratedArchive> good;
  for (int i = 0; i < 2; ++i) {
    testsupport::ArchiveSpec plan;
    plan.kind = i == 0 ? testsupport::ArchiveKind::MastodonZip : testsupport::ArchiveKind::MastodonTarGz;
    plan.posts = 20;
    // The seeds are 7 and 8, so the two archives hold different posts and their counts can be
    // added up at the end.
    plan.seed = 7 + static_cast<std::uint64_t>(i);
    auto gen = testsupport::generate_archive(plan, tmp_.path() / (i == 0 ? "a.zip" : "b.tar.gz"));
    ASSERT_TRUE(gen.ok()) << gen.error().full();
    good.push_back(std::move(gen).value());
  }
  const std::string missing = (tmp_.path() / "missing.zip").string();
  // The missing archive stands in the middle: the one after it can only be imported if the command
  // goes on past the failure.
  auto r = run({"import", good[0].path.string(), missing, good[1].path.string()});
  EXPECT_EQ(r.exit_status, 1) << r.err;
  const std::string expected_start[] = {"imported \"" + good[0].path.string() + "\": ",
                                        "failed \"" + missing + "\": ",
                                        "imported \"" + good[1].path.string() + "\": "};
  // Walks through the output one line at a time, so the results must come in the order of the
  // arguments.
  std::size_t start = 0;
  for (const auto& expected : expected_start) {
    auto end = r.out.find('\n', start);
    ASSERT_NE(end, std::string::npos) << r.out;
    EXPECT_EQ(r.out.compare(start, expected.size(), expected), 0) << r.out;
    start = end + 1;
  }
  // Nothing may follow the third line, so there is exactly one line for each archive.
  EXPECT_EQ(start, r.out.size()) << r.out;
  EXPECT_EQ(last_line(r.err), "Error: 1 of 3 archives could not be imported") << r.err;
  // Both good archives were imported in full.
  auto all = run({"search", "", "--limit", "0"});
  EXPECT_EQ(all.exit_status, 0);
  // Each post found is one line of output and the limit of 0 lets them all through, so the
  // newlines must equal the number of generated addresses.
  EXPECT_EQ(static_cast<std::size_t>(std::count(all.out.begin(), all.out.end(), '\n')),
            good[0].urls.size() + good[1].urls.size());
}

TEST_F(ExitStatus, LockedDatabaseWithNoServingKorvane) {
  // Creates the database first, so the commands below meet an existing one that is locked.
  ASSERT_EQ(run({"search", "x"}).exit_status, 0);
  // A record of a korvane that is gone, on a port nothing listens on.
  std::ofstream(db_ / "serving") << "http://127.0.0.1:9\n";
  auto held = db::Database::open(db_);
  ASSERT_TRUE(held.ok());
  for (const auto& args : {std::vector<std::string>{"search", "x"}, {"import", "/nonexistent.zip"},
                           {"export", (tmp_.path() / "x.zip").string()}}) {
    SCOPED_TRACE(args[0]);
    auto r = run(args);
    // The import names a file that does not exist, yet the lock must be the error reported.
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(last_line(r.err).rfind("Error: DB LOCKED: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("DB LOCKED"), std::string::npos);
  }
  // The refused export must not leave a file behind, not even an empty one.
  EXPECT_FALSE(fs::exists(tmp_.path() / "x.zip"));
}

}  // namespace
}  // namespace korvane
