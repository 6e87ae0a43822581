// The conversation and on-this-day commands of the built program, run here and forwarded to a
// serving korvane, and their web routes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e/served_database.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// The middle of an eleven-post self-thread of the archive (five posts above, five below).
constexpr const char* kThreadPost = "https://indieweb.social/@dealingwith/110899424435404021";

// Tests the two view commands in three ways: run directly on the database, asked over HTTP, and
// forwarded to a running server. The archive is imported once for the whole suite, and the tests
// share that database through the static tmp_, so they must only read from it. Answers are checked
// against known facts about the archive first; the last test then requires the other ways to give
// the same bytes as the direct run.
class ViewsCli : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Has to be set before the import, because run builds its paths from tmp_.
    tmp_ = new test::TempDir;
    auto imported = run({"import", (fs::path(KOR_FIXTURES_DIR) / "mastodon-dealingwith.zip").string()});
    ASSERT_EQ(imported.exit_status, 0) << imported.err;
  }
  // The server of the last test is a local object there, so it has been told to stop before the
  // directory is deleted.
  static void TearDownTestSuite() { delete tmp_; }

  static test::ProcessResult run(std::vector<std::string> args) {
    test::ProcessOptions o;
    o.args = {KORVANE_BINARY, "--db-path", (tmp_->path() / "db").string()};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env["KOR_LOG"] = "warn";
    o.env["HOME"] = (tmp_->path() / "home").string();
    o.timeout = std::chrono::seconds(300);
    return test::run_process(o);
  }
  // A pointer, so that the directory is created and removed by the suite's set-up and tear-down
  // and not during static initialisation and program exit.
  static test::TempDir* tmp_;
};
test::TempDir* ViewsCli::tmp_ = nullptr;

