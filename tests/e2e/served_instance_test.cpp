// One korvane per database: import, search and export started while a korvane serves the
// database go through it, with the output and exit status they have when run alone.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <signal.h>

#include <iostream>
#include <iterator>

#include <algorithm>
#include <fstream>
#include <memory>
#include <thread>

#include "e2e/served_database.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Checks that commands give the same results when another korvane is serving the database as when
// they run alone. The first test records results with no server, starts one, repeats the commands
// and compares output, status and the last stderr line. The second tampers with the "serving" file
// that leads a command to the server, then freezes the server itself, and expects a refusal each
// time. Both wait for that file after the server reports its address, since commands started
// earlier might not find it.
const fs::path kFixtures = KOR_FIXTURES_DIR;

// Takes the database path on each call because the tests work with two databases side by side. The
// info log level applies to both the alone and the forwarded runs, and the tests look for "asking
// it" in the stderr it yields.
test::ProcessResult korvane(const fs::path& db, const fs::path& home, std::vector<std::string> args) {
  test::ProcessOptions o;
  o.args = {KORVANE_BINARY, "--db-path", db.string()};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.env["KOR_LOG"] = "info";
  o.env["HOME"] = home.string();
  o.timeout = std::chrono::seconds(300);
  return test::run_process(o);
}

// Reduces stderr to its final message, because the log lines before it differ between a forwarded
// run and one made alone. Trailing newlines are dropped first, so "a\nb\n\n" gives "b"; text
// without a newline is returned whole, and empty text stays empty.
std::string last_line(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  auto newline = text.rfind('\n');
  return newline == std::string::npos ? text : text.substr(newline + 1);
}

