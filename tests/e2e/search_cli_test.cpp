// The built program's search command on a real archive, and how open failures reach the user.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <fstream>

#include <nlohmann/json.hpp>

#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

// Runs the built program as a child process and checks its exit status, stdout and stderr as a
// user would see them. Tests send commands through run, and those that expect JSON lines hand
// stdout to lines_of. Nothing is carried between commands in memory: the database under db_ is the
// only link, so an import has to come before the searches that count its posts. Each test has its
// own fixture object, hence its own directory, and can damage its database without affecting the
// others.
class SearchCli : public ::testing::Test {
 protected:
  test::ProcessResult run(std::vector<std::string> args, std::string stdin_text = "") {
    test::ProcessOptions o;
    // The database option stands before the subcommand; the caller's arguments, starting with the
    // subcommand, are appended after it.
    o.args = {KORVANE_BINARY, "--db-path", db_.string()};
    o.args.insert(o.args.end(), args.begin(), args.end());
    // KOR_LOG gets no value here, because one test requires stderr to be completely empty after a
    // successful search.
    o.env["KOR_LOG"] = std::nullopt;
    o.env["HOME"] = (tmp_.path() / "home").string();
    o.stdin_text = std::move(stdin_text);
    o.timeout = std::chrono::seconds(300);
    return test::run_process(o);
  }
  // Cuts the output at newlines and parses each piece as one JSON document. Empty output gives an
  // empty list, while a blank line would make parse throw and fail the test. The ordered JSON type
  // keeps keys as they were printed, which the key order check depends on.
  static std::vector<nlohmann::ordered_json> lines_of(const std::string& out) {
    std::vector<nlohmann::ordered_json> lines;
    std::size_t start = 0;
    while (start < out.size()) {
      std::size_t end = out.find('\n', start);
      // A last line without a newline ends at the end of the text. For "{}\n{}" the second piece
      // starts at 3 and ends at 5, then start becomes 6 and the loop stops.
      if (end == std::string::npos) end = out.size();
      lines.push_back(nlohmann::ordered_json::parse(out.substr(start, end - start)));
      start = end + 1;
    }
    return lines;
  }

  test::TempDir tmp_;
  // Initialised from tmp_, so it must stay declared after it: members are constructed in
  // declaration order.
  fs::path db_ = tmp_.path() / "db";
};

