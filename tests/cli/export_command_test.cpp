// What an export command asks for, and the commands refused before anything is written.
#include "cli/export_command.h"

#include <gtest/gtest.h>

namespace korvane::cli {
namespace {

TEST(ExportRequest, FormatFromThePathAndQuery) {
  struct Case {
    ExportCommand command;
    std::string expect;  // "format query kind", or "error: <message>"
  };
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
      got = std::string(db::results_format_name(request->format)) + " " +
            (request->query ? request->query->query : "-") + " " +
            (request->query && request->query->kind ? std::string(db::item_kind_name(*request->query->kind)) : "-");
    }
    EXPECT_EQ(got, c.expect) << c.command.path;
  }
}

}  // namespace
}  // namespace korvane::cli
