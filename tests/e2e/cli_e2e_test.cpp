// The program as a user starts it: version, console, recovery dialogue, Ctrl-C.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "db/database.h"
#include "db/db_test_util.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace korvane {
namespace {

using test::ProcessOptions;
using test::ProcessResult;

// Starts the built program as a child process and checks its exit status, standard output and
// standard error, together with the files it leaves in the database directory. The tests share one
// pattern: they prepare a database in a temporary directory, often by damaging it or holding it
// open from the test process, then run a command with prepared answers on standard input.
// Successive runs within a test see the same database, so what an earlier run left behind is part
// of what a later one is tested on. Only the Ctrl-C test talks to a child that is still running.
class CliEndToEnd : public ::testing::Test {
 protected:
  // The database path and HOME both lie in the test's temporary directory, so a run neither reads
  // nor changes the database of the person running the tests. Tests that need a timeout or a live
  // child start from these options instead of calling run.
  ProcessOptions options(std::vector<std::string> args) {
    ProcessOptions o;
    o.args = {KORVANE_BINARY};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env["KOR_DB_PATH"] = db_.string();
    o.env["KOR_LOG"] = std::nullopt;
    o.env["HOME"] = (tmp_.path() / "home").string();
    o.env["XDG_CONFIG_HOME"] = std::nullopt;
    o.env["XDG_DATA_HOME"] = std::nullopt;
    return o;
  }
  // Without a text the child is given empty input, so a command that asks a question gets no
  // answer.
  ProcessResult run(std::vector<std::string> args, std::string stdin_text = "") {
    auto o = options(std::move(args));
    o.stdin_text = std::move(stdin_text);
    return test::run_process(o);
  }