TEST_F(ViewsCli, ConversationAsTextAndJson) {
  auto text = run({"conversation", kThreadPost});
  ASSERT_EQ(text.exit_status, 0) << text.err;
  EXPECT_NE(text.out.find(">> this post\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("in reply to https://indieweb.social/users/dealingwith/statuses/110899422475447768\n"),
            std::string::npos);
  // Five posts above, the post itself and five below make 11.
  EXPECT_TRUE(text.out.ends_with("11 posts in this conversation\n")) << text.out;
  // Replies are indented by their depth: the fifth is ten spaces in.
  EXPECT_NE(text.out.find("\n          https://indieweb.social/@dealingwith/110899453987290831\n"), std::string::npos);

  auto as_json = run({"conversation", "--format", "json", kThreadPost});
  ASSERT_EQ(as_json.exit_status, 0) << as_json.err;
  auto c = json::parse(as_json.out);
  EXPECT_EQ(c["post"]["url"], kThreadPost);
  // Counts direct replies only: one here, although five posts follow further down the thread.
  EXPECT_EQ(c["post"]["replies"], 1);
  EXPECT_EQ(c["ancestors"].size(), 5u);
  EXPECT_EQ(c["descendants"].size(), 5u);
  // Depth is counted from the requested post, so the last of five successive replies has 5, in
  // line with the ten spaces in the text form.
  EXPECT_EQ(c["descendants"][4]["depth"], 5);
  // Together with the next check this says that the list of ancestors is complete: no parent is
  // absent from the archive and the list was not shortened.
  EXPECT_TRUE(c["missing_parent"].is_null());
  EXPECT_EQ(c["ancestors_cut"], false);

  auto missing = run({"conversation", "https://indieweb.social/@dealingwith/1"});
  EXPECT_EQ(missing.exit_status, 1);
  EXPECT_NE(missing.err.find("no post found for https://indieweb.social/@dealingwith/1"), std::string::npos)
      << missing.err;
  // Wrong usage ends with 2, whereas a well-formed request for an unknown post, as above, ends
  // with 1.
  EXPECT_EQ(run({"conversation"}).exit_status, 2);
  EXPECT_EQ(run({"conversation", "--format", "xml", kThreadPost}).exit_status, 2);
}

TEST_F(ViewsCli, OnThisDayAsTextAndJson) {
  // Counted from outbox.json: February 2 has three posts in 2024 (one a boost), one in 2023.
  auto as_json = run({"on-this-day", "--day", "02-02", "--format", "json"});
  ASSERT_EQ(as_json.exit_status, 0) << as_json.err;
  auto days = json::parse(as_json.out);
  EXPECT_EQ(days["day"], "02-02");
  EXPECT_EQ(days["total"], 4);
  ASSERT_EQ(days["years"].size(), 2u);
  // Years come newest first, so 2024 with its three posts is element 0 and 2023 with one is
  // element 1, which adds up to the total of 4.
  EXPECT_EQ(days["years"][0]["year"], 2024);
  EXPECT_EQ(days["years"][0]["date"], "2024-02-02");
  EXPECT_EQ(days["years"][0]["posts"].size(), 3u);
  EXPECT_EQ(days["years"][1]["total"], 1);

  // A day without leading zeros is accepted and printed back as 02-02. The per-year limit only
  // shortens what is shown: the heading still counts 3 posts and the last line all 4.
  auto text = run({"on-this-day", "--day", "2-2", "--per-year", "1"});
  ASSERT_EQ(text.exit_status, 0) << text.err;
  EXPECT_NE(text.out.find("== 2024-02-02: 3 posts (first 1 shown)\n"), std::string::npos) << text.out;
  EXPECT_TRUE(text.out.ends_with("4 posts on 02-02 in 2 years\n")) << text.out;

  // A valid day must succeed whatever it finds; only the impossible or malformed days below are
  // usage errors.
  auto empty = run({"on-this-day", "--day", "08-31"});
  ASSERT_EQ(empty.exit_status, 0);
  for (const char* bad : {"02-30", "1302", "x"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(run({"on-this-day", "--day", bad}).exit_status, 2);
  }
  EXPECT_EQ(run({"on-this-day", "--per-year", "201"}).exit_status, 2);
}

TEST_F(ViewsCli, RoutesAndForwardedCommandsGiveTheSameAnswers) {
  // Both direct runs must finish before the server starts. Later they would be forwarded, and the
  // server would be compared with itself.
  auto local_conv = run({"conversation", "--format", "json", kThreadPost});
  auto local_day = run({"on-this-day", "--day", "02-02", "--format", "json"});
  ASSERT_EQ(local_conv.exit_status, 0);
  ASSERT_EQ(local_day.exit_status, 0);

  e2e::ServedDatabase served(tmp_->path() / "db", tmp_->path() / "home");
  ASSERT_TRUE(served.serving()) << served.log();
  auto client = served.client();
  // The post is itself a URL, so it has to be encoded to fit into a query string.
  auto conv = client.Get("/conversation?" + httplib::detail::params_to_query_str({{"post", kThreadPost}}));
  ASSERT_TRUE(conv);
  EXPECT_EQ(conv->status, 200);
  // The command prints the same JSON as the route plus a final newline, so one is added before
  // comparing the text exactly.
  EXPECT_EQ(conv->body + "\n", local_conv.out);
  auto day = client.Get("/on_this_day?day=02-02");
  ASSERT_TRUE(day);
  EXPECT_EQ(day->body + "\n", local_day.out);
  // With per_year=1 the first year keeps one of its three posts, and with source=0 the posts lack
  // the source field altogether.
  auto lean = client.Get("/on_this_day?day=02-02&source=0&per_year=1");
  ASSERT_TRUE(lean);
  auto lean_json = json::parse(lean->body);
  EXPECT_EQ(lean_json["years"][0]["posts"].size(), 1u);
  EXPECT_FALSE(lean_json["years"][0]["posts"][0].contains("source"));

  // A well-formed request for an unknown post is a 404; the missing, empty, repeated or
  // out-of-range parameters below are 400.
  auto not_found = client.Get("/conversation?post=nothing");
  ASSERT_TRUE(not_found);
  EXPECT_EQ(not_found->status, 404);
  EXPECT_EQ(json::parse(not_found->body)["error"], "no post found for nothing");
  for (const char* bad : {"/conversation", "/conversation?post=", "/conversation?post=a&post=b",
                          "/on_this_day?day=02-30", "/on_this_day?day=", "/on_this_day?per_year=500",
                          "/on_this_day?source=2"}) {
    SCOPED_TRACE(bad);
    auto res = client.Get(bad);
    // Checks that a response arrived at all, since reading the status of a failed request would
    // dereference nothing.
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
  }

  // The same commands while korvane serves the database: asked of it, the same output.
  auto forwarded_conv = run({"conversation", "--format", "json", kThreadPost});
  EXPECT_EQ(forwarded_conv.exit_status, 0) << forwarded_conv.err;
  EXPECT_EQ(forwarded_conv.out, local_conv.out);
  auto forwarded_day = run({"on-this-day", "--day", "02-02", "--format", "json"});
  EXPECT_EQ(forwarded_day.out, local_day.out);
  // The server's "not found" must reach the user as it does in a direct run: status 1 and the same
  // message on stderr.
  auto forwarded_missing = run({"conversation", "nothing"});
  EXPECT_EQ(forwarded_missing.exit_status, 1);
  EXPECT_NE(forwarded_missing.err.find("no post found for nothing"), std::string::npos) << forwarded_missing.err;
}

}  // namespace
}  // namespace korvane