TEST(ServedInstance, CommandsGoThroughTheServingKorvane) {
  test::TempDir tmp;
  const fs::path db = tmp.path() / "db";
  // The comparison import of the second archive goes here, so that db still lacks it when the
  // served import runs.
  const fs::path alone_db = tmp.path() / "alone-db";
  const fs::path home = tmp.path() / "home";
  const std::string first = (kFixtures / "mastodon-dealingwith.zip").string();
  const std::string second = (kFixtures / "twitter-06b-csv.zip").string();
  // Never created, so an import naming it must fail for this archive after handling the other one.
  const std::string missing = (tmp.path() / "missing.zip").string();
  ASSERT_EQ(korvane(db, home, {"import", first}).exit_status, 0);
  ASSERT_EQ(korvane(alone_db, home, {"import", first}).exit_status, 0);

  // Run alone first, for comparison.
  const std::vector<std::vector<std::string>> searches = {
      {"search", "source_type:mastodon"},
      {"search", "", "--limit", "0", "--sort", "oldest"},
      {"search", "item_type:boost", "--limit", "7", "--offset", "300", "--sort", "media"},
      {"search", "source_type:mastodon", "--format", "text", "--limit", "4"},
      {"search", "zzzznotawordzzzz"},
      {"search", "("},
  };
  // Holds one result per search in the same order, so the loop further down can pair them by
  // index.
  std::vector<test::ProcessResult> alone;
  for (const auto& s : searches) alone.push_back(korvane(db, home, s));
  // Has to run before the second archive enters db, or the two exports would cover different
  // posts.
  auto alone_export = korvane(db, home, {"export", (tmp.path() / "alone.zip").string()});
  ASSERT_EQ(alone_export.exit_status, 0) << alone_export.err;
  auto alone_import = korvane(alone_db, home, {"import", second, missing});

  // Held by pointer so that the test can stop the server before its own end and then look at what
  // is left on disk.
  auto served_ptr = std::make_unique<e2e::ServedDatabase>(db, home);
  auto& served = *served_ptr;
  ASSERT_TRUE(served.serving()) << served.log();
  // The address in the log does not prove that the record is already written. This polls up to 300
  // times at 100 ms, about 30 seconds, and the assertion after it reports a timeout.
  for (int i = 0; i < 300 && !fs::exists(db / "serving"); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(fs::exists(db / "serving"));

  for (std::size_t i = 0; i < searches.size(); ++i) {
    // The query may be empty, as in the second search, so the index is added to tell the cases
    // apart.
    SCOPED_TRACE(searches[i][1] + " " + std::to_string(i));
    auto r = korvane(db, home, searches[i]);
    EXPECT_NE(r.err.find("asking it"), std::string::npos) << r.err;
    EXPECT_EQ(r.exit_status, alone[i].exit_status) << r.err;
    // Comparing inside EXPECT_TRUE keeps a failure from printing both outputs, which can be 1586
    // lines each.
    EXPECT_TRUE(r.out == alone[i].out) << "differs from the search run alone";
    EXPECT_EQ(last_line(r.err), last_line(alone[i].err));
  }
  // Equal outputs could both be empty; this shows that the unlimited search really listed the
  // whole archive.
  EXPECT_EQ(std::count(alone[1].out.begin(), alone[1].out.end(), '\n'), 1586);

  // Export: the same summary, the same archive entries.
  const fs::path through = tmp.path() / "through.zip";
  auto exported = korvane(db, home, {"export", through.string()});
  EXPECT_EQ(exported.exit_status, 0) << exported.err;
  auto summary = exported.out;
  // The summary names the file written, and the two exports used different names. The path is
  // swapped before comparing; the assertion comes first because replace would throw at npos.
  auto replace_at = summary.find(through.string());
  ASSERT_NE(replace_at, std::string::npos) << summary;
  summary.replace(replace_at, through.string().size(), (tmp.path() / "alone.zip").string());
  EXPECT_EQ(summary, alone_export.out);
  EXPECT_EQ(fs::file_size(through), fs::file_size(tmp.path() / "alone.zip"));
  auto bad_export = korvane(db, home, {"export", (tmp.path() / "nowhere" / "x.zip").string()});
  EXPECT_EQ(bad_export.exit_status, 1);
  EXPECT_EQ(last_line(bad_export.err).rfind("Error: failed to export to ", 0), 0u) << bad_export.err;

  // Import: queued in the instance and followed to the end; a failed archive as when alone.
  auto imported = korvane(db, home, {"import", second, missing});
  EXPECT_EQ(imported.exit_status, 1) << imported.err;
  EXPECT_EQ(imported.out, alone_import.out);
  EXPECT_EQ(last_line(imported.err), last_line(alone_import.err));
  // Nobody serves alone_db, so this runs alone even now. It holds both archives, like db after the
  // forwarded import, and with limit 0 each newline stands for one post.
  auto twitter_alone = korvane(alone_db, home, {"search", "source_type:twitter", "--limit", "0"});
  EXPECT_EQ(served.count("source_type:twitter"),
            static_cast<std::uint64_t>(std::count(twitter_alone.out.begin(), twitter_alone.out.end(), '\n')));
  // Rules out a match of zero with zero; a failed request counts as 0 here and fails too.
  EXPECT_GT(served.count("source_type:twitter").value_or(0), 0u);

  // Starting korvane again is no failure: it says where the page is, and nothing more.
  auto second_server = korvane(db, home, {"serve", "--listen", "127.0.0.1:0"});
  EXPECT_EQ(second_server.exit_status, 0) << second_server.err;
  // The port must be that of the server already running, although the second one was told to pick
  // any free port.
  EXPECT_EQ(second_server.out,
            "korvane already serves this database: open http://127.0.0.1:" + std::to_string(served.port()) + "\n");
  for (const char* alarming : {"ERROR", "DB LOCKED", "could not open", "Error:"}) {
    EXPECT_EQ(second_server.err.find(alarming), std::string::npos) << alarming << " in " << second_server.err;
  }

  // A korvane that quits takes its record with it.
  served_ptr.reset();
  // Resetting the pointer ran the destructor, which closes the server's console input and waits up
  // to 30 seconds for it to exit, so the file is checked after that.
  EXPECT_FALSE(fs::exists(db / "serving"));
}

// Returns the whole file, or an empty string when it cannot be opened.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole content; the stream closes on return, so a command started next reads the new
// text.
void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
}