  test::TempDir tmp_;
  // Must stay below tmp_: members are initialised in the order of declaration, and this path is
  // built from tmp_. The directory itself is not created here, which lets tests check whether a
  // command created it.
  std::filesystem::path db_ = tmp_.path() / "db";
};

TEST_F(CliEndToEnd, VersionWinsAndTouchesNothing) {
  // The words after --version would form an import of a file that does not exist; the flag must
  // win before any of that is looked at.
  auto r = run({"--version", "import", "x"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "korvane v0.17.0\n");
  EXPECT_FALSE(std::filesystem::exists(db_));
  EXPECT_EQ(run({"-v"}).out, "korvane v0.17.0\n");
}

TEST_F(CliEndToEnd, UsageErrorsAndHelp) {
  // A search without its query is a usage error: status 2, the missing argument named on standard
  // error, and no database created.
  auto bad = run({"search"});
  EXPECT_EQ(bad.exit_status, 2);
  EXPECT_NE(bad.err.find("QUERY"), std::string::npos);
  EXPECT_TRUE(bad.out.empty());
  EXPECT_FALSE(std::filesystem::exists(db_));
  auto help = run({"help"});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_NE(help.out.find("search the imported posts"), std::string::npos);
}

TEST_F(CliEndToEnd, StartupLogs) {
  // The debug level brings out the startup lines checked below. They belong on standard error,
  // since standard output is for the command's answer.
  auto o = options({"-l", "debug", "search", "x"});
  auto r = test::run_process(o);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.err.find(" INFO  korvane > hello\n"), std::string::npos) << r.err;
  // A new database: its index is created, nothing failed, nothing was recovered.
  EXPECT_NE(r.err.find("creating the search index in"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("failed to open index"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Recovering"), std::string::npos) << r.err;
  // The second run finds the database the first one made, so it must open the index without
  // creating it, recovering anything or warning.
  auto again = run({"search", "x"});
  EXPECT_EQ(again.err.find("creating the search index"), std::string::npos) << again.err;
  EXPECT_EQ(again.err.find("Recovering"), std::string::npos) << again.err;
  EXPECT_EQ(again.err.find(" WARN "), std::string::npos) << again.err;
  EXPECT_NE(r.err.find("korvane v0.17.0 starting"), std::string::npos);
  EXPECT_NE(r.err.find("using scrivel v"), std::string::npos);
  EXPECT_NE(r.err.find("db ready: v1 at \"" + db_.string() + "\""), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(db_ / "korvane.json"));
}

TEST_F(CliEndToEnd, RecreateMovesTheOldDatabaseAsideUnderTheLock) {
  ASSERT_EQ(run({"search", "x"}).exit_status, 0);
  // The stray file marks this particular directory: wherever it turns up later is the old
  // database, and a directory without it is a new one.
  std::ofstream(db_ / "stray-file") << "x";
  {
    // While another korvane has the database open, nothing is erased.
    auto held = dbtest::open_db(db_);
    // The lock is held by this test process until the end of the block. The refused run must leave
    // the directory as it was; the same command succeeds below once the lock is gone.
    auto r = run({"--recreate", "search", "x"});
    EXPECT_EQ(r.exit_status, 1) << r.err;
    EXPECT_NE(r.err.find("another korvane is using this database"), std::string::npos) << r.err;
    EXPECT_TRUE(std::filesystem::exists(db_ / "stray-file"));
  }
  auto r = run({"--recreate", "search", "x"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.err.find("clearing db at"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(db_ / "stray-file"));
  EXPECT_TRUE(std::filesystem::exists(db_ / "korvane.json"));
  // The old one is kept beside it, and said where.
  int kept = 0;
  for (const auto& e : std::filesystem::directory_iterator(db_.parent_path())) {
    // The end of the new name is not known here, so the old database is found by how its name
    // starts: "db.erased-" for a database called "db".
    if (e.path().filename().string().starts_with(db_.filename().string() + ".erased-")) {
      EXPECT_TRUE(std::filesystem::exists(e.path() / "stray-file"));
      EXPECT_NE(r.err.find("the old database was moved to"), std::string::npos) << r.err;
      ++kept;
    }
  }
  // Exactly one: the refused attempt must not have moved anything aside either.
  EXPECT_EQ(kept, 1);
}

// Console lines typed through a pipe.
TEST_F(CliEndToEnd, ConsoleThroughAPipe) {
  struct Case { std::string input; std::vector<std::string> expected_in_out; };
  // A pipe does not echo what is typed, so the newline after "kor> " comes from the program
  // itself. A blank line shows the help. "search (" is a valid query that finds nothing, while an
  // unknown field is an error with its name underlined, six carets for "nosuch".
  const Case cases[] = {
      {"\n", {"kor> \n", "quit the program (stops any background server)"}},
      {"   \n", {"quit the program"}},
      {"search cat dog\nq\n", {"kor> \nno posts found\nkor> "}},
      {" search cat\nexit\n", {"no posts found"}},
      {"search (\nq\n", {"kor> \nno posts found\nkor> "}},
      {"search nosuch:x\nq\n", {"command error: search failed: failed to parse query: there is no field \"nosuch\"\n"
                                 "  nosuch:x\n  ^^^^^^\n"}},
      {"search zzzznotawordzzzz --limit 2 --sort relevance\nq\n", {"kor> \nno posts found\nkor> "}},
      {"foo\nquit\n", {"unrecognized subcommand 'foo'"}},
      {"search cat\n", {"kor> \nno posts found\nkor> "}},  // then end of input
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // Port 0 lets the system choose a free port, so the test cannot collide with another server on
    // the machine.
    auto o = options({"serve", "--listen", "127.0.0.1:0"});
    o.stdin_text = c.input;
    o.timeout = std::chrono::seconds(60);
    auto r = test::run_process(o);
    // Status 0 holds for each input, also after a failed search or an unknown command: an error on
    // one line does not end the console or change how the program exits.
    EXPECT_EQ(r.exit_status, 0) << r.err;
    for (const auto& e : c.expected_in_out) EXPECT_NE(r.out.find(e), std::string::npos) << r.out;
  }
}

// The console's search takes the rest of the line and says how many posts it found.
TEST_F(CliEndToEnd, ConsoleSearchTakesTheRestOfTheLine) {
  const auto archive = (std::filesystem::path(KOR_FIXTURES_DIR) / "mastodon-dealingwith.zip").string();
  ASSERT_EQ(run({"import", archive}).exit_status, 0);
  // The five searches try a bare query, a query of several words with a negation, a quoted one,
  // options placed before the query with extra spaces inside it, and JSON output. The fourth finds
  // the same 1260 posts as the second, but shows 3 instead of 25.
  auto r = run({"serve", "--listen", "127.0.0.1:0"},
               "search item_type:boost\n"
               "search source_type:mastodon -item_type:boost\n"
               "search 'item_type:boost'\n"
               "search --limit 3 --sort oldest source_type:mastodon   item_type:post\n"
               "search --format jsonl --limit 1 item_type:boost\n"
               "q\n");
  EXPECT_EQ(r.exit_status, 0) << r.err;
  for (const char* expected : {
           "\n326 posts found, showing 1-25 (newest first); --limit N and --offset N show more\nkor> ",
           "\n1260 posts found, showing 1-25 (newest first); --limit N and --offset N show more\nkor> ",
           "\n1260 posts found, showing 1-3 (oldest first); --limit N and --offset N show more\nkor> ",
           "kor> \n{\"id\":"}) {
    EXPECT_NE(r.out.find(expected), std::string::npos) << expected << "\n" << r.out.substr(0, 3000);
  }
  // Counts how often the boost total was printed. The bare and the quoted query give one each; the
  // JSON search matches the same boosts but must not print the line, or the count would be 3.
  std::size_t boosts = 0;
  for (auto at = r.out.find("326 posts found"); at != std::string::npos; at = r.out.find("326 posts found", at + 1)) {
    ++boosts;
  }
  EXPECT_EQ(boosts, 2u);  // with and without the quotes
}

TEST_F(CliEndToEnd, QuitLeavesTheConsoleBeforeLaterLines) {
  for (const char* word : {"quit", "exit", "q"}) {
    SCOPED_TRACE(word);
    // Had the second line been run, the console would have answered with an error naming 'foo', so
    // its absence shows that reading stopped at the quit word.
    auto r = run({"serve", "--listen", "127.0.0.1:0"}, std::string(word) + "\nfoo\n");
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out.find("foo"), std::string::npos) << r.out;
  }
}

TEST_F(CliEndToEnd, CtrlCEndsAWaitingConsoleWithStatusZero) {
  test::ChildProcess child(options({"serve", "--listen", "127.0.0.1:0"}));
  // Waiting for the prompt matters: a signal sent earlier could reach the program during startup,
  // before there is a console to interrupt.
  auto shown = child.read_stdout_until("kor> ", std::chrono::seconds(60));
  ASSERT_NE(shown.find("kor> "), std::string::npos);
  child.send_signal(SIGINT);
  auto r = child.wait(std::chrono::seconds(20));
  // No signal and status 0 together mean that the program handled Ctrl-C and exited by itself,
  // instead of being killed by it.
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_status, 0);
}

TEST_F(CliEndToEnd, LockedDatabaseIsExplainedAndFails) {
  // Opened in this process and kept until the end of the test, so the child finds the database in
  // use.
  auto open = db::Database::open(db_);
  ASSERT_TRUE(open.ok());
  auto r = run({"search", "x"});
  EXPECT_EQ(r.exit_status, 1);
  // One line on stderr says why; the standard output, the command's answer, stays empty.
  EXPECT_NE(r.err.find("Error: DB LOCKED: another korvane uses the database, and it cannot be asked to do this: "),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(CliEndToEnd, IncompatibleDatabaseDialogue) {
  // Only a single y erases, in either case and with spaces around it; "yes", an empty line and the
  // end of input all leave the database alone.
  struct Case { const char* answer; bool erased; };
  const Case cases[] = {{" Y \n", true}, {"y\n", true}, {"yes\n", false}, {"\n", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    // Each case starts over, because an accepted answer replaces the old directory with a working
    // database that would no longer bring up the dialogue.
    std::filesystem::remove_all(db_);
    std::filesystem::create_directories(db_);
    // A meta.json directly in the database directory, with no korvane.json beside it, is enough to
    // bring up the dialogue.
    std::ofstream(db_ / "meta.json") << "{}";
    auto r = run({"--verbose", "search", "x"}, c.answer);
    // After erasing, the search goes on in the new empty database and succeeds; a refusal ends the
    // command with status 1.
    EXPECT_EQ(r.exit_status, c.erased ? 0 : 1) << r.err;
    EXPECT_NE(r.out.find("-> if you recently upgraded from a version earlier than v0.17, you will need"),
              std::string::npos) << r.out;
    EXPECT_NE(r.out.find("(type y and press enter to erase, anything else or Ctrl-C to quit)\n> "),
              std::string::npos);
    if (c.erased) {
      EXPECT_FALSE(std::filesystem::exists(db_ / "meta.json"));
      EXPECT_TRUE(std::filesystem::exists(db_ / "korvane.json"));
      EXPECT_NE(r.err.find("db ready"), std::string::npos);
    } else {
      EXPECT_NE(r.out.find("database could not be opened, and was not reset. exiting.\n"), std::string::npos);
      EXPECT_TRUE(std::filesystem::exists(db_ / "meta.json"));
    }
  }
}

// A database of two posts, closed.
void make_database(const std::filesystem::path& dir) {
  // The handle is local, so the database is released on return and the child can open it. The
  // tests below recognise the two notes by the ends of their addresses, /@me/1 and /@me/2; both
  // contain "alpha".
  auto db = dbtest::open_db(dir);
  dbtest::add_posts(db, {dbtest::note(1, "2023-01-01T10:00:00Z", "alpha"),
                         dbtest::note(2, "2023-01-02T10:00:00Z", "alpha beta")});
}

TEST_F(CliEndToEnd, DamagedIndexIsRebuiltFromTheStoreWithoutAPrompt) {
  make_database(db_);
  // The second round damages the index that the first one rebuilt, so it also shows that the
  // rebuilt index can itself be damaged and rebuilt.
  for (bool truncate : {true, false}) {
    SCOPED_TRACE(truncate ? "meta.json truncated" : "meta.json deleted");
    if (truncate) {
      std::filesystem::resize_file(db_ / "index" / "meta.json", 10);
    } else {
      std::filesystem::remove(db_ / "index" / "meta.json");
    }
    // There is nothing on standard input, so the rebuild has to happen without an answer. Finding
    // the second note proves that the new index was filled from the stored posts.
    auto r = run({"search", "alpha"}, "");
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out.find("do you want to delete"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("https://example.social/@me/2"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("rebuilding the search index from the stored posts..."), std::string::npos) << r.err;
    // The damaged index is set aside, not thrown away. In the second round that directory is
    // already there from the first, and the rebuild must cope with it.
    EXPECT_TRUE(std::filesystem::is_directory(db_ / db::kDamagedIndexName));
  }
}

TEST_F(CliEndToEnd, DamagedManifestsAreRebuiltWithoutAPrompt) {
  make_database(db_);
  int damaged = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(db_ / "tables")) {
    // Only longer manifests are cut: resizing one of 8 bytes would change nothing, and a shorter
    // one would be padded with zeros.
    if (e.path().filename() == "manifest" && e.file_size() > 8) {
      std::filesystem::resize_file(e.path(), 8);
      ++damaged;
    }
  }
  // Without this the test could pass on an undamaged database, for example if the manifests had
  // another name.
  ASSERT_GT(damaged, 0);
  auto r = run({"search", "alpha"}, "");
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out.find("do you want to"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("https://example.social/@me/1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("https://example.social/@me/2"), std::string::npos) << r.out;
}

TEST_F(CliEndToEnd, DamagedStoreOffersARepairBeforeAnyErase) {
  // Each line answers one question: "y" accepts the repair, "n" twice declines the repair and then
  // the erasing, and the end of input counts as no to both.
  struct Case { const char* answers; int status; bool repaired; };
  const Case cases[] = {{"y\n", 0, true}, {"n\nn\n", 1, false}, {"", 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answers);
    std::filesystem::remove_all(db_);
    // Built anew for each case, since a repaired store would no longer ask anything.
    make_database(db_);
    // The store's version file overwritten: the store itself cannot be opened.
    std::ofstream(db_ / "tables" / "version", std::ios::binary | std::ios::trunc) << "XXXX";
    auto r = run({"search", "alpha"}, c.answers);
    EXPECT_EQ(r.exit_status, c.status) << r.err;
    const auto cause = r.out.find("the store could not be opened: the store's files are damaged");
    const auto repair = r.out.find("--- do you want to repair it? ---");
    EXPECT_NE(cause, std::string::npos) << r.out;
    EXPECT_NE(repair, std::string::npos) << r.out;
    // The user must read what is wrong before being asked to decide about it.
    EXPECT_LT(cause, repair);
    if (c.repaired) {
      EXPECT_NE(r.out.find("recovered 2 stored posts."), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("https://example.social/@me/2"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("do you want to erase"), std::string::npos) << r.out;
    } else {
      // Erasing comes only after the repair was offered, and nothing was touched.
      EXPECT_LT(repair, r.out.find("--- do you want to erase it and start a new one? ---")) << r.out;
      EXPECT_NE(r.out.find("database could not be opened, and was not reset. exiting."), std::string::npos);
      // The overwritten bytes are still there, so declining both offers changed nothing in this
      // file.
      EXPECT_EQ(dbtest::read_file(db_ / "tables" / "version"), "XXXX");
    }
  }
}

TEST_F(CliEndToEnd, RepairCommandSalvagesAndSaysWhereTheOldStoreIs) {
  make_database(db_);
  // The store is healthy here, so both notes come back and nothing is unreadable. Even then the
  // store as it was found is kept under "damaged".
  auto r = run({"repair"}, "");
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.out.find("recovered 2 stored posts."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("nothing was unreadable."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("the store as it was found is kept in"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("its index holds 2 items."), std::string::npos) << r.out;
  EXPECT_TRUE(std::filesystem::is_directory(db_ / "damaged"));
  // The repaired database must also open normally in a later run, without any question.
  auto s = run({"search", "alpha"}, "");
  EXPECT_EQ(s.exit_status, 0) << s.err;
  EXPECT_NE(s.out.find("https://example.social/@me/1"), std::string::npos) << s.out;
}

}  // namespace
}  // namespace korvane
