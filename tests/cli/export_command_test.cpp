// What an export command asks for, the commands refused before anything is written, and the
// command on a store with an unreadable post: it fails without writing, or, with
// --keep-unreadable, writes the rest, says what it wrote and still fails.
#include "cli/export_command.h"

#include <gtest/gtest.h>

#include "cli/cli_parser.h"
#include "db/db_test_util.h"
#include "support/temp_dir.h"

namespace korvane::cli {
namespace {
// Follows an export command from its arguments to its result. The request cases run export_request
// alone and flatten the outcome to one string, so that requests and refusals fit the same table.
// The command test then runs the export twice on one store with a damaged record, without and with
// keep_unreadable, and compares standard output, error and file. The last test checks that the
// parser fills in the same command type.
TEST(ExportRequest, FormatFromThePathAndQuery) {
  struct Case {
    // Filled in the order path, query, kind; the fourth member, keep_unreadable, is left out here
    // because the request does not show it.
    ExportCommand command;
    std::string expect;  // "format query kind", or "error: <message>"
  };
  // A path without an extension counts as zip, and the extension is matched in either case. An
  // empty query is still a query, so out.jsonl with "" and all is accepted.
  const Case cases[] = {
      {{"out.zip", std::nullopt, std::nullopt}, "zip - -"},
      {{"backup", std::nullopt, std::nullopt}, "zip - -"},
      {{"out.csv", std::nullopt, std::nullopt},
       "error: the whole export is a .zip file; .jsonl and .csv are written for a --query"},
      {{"out.zip", std::nullopt, "likes"}, "error: --kind needs --query: without one the export holds everything"},
      {{"out.CSV", "coffee", std::nullopt}, "csv coffee -"},
      {{"out.jsonl", "", "all"}, "jsonl  all"},
      {{"out.zip", "coffee", "bookmarks"}, "zip coffee bookmarks"},
      {{"out.txt", "coffee", std::nullopt}, "error: the file to write must end in .zip, .jsonl or .csv"},
      {{"out.csv", "coffee", "everything"}, "error: unknown kind everything"},
  };
  for (const auto& c : cases) {
    auto request = export_request(c.command);
    std::string got;
    if (!request) {
      got = "error: " + request.error().message();
    } else {
      // A missing query or kind is written as "-", which keeps it apart from an empty query: that
      // one leaves two blanks in a row, as in "jsonl  all".
      got = std::string(db::results_format_name(request->format)) + " " +
            (request->query ? request->query->query : "-") + " " +
            (request->query && request->query->kind ? std::string(db::item_kind_name(*request->query->kind)) : "-");
    }
    EXPECT_EQ(got, c.expect) << c.command.path;
  }
}

namespace fs = std::filesystem;

TEST(ExportCommand, UnreadablePostsFailTheCommandEvenWhenTheRestIsKept) {
  test::TempDir tmp;
  auto db = db::make_shared_database(dbtest::open_db(tmp.path() / "db"));
  dbtest::add_posts(db->db, {dbtest::note(1, "2022-01-01T00:00:00Z", "one"), dbtest::note(2, "2022-01-02T00:00:00Z", "two")});
  auto posts = db::posts_keyspace(db->db.impl().tables);
  ASSERT_TRUE(posts.ok());
  // Taking the record out of the keyspace directly is what makes post 1 unreadable: the export
  // still counts it, and reports 1 unreadable post and 1 other.
  ASSERT_TRUE(posts->remove("https://example.social/@me/1").ok());
  const fs::path out = tmp.path() / "out.zip";

  dbtest::LogCapture log;
  testing::internal::CaptureStdout();
  auto refused = cli_export_command(db, ExportCommand{out, std::nullopt, std::nullopt, false});
  // Fetching the output also ends the capture, so this must happen before CaptureStdout is called
  // again.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "failed to export to \"" + out.string() +
                "\": 1 stored posts could not be read, so nothing was exported; korvane export --keep-unreadable PATH "
                "exports the 1 others");
  // Has to be checked before the second run, which writes to the same path.
  EXPECT_FALSE(fs::exists(out));

  testing::internal::CaptureStdout();
  auto kept = cli_export_command(db, ExportCommand{out, std::nullopt, std::nullopt, true});
  // The success line is printed although the result below is an error, so a script sees both the
  // written file and the failure.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "exported 1 posts and 0 media files to \"" + out.string() + "\"\n");
  ASSERT_FALSE(kept.ok());
  EXPECT_EQ(kept.error().message(), "1 stored posts could not be read and are not in the export");
  EXPECT_TRUE(fs::exists(out));
}

TEST(ExportCommand, TheFlagIsParsed) {
  auto parsed = parse_program_args({"korvane", "export", "--keep-unreadable", "/tmp/x.zip"}, "/tmp/db");
  auto* args = std::get_if<ParsedArgs>(&parsed);
  ASSERT_NE(args, nullptr);
  // command is optional, so it is tested before the variant inside is asked for an ExportCommand;
  // get_if gives null for another kind of command.
  const auto* command = args->command ? std::get_if<ExportCommand>(&*args->command) : nullptr;
  ASSERT_NE(command, nullptr);
  EXPECT_TRUE(command->keep_unreadable);
  EXPECT_EQ(command->path, "/tmp/x.zip");
}

}  // namespace
}  // namespace korvane::cli