// A command forwards only to the korvane that wrote its database's serving record: a record
// naming another korvane's port (stale, or without the writer's id) or a holder that does not
// answer is never taken for it. The command then says why it cannot go on, and ends with 1.
TEST(ServedInstance, OnlyTheKorvaneThatWroteTheRecordIsAsked) {
  test::TempDir tmp;
  const fs::path home = tmp.path() / "home";
  const fs::path ours = tmp.path() / "ours";
  const fs::path other = tmp.path() / "other";
  // The two databases hold different archives, so a Twitter post in the output of a search on ours
  // could only have come from the other server.
  ASSERT_EQ(korvane(ours, home, {"import", (kFixtures / "mastodon-dealingwith.zip").string()}).exit_status, 0);
  ASSERT_EQ(korvane(other, home, {"import", (kFixtures / "twitter-06b-csv.zip").string()}).exit_status, 0);
  e2e::ServedDatabase ours_served(ours, home);
  e2e::ServedDatabase other_served(other, home);
  ASSERT_TRUE(ours_served.serving()) << ours_served.log();
  ASSERT_TRUE(other_served.serving()) << other_served.log();
  for (int i = 0; i < 300 && !(fs::exists(ours / "serving") && fs::exists(other / "serving")); ++i) {
    std::this_thread::sleep_for(100ms);
  }
  // Kept so that the genuine record can be put back after the forged ones.
  const std::string record = read_file(ours / "serving");
  const std::string our_url = "http://127.0.0.1:" + std::to_string(ours_served.port());
  const std::string other_url = "http://127.0.0.1:" + std::to_string(other_served.port());
  ASSERT_TRUE(RE2::FullMatch(record, our_url + R"(\n[0-9a-f]{32}\n)")) << record;

  // The part shared by all refusals. Each case adds its own reason, and the sum must equal the
  // last stderr line exactly.
  const std::string refused = "Error: DB LOCKED: another korvane uses the database, and it cannot be asked to do this: ";
  struct Case {
    const char* name;
    std::string record;
    std::string why;
  };
  // The first record has the right shape but an id that the server at that address does not own;
  // the second has only the address line.
  const Case cases[] = {
      {"stale record naming another korvane's port", other_url + "\n0123456789abcdef0123456789abcdef\n",
       "the korvane answering at " + other_url + " serves another database"},
      {"record of an older korvane, without id", other_url + "\n",
       "its serving record (" + other_url + ") does not say which korvane wrote it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(ours / "serving", c.record);
    auto r = korvane(ours, home, {"search", "source_type:twitter"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "") << "nothing of the other database is shown";
    EXPECT_EQ(last_line(r.err), refused + c.why);
  }
  // With the true record back, the same server is asked again, so the refusals came from the
  // record alone.
  write_file(ours / "serving", record);
  auto asked = korvane(ours, home, {"search", "source_type:mastodon", "--limit", "1"});
  EXPECT_EQ(asked.exit_status, 0) << asked.err;
  EXPECT_NE(asked.err.find("asking it"), std::string::npos);

  // A holder that is stopped accepts connections (the system does) but never answers.
  ASSERT_EQ(::kill(ours_served.pid(), SIGSTOP), 0);
  const auto started = std::chrono::steady_clock::now();
  auto silent = korvane(ours, home, {"search", "x"});
  // Taken before the server is resumed. The time is only printed, not checked.
  const auto waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ::kill(ours_served.pid(), SIGCONT);
  EXPECT_EQ(silent.exit_status, 1);
  EXPECT_EQ(last_line(silent.err), refused + "the korvane recorded at " + our_url + " holds it, but it did not answer");
  std::cout << "a stopped holder was given up on after " << waited << " s (whole command)\n";
}

}  // namespace
}  // namespace korvane
