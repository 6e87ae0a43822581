// Parsed commands: what the command line and the console hand to run_command.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvane::cli {

struct ImportCommand {
  std::vector<std::filesystem::path> paths;
  bool recount = false;  // accepted and recorded; nothing reads it
};

// The orders a search can list its hits in. A new order is one more value here and one more
// row in kSearchOrders; the search command maps each to the database's and the web API's terms.
enum class SearchOrder { Newest, Oldest, Media, Relevance };

struct SearchOrderName {
  std::string_view name;
  SearchOrder order;
};
inline constexpr SearchOrderName kSearchOrders[] = {
    {"newest", SearchOrder::Newest},
    {"oldest", SearchOrder::Oldest},
    {"media", SearchOrder::Media},
    {"relevance", SearchOrder::Relevance},
};

enum class SearchFormat { JsonLines, Text };

struct SearchCommand {
  std::string query;
  // Nothing: the format's default (10,000 JSON lines, 25 text blocks). 0: every hit.
  std::optional<std::uint64_t> limit;
  std::uint64_t offset = 0;
  SearchOrder order = SearchOrder::Newest;
  SearchFormat format = SearchFormat::JsonLines;
  // "posts", "likes", "bookmarks" or "all"; nothing for the default (the owner's posts, or
  // whatever an item_type: in the query names).
  std::optional<std::string> kind;
};

inline constexpr std::string_view kSearchKinds[] = {"posts", "likes", "bookmarks", "all"};

struct ServeCommand {
  std::optional<std::string> listen;
  bool open = false;
};

struct InstallCommand {
  std::optional<std::filesystem::path> prefix;
};

struct ExportCommand {
  std::filesystem::path path;
  // With a query, only its matches, in the format the path's ending names (.zip, .jsonl, .csv).
  std::optional<std::string> query;
  std::optional<std::string> kind;  // as the search command's --kind
  // Stored posts that cannot be read fail the export; with this the others are written, and
  // the command still ends with status 1.
  bool keep_unreadable = false;
};

// Output of the commands that show one view of the posts: readable text, or the JSON the web
// API answers with.
enum class ViewFormat { Text, Json };

struct ConversationCommand {
  std::string post;  // its address, or its id
  ViewFormat format = ViewFormat::Text;
};

struct OnThisDayCommand {
  std::optional<std::string> day;  // "MM-DD"; nothing for today (UTC)
  std::optional<std::uint64_t> per_year;
  ViewFormat format = ViewFormat::Text;
};

enum class StatsFormat { Text, Json };

struct StatsCommand {
  StatsFormat format = StatsFormat::Text;
};

// Salvages a damaged store before the database is opened (see cli/repair_command.h).
struct RepairCommand {};

using Command = std::variant<ImportCommand, SearchCommand, ServeCommand, InstallCommand, ExportCommand,
                             StatsCommand, ConversationCommand, OnThisDayCommand, RepairCommand>;

}  // namespace korvane::cli