TEST_F(SearchCli, RealArchiveJsonLinesNewestFirst) {
  const auto archive = (fs::path(KOR_FIXTURES_DIR) / "mastodon-dealingwith.zip").string();
  auto imported = run({"import", archive});
  ASSERT_EQ(imported.exit_status, 0) << imported.err;

  auto all = run({"search", "source_type:mastodon"});
  EXPECT_EQ(all.exit_status, 0) << all.err;
  auto posts = lines_of(all.out);
  ASSERT_EQ(posts.size(), 1586u);
  // Vectors compare element by element, so this fixes the order of the keys as well as their
  // presence.
  const std::vector<std::string> keys{"id", "url", "body", "attachment_count", "attachments",
                                      "source_type", "source", "time", "timef", "time_precision", "privacy",
                                      "summary", "author", "flags", "item_type"};
  for (std::size_t i = 0; i < posts.size(); ++i) {
    std::vector<std::string> got;
    for (const auto& [k, v] : posts[i].items()) {
      // Replies, and posts with replies, say so after the others.
      if (k != "in_reply_to" && k != "replies") got.push_back(k);
    }
    ASSERT_EQ(got, keys) << i;
    if (i > 0) {
      // Equal times are allowed: the listing must never go up in time, but posts of the same
      // moment may stand side by side.
      ASSERT_GE(posts[i - 1]["timef"].get<double>(), posts[i]["timef"].get<double>()) << i;
    }
  }
  // Compact lines only: no spaces between tokens of the first line's framing.
  EXPECT_EQ(all.out.rfind("{\"id\":", 0), 0u);
  // A command that goes well says nothing beside its answer; --verbose tells what it does.
  EXPECT_EQ(all.err, "");
  auto told = run({"--verbose", "search", "--limit", "1", "source_type:mastodon"});
  EXPECT_NE(told.err.find("searching for \"source_type:mastodon\""), std::string::npos) << told.err;
  EXPECT_NE(told.err.find("korvane v0.17.0 starting"), std::string::npos) << told.err;

  auto boosts = run({"search", "item_type:boost"});
  EXPECT_EQ(lines_of(boosts.out).size(), 326u);
  // The upper bound spells out the last second of December 31, so posts from that whole day are
  // counted.
  auto year = run({"search", "timef:[20240101 TO 20241231.235959]"});
  EXPECT_EQ(lines_of(year.out).size(), 726u);

  // Finding nothing is a success with empty output. A query that cannot be parsed, as further
  // down, ends with 1 and also leaves stdout empty.
  auto none = run({"search", "zzzznotawordzzzz"});
  EXPECT_EQ(none.exit_status, 0);
  EXPECT_EQ(none.out, "");

  auto bad = run({"search", "source_type:twitterx"});
  EXPECT_EQ(bad.exit_status, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_NE(bad.err.find("Error: search failed: failed to parse query: "), std::string::npos) << bad.err;
}

TEST_F(SearchCli, LimitsOrdersAndFormats) {
  const auto archive = (fs::path(KOR_FIXTURES_DIR) / "mastodon-dealingwith.zip").string();
  ASSERT_EQ(run({"import", archive}).exit_status, 0);

  auto capped = run({"search", "", "--limit", "5"});
  EXPECT_EQ(capped.exit_status, 0);
  EXPECT_EQ(lines_of(capped.out).size(), 5u);
  // The note about the cut goes to stderr, so stdout still holds nothing but JSON lines.
  EXPECT_NE(capped.err.find("korvane: showing posts 1-5 of 1586; --limit 0 shows all"), std::string::npos)
      << capped.err;
  auto all = run({"search", "", "--limit", "0"});
  auto newest = lines_of(all.out);
  ASSERT_EQ(newest.size(), 1586u);
  EXPECT_EQ(all.err.find("korvane: showing"), std::string::npos);
  // The default output is the first lines of the whole listing, byte for byte.
  EXPECT_EQ(all.out.rfind(capped.out, 0), 0u);
  // Offsets count from zero: 1586 - 1580 leaves 6 posts, and the first of them is element 1580 of
  // the full listing.
  auto tail = run({"search", "", "--offset", "1580"});
  EXPECT_EQ(lines_of(tail.out).size(), 6u);
  EXPECT_EQ(lines_of(tail.out).front(), newest[1580]);
  auto oldest = lines_of(run({"search", "", "--sort", "oldest", "--limit", "1"}).out);
  ASSERT_EQ(oldest.size(), 1u);
  // Only the times are compared, since several posts could share the oldest one.
  EXPECT_EQ(oldest[0]["timef"], newest.back()["timef"]);
  auto media = lines_of(run({"search", "", "--sort", "media", "--limit", "1"}).out);
  ASSERT_EQ(media.size(), 1u);
  // The expected maximum is worked out from the full listing, independently of the media sort
  // being tested.
  std::uint64_t most = 0;
  for (const auto& p : newest) most = std::max(most, p["attachment_count"].get<std::uint64_t>());
  EXPECT_EQ(media[0]["attachment_count"].get<std::uint64_t>(), most);

  // Text: one block per post, then the total and the range; no escape codes off a terminal.
  auto text = run({"search", "item_type:boost", "--format", "text", "--limit", "2"});
  EXPECT_EQ(text.exit_status, 0);
  // Without (?m), ^ matches only at the very start of the text, so the output has to open with a
  // post's heading.
  EXPECT_TRUE(RE2::PartialMatch(text.out, R"(^\d{4}-\d\d-\d\d \d\d:\d\d UTC · mastodon\nhttps://)"))
      << text.out;
  EXPECT_EQ(text.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(text.out.find("<p>"), std::string::npos) << text.out;
  const std::string end = "\n326 posts found, showing 1-2 (newest first); --limit N and --offset N show more\n";
  // Without this check a shorter output would make the unsigned subtraction below wrap around, and
  // substr would throw.
  ASSERT_GE(text.out.size(), end.size());
  EXPECT_EQ(text.out.substr(text.out.size() - end.size()), end) << text.out;
  int blocks = 0;
  // A view into text.out that moves past each match, so the loop counts every heading once.
  // text.out must stay alive and unchanged meanwhile.
  re2::StringPiece rest(text.out);
  while (RE2::FindAndConsume(&rest, R"((?m)^\d{4}-\d\d-\d\d \d\d:\d\d UTC · )")) ++blocks;
  EXPECT_EQ(blocks, 2);
  // The printed range counts from one: offset 320 starts at post 321 and the remaining six end at
  // 326. As nothing follows, the line ends without the hint about more.
  auto by_default = run({"search", "item_type:boost", "--format", "text", "--offset", "320"});
  EXPECT_NE(by_default.out.find("\n326 posts found, showing 321-326 (newest first)\n"), std::string::npos)
      << by_default.out;
  auto beyond = run({"search", "item_type:boost", "--format", "text", "--offset", "400"});
  EXPECT_EQ(beyond.out, "326 posts found, none after the first 400\n");
}

TEST_F(SearchCli, NewerDatabaseVersionIsIncompatible) {
  // This run has to succeed first, so that the database directory exists when its version file is
  // overwritten.
  ASSERT_EQ(run({"search", "x"}).exit_status, 0);
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the next process reads it.
  std::ofstream(db_ / "korvane.json", std::ios::trunc) << R"({"db_version":2,"index_version":1})";
  // The n on stdin declines the reset, and the closing message confirms that nothing was reset.
  auto refused = run({"search", "x"}, "n\n");
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_NE(refused.err.find("INCOMPATIBLE: database version 2 does not match current version 1 \\\n"
                             "        and no migration path is available. it must be recreated"),
            std::string::npos)
      << refused.err;
  EXPECT_NE(refused.out.find("database could not be opened, and was not reset. exiting."),
            std::string::npos);
}

}  // namespace
}  // namespace korvane
