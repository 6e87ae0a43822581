// Command-line grammar: the five commands, global options and the console's quit.
#include "cli/cli_parser.h"

#include <CLI/CLI.hpp>

#include <cstdlib>
#include <sstream>

#include "views/on_this_day.h"

namespace korvane::cli {
namespace {

// The defaults named here are set at the end of parse_program_args, so the two must change
// together.
constexpr const char* kLogLevelHelp =
    "how much to log on standard error: error, warn, info, debug or trace, or a KOR_LOG\n"
    "filter (default: info while serving, warn for the other commands). KOR_LOG, when\n"
    "set, overrides this option";

constexpr const char* kProgramDescription =
    "korvane searches your own social-media history, locally. It imports the export archives\n"
    "of Mastodon (zip or tar.gz), Twitter (zip) and Bluesky (repo.car, or a backup folder or\n"
    "archive holding one), keeps every post on this machine and finds them again from the\n"
    "command line, its console or the web page it serves on 127.0.0.1.\n"
    "Without a command it serves the page, opens a browser and starts the console.";

constexpr const char* kProgramFooter =
    "Examples:\n"
    "  korvane                                      serve the page and start the console\n"
    "  korvane import ~/Downloads/archive.zip       import an archive (also while korvane serves)\n"
    "  korvane import ~/Downloads/repo.car          import a Bluesky export (\"Export my data\")\n"
    "  korvane search 'coffee -tea' --format text   posts with \"coffee\" but not \"tea\"\n"
    "  korvane conversation URL                     a post with the replies above and below it\n"
    "  korvane on-this-day --day 03-14              your posts of March 14 in earlier years\n"
    "\n"
    "Exit status: 0 success (a search without hits too), 1 the command failed (an import,\n"
    "a query, the export, or a database held by a korvane that does not answer), 2 usage error.\n"
    "Environment: KOR_DB_PATH sets the database path, KOR_LOG the log filter.\n"
    "See 'korvane help COMMAND' for one command.";

// The promise about search holds because parse_console_line sends such lines through
// console_search_words instead of the ordinary word splitting.
constexpr const char* kConsoleDescription =
    "korvane's console, while the web page is served. Type a command and press enter: search\n"
    "takes the rest of the line as its query (search coffee -tea). quit stops korvane and its\n"
    "web server.";

constexpr const char* kQuerySyntax =
    "Query syntax:\n"
    "  coffee tea              posts with both words (in the text, content warning, media\n"
    "                          descriptions or address); case and accents do not matter\n"
    "  \"good morning\"          the phrase\n"
    "  coffee -tea             \"coffee\" but not \"tea\"\n"
    "  coffee OR tea           either word; parentheses group: (coffee OR tea) -milk\n"
    "  coff*                   words that start with \"coff\"\n"
    "  #caturday @name         a hashtag; a mentioned account\n"
    "  time:2024-03            a year, month or day (UTC); time:[2019 TO 2020-06] a range\n"
    "  source_type:mastodon    only Mastodon posts (or twitter, or bluesky)\n"
    "  flags:poll              also flags:reply, media, sensitive, boost or backdated;\n"
    "                          attachment_count:>=1 posts with media\n"
    "  item_type:like          your likes (also item_type:bookmark); --kind likes,\n"
    "                          bookmarks or all searches those instead of your posts;\n"
    "                          one whose date is unknown comes last and in no time range\n"
    "  liked:mastodon.social   likes and bookmarks of posts at that address or host\n"
    "  2023-07                 a bare year, month or day means that period, as time: does;\n"
    "                          2023-07-01..2023-07-31 a range; \"2023\" quoted is text\n"
    "  riding                  also finds its other forms (ride, rides); \"riding\" only itself\n"
    "  cofee~1  cofee~2        words one or two typos away; a word barely found gets a\n"
    "                          \"did you mean\" on stderr\n"
    "  ''                      every post\n"
    "The default output is one JSON object per line, for scripts; --format text is for people.";

// The values the command parsers fill; turned into a Command after parsing.
struct CommandSlots {
  // The CLI::App given to add_commands owns these subcommands, so the pointers are good only while
  // it lives. The options are bound to the value fields by reference, so the struct must stay in
  // place from add_commands until command_of has read it.
  CLI::App* import = nullptr;
  CLI::App* search = nullptr;
  CLI::App* serve = nullptr;
  CLI::App* install = nullptr;
  CLI::App* exporter = nullptr;
  CLI::App* stats = nullptr;
  // Null in the console, which removes the command; command_of tests for that before using it.
  CLI::App* repair = nullptr;
  CLI::App* help = nullptr;
  std::vector<std::string> import_paths;
  bool import_recount = false;
  std::vector<std::string> search_words;
  // Zero here does not mean that the option was left out, since --limit 0 is a valid request;
  // command_of asks count() instead.
  std::uint64_t search_limit = 0;
  std::uint64_t search_offset = 0;
  std::string search_sort;
  std::string search_format;
  std::string search_kind;
  std::string serve_listen;
  bool serve_open = false;
  std::string install_prefix;
  std::string export_path;
  std::string export_query;
  std::string export_kind;
  bool export_keep_unreadable = false;
  std::string stats_format;
  CLI::App* conversation = nullptr;
  std::string conversation_post;
  std::string conversation_format;
  CLI::App* on_this_day = nullptr;
  std::string on_this_day_day;
  std::uint64_t on_this_day_per_year = 0;
  std::string on_this_day_format;
  std::vector<std::string> help_topic;
};

// A count of 0 or more; CLI11's own check would name a bound of 309 digits.
const CLI::Validator kCount(
    [](std::string& text) {
      // Nineteen digits is the most that can't overflow: 9,999,999,999,999,999,999 is below the
      // 64-bit maximum of 18,446,744,073,709,551,615, while some numbers of 20 digits are above
      // it. Signs, blanks and an empty text are refused too.
      bool digits = !text.empty() && text.size() <= 19 &&
                    text.find_first_not_of("0123456789") == std::string::npos;
      // CLI11 takes an empty string from a validator as success and any other as the error
      // message.
      return digits ? std::string() : "want a whole number of 0 or more, not " + text;
    },
    "N");

// The names offered for --sort come from the same table that command_of searches, so an order
// added there is accepted and understood at once.
std::vector<std::string> order_names() {
  std::vector<std::string> names;
  for (const auto& o : kSearchOrders) names.emplace_back(o.name);
  return names;
}

// Declares the commands that the program and the console share. Nothing is parsed here: each
// option is tied to a field of `s`, which CLI11 fills during parse. Both callers add their own
// further commands afterwards, and the console takes repair away.
void add_commands(CLI::App& app, CommandSlots& s) {
  s.import = app.add_subcommand(
      "import", "import Mastodon or Twitter archives; while a korvane serves, it imports them");
  s.import->add_option("PATHS", s.import_paths, "archives to import (zip or tar.gz; a Bluesky .car file or its folder)")->required();
  s.import->add_flag("--recount", s.import_recount, "recreate daily counts");
  s.import->footer(
      "Each archive gets a line saying what was imported or why it failed; a failed archive\n"
      "does not stop the next one, and makes the exit status 1.");

  s.search = app.add_subcommand("search", "search the imported posts");
  s.search->add_option("QUERY", s.search_words, "what to look for (see the query syntax below)")->required();
  // The validator first: the unsigned conversion alone would turn "-3" into a huge count.
  s.search->add_option("--limit", s.search_limit,
                       "show at most N posts, 0 for all (default: 10000 JSON lines, 25 text posts)")
      ->check(kCount);
  s.search->add_option("--offset", s.search_offset, "skip the first N posts")->check(kCount);
  s.search->add_option("--sort", s.search_sort, "newest (default), oldest, media (most attachments first) or relevance (best match first)")
      ->check(CLI::IsMember(order_names()));
  s.search->add_option("--format", s.search_format, "jsonl (one JSON object per post) or text (readable)")
      ->check(CLI::IsMember({"jsonl", "text"}));
  s.search->add_option("--kind", s.search_kind,
                       "posts (your own posts and boosts, the default), likes, bookmarks or all")
      ->check(CLI::IsMember(std::vector<std::string>(std::begin(kSearchKinds), std::end(kSearchKinds))));
  s.search->footer(kQuerySyntax);

  s.serve = app.add_subcommand("serve", "serve the web page on 127.0.0.1 and start the console");
  s.serve->add_option("-l,--listen", s.serve_listen, "address and port to listen on (default: 127.0.0.1:29804, or the next free port)");
  s.serve->add_flag("-o,--open", s.serve_open, "open the page in Firefox or the default browser");

  s.install = app.add_subcommand(
      "install", "(for linux) copies the binary somewhere standard, with a menu entry and its icon");
  s.install->add_option("-p,--prefix", s.install_prefix, "folder to copy the binary into");

  s.exporter = app.add_subcommand("export", "write every imported post and its media to a zip file");
  s.exporter->add_option("PATH", s.export_path,
                         "path of the file to write: a .zip (restorable by import); with --query also "
                         "a .jsonl (one post per line, as the web API shows it) or a .csv")
      ->required();
  // Stored apart from the path so that command_of can tell a query that was given, even an empty
  // one, from none.
  s.exporter->add_option("-q,--query", s.export_query, "export only the posts this search finds");
  s.exporter->add_option("--kind", s.export_kind,
                         "with --query: posts (the default), likes, bookmarks or all")
      ->check(CLI::IsMember(std::vector<std::string>(std::begin(kSearchKinds), std::end(kSearchKinds))));
  s.exporter->add_flag("--keep-unreadable", s.export_keep_unreadable,
                       "when stored posts cannot be read, export the others (the exit status is still 1)");

  s.stats = app.add_subcommand("stats", "the imported history in numbers: posts per month, hour and day, top lists");
  s.stats->add_option("--format", s.stats_format, "text (default, readable) or json")
      ->check(CLI::IsMember({"text", "json"}));
  s.stats->footer("Days and hours are UTC; posts with a date alone (old tweets) count on their day, not on an\n"
                  "hour. Each top entry is followed by the search that lists its posts.");
  s.repair = app.add_subcommand(
      "repair", "salvage every readable post of a damaged store into a new one; nothing is deleted");
  s.repair->footer(
      "The damaged files are moved to <database>/damaged/ with a report of what could not be read;\n"
      "the search index is rebuilt afterwards.");
  s.conversation = app.add_subcommand("conversation", "show a post with the replies above and below it");
  s.conversation->add_option("POST", s.conversation_post, "the post's address (as search shows it) or its id")
      ->required();
  s.conversation->add_option("--format", s.conversation_format, "text (default) or json (as the web API answers)")
      ->check(CLI::IsMember({"text", "json"}));

  s.on_this_day = app.add_subcommand("on-this-day", "show your posts of this day in every earlier year");
  // The check runs the same parser as the view, so a day that is not a valid MM-DD ends as a usage
  // error before any command is built.
  s.on_this_day->add_option("--day", s.on_this_day_day, "the day as MM-DD (default: today, UTC)")
      ->check([](const std::string& text) {
        return views::parse_month_day(text) ? std::string() : std::string("want a day as MM-DD, not " + text);
      });
  s.on_this_day->add_option("--per-year", s.on_this_day_per_year, "posts listed per year, 0 for counts only (default 10, at most 200)")
      ->check(CLI::Range(std::uint64_t{0}, std::uint64_t{views::kMaxPostsPerYear}));
  s.on_this_day->add_option("--format", s.on_this_day_format, "text (default) or json (as the web API answers)")
      ->check(CLI::IsMember({"text", "json"}));
}

// Turns the parsed slots into one command. Both parsers allow at most one subcommand, so no more
// than one branch applies and their order does not matter. An empty result means that no command
// was given: the program then serves, and the console shows its help.
std::optional<Command> command_of(const CommandSlots& s, SearchFormat default_format) {
  if (s.import->parsed()) {
    ImportCommand c;
    for (const auto& p : s.import_paths) c.paths.emplace_back(p);
    c.recount = s.import_recount;
    return c;
  }
  if (s.search->parsed()) {
    SearchCommand c;
    // The words are joined with single blanks, so the arguments coffee and tea become the query
    // "coffee tea", the same as one quoted argument.
    for (const auto& word : s.search_words) c.query += (c.query.empty() ? "" : " ") + word;
    // Only a limit that was typed is passed on. Left out, the command keeps its own default, which
    // is different from an explicit 0 for all posts.
    if (s.search->count("--limit") > 0) c.limit = s.search_limit;
    c.offset = s.search_offset;
    // IsMember has already refused unknown names, so a name given with --sort is found here.
    for (const auto& o : kSearchOrders) {
      if (o.name == s.search_sort) c.order = o.order;
    }
    if (!s.search_kind.empty()) c.kind = s.search_kind;
    // An explicit --format wins. Otherwise the caller decides: JSON lines for the program, text
    // for the console.
    c.format = s.search_format.empty() ? default_format
               : s.search_format == "text" ? SearchFormat::Text
                                           : SearchFormat::JsonLines;
    return c;
  }
  if (s.serve->parsed()) {
    ServeCommand c;
    if (s.serve->count("--listen") > 0) c.listen = s.serve_listen;
    c.open = s.serve_open;
    return c;
  }
  if (s.install->parsed()) {
    InstallCommand c;
    if (s.install->count("--prefix") > 0) c.prefix = std::filesystem::path(s.install_prefix);
    return c;
  }
  if (s.exporter->parsed()) {
    ExportCommand c{std::filesystem::path(s.export_path)};
    if (s.exporter->count("--query") > 0) c.query = s.export_query;
    if (!s.export_kind.empty()) c.kind = s.export_kind;
    c.keep_unreadable = s.export_keep_unreadable;
    return c;
  }
  // The null test comes first because the console sets this pointer to null after removing the
  // command.
  if (s.repair != nullptr && s.repair->parsed()) return RepairCommand{};
  if (s.stats->parsed()) return StatsCommand{s.stats_format == "json" ? StatsFormat::Json : StatsFormat::Text};
  if (s.conversation->parsed()) {
    return ConversationCommand{s.conversation_post,
                               s.conversation_format == "json" ? ViewFormat::Json : ViewFormat::Text};
  }
  if (s.on_this_day->parsed()) {
    OnThisDayCommand c;
    if (s.on_this_day->count("--day") > 0) c.day = s.on_this_day_day;
    if (s.on_this_day->count("--per-year") > 0) c.per_year = s.on_this_day_per_year;
    c.format = s.on_this_day_format == "json" ? ViewFormat::Json : ViewFormat::Text;
    return c;
  }
  return std::nullopt;
}

// Help for the app, or for the command named by `help COMMAND`.
std::string help_text(const CLI::App& app, const std::vector<std::string>& topic) {
  // Only the first topic word counts, and an unknown one falls through to the general help instead
  // of failing.
  if (!topic.empty()) {
    // With an empty filter CLI11 lists the declared subcommands; without an argument, as in
    // usage_error, it lists only those parsed.
    for (const auto* sub : app.get_subcommands({})) {
      if (sub->get_name() == topic[0]) return sub->help(app.get_name());
    }
  }
  return app.help();
}

// "error: ..." and the usage line of the innermost command given.
ParserExit usage_error(const CLI::App& app, const std::string& message) {
  const CLI::App* target = &app;
  // Ends on the last subcommand parsed. When precheck calls this, nothing has been parsed yet, so
  // the usage line is that of the program itself.
  for (const auto* sub : app.get_subcommands()) target = sub;
  std::string name = target == &app ? app.get_name() : app.get_name() + " " + target->get_name();
  CLI::Formatter formatter;
  std::string usage = formatter.make_usage(target, name);
  // The last value sends the text to standard error; parse_console_args turns it off for the
  // console.
  return {kExitUsage, "error: " + message + "\n\n" + usage + "\nFor more information try --help\n", true};
}

// The index of the first word that is neither a global option nor its value.
std::optional<std::size_t> first_word(const std::vector<std::string>& args) {
  // Starts at 1 because args[0] is the program name.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // These options take the next word as their value, so it is skipped too: in `korvane -l debug
    // stats` the result is index 3, not the index of "debug". A new global option with a value
    // must be added here, or its value would be reported as an unknown command. The form
    // --db-path=DIR is a single word and is passed over by the test for a leading dash below.
    if (a == "--db-path" || a == "-l" || a == "--log-level") {
      ++i;
      continue;
    }
    // After "--" the next word counts as the first even if it starts with a dash.
    if (a == "--") return i + 1 < args.size() ? std::optional(i + 1) : std::nullopt;
    if (!a.empty() && a[0] == '-') continue;
    return i;
  }
  return std::nullopt;
}

// Catches what CLI11 words poorly: a first word that names no command, and the help command
// (after global options too, so it never opens the database).
std::optional<ParserExit> precheck(const CLI::App& app, const std::vector<std::string>& args) {
  auto index = first_word(args);
  // With options alone there is no word to judge, so the parser decides.
  if (!index) return std::nullopt;
  const std::string& first = args[*index];
  if (first == "help") {
    // Everything after help is the topic, options included, so `korvane help import` passes
    // {"import"} to help_text and leaves the parser out.
    std::vector<std::string> topic(args.begin() + static_cast<std::ptrdiff_t>(*index) + 1, args.end());
    return ParserExit{kExitOk, help_text(app, topic), false};
  }
  // The list includes the console's hidden aliases, so exit and q pass here as well.
  for (const auto* sub : app.get_subcommands({})) {
    if (sub->get_name() == first) return std::nullopt;
  }
  return usage_error(app, "unrecognized subcommand '" + first + "'");
}

// CLI11 reports --help by throwing, so a request for help arrives here as an error and is turned
// into exit status 0. With `korvane search --help` the target is search and its own help is shown;
// any other error becomes a usage error.
ParserExit exit_for(const CLI::App& app, const CLI::ParseError& e) {
  std::string name = e.get_name();
  if (name == "CallForHelp" || name == "CallForAllHelp") {
    const CLI::App* target = &app;
    for (const auto* sub : app.get_subcommands()) target = sub;
    return {kExitOk, target == &app ? app.help() : target->help(app.get_name()), false};
  }
  return usage_error(app, e.what());
}

// For example {"korvane", "stats", "--format", "json"} becomes {"json", "--format", "stats"}. An
// empty list is tested for so that the end iterator is not moved before the beginning.
std::vector<std::string> reversed_args(const std::vector<std::string>& args) {
  // CLI11 consumes its argument vector from the back and without the program name.
  std::vector<std::string> rev(args.rbegin(), args.rend() - (args.empty() ? 0 : 1));
  return rev;
}

// Compares with ASCII blanks only, so the bytes of accented letters in UTF-8 never split a word,
// whatever the locale. trim, take_word and console_words share it and so agree on where words end.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Returns a view into the same text, so the caller must keep that text alive.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// The next blank-separated word of `rest`, taken off it.
std::string_view take_word(std::string_view& rest) {
  // The word and what is left are both views into the caller's text, which console_search_words
  // relies on to compute offsets. From " coffee tea" it returns "coffee" and leaves " tea"; an
  // empty word means that nothing is left.
  rest = trim(rest);
  std::size_t end = 0;
  while (end < rest.size() && !is_blank(rest[end])) ++end;
  std::string_view word = rest.substr(0, end);
  rest.remove_prefix(end);
  return word;
}

// Must list each option of search that takes a value in add_commands. One missing here would be
// taken for query text in the console.
constexpr std::string_view kValuedSearchOptions[] = {"--limit", "--offset", "--sort", "--format", "--kind"};

// Whether `word` is a search option: its name alone, or name=value. Sets `valued` when the
// value is the next word.
bool is_search_option(std::string_view word, bool& valued) {
  valued = false;
  if (word == "-h" || word == "--help") return true;
  for (auto name : kValuedSearchOptions) {
    // The assignment also gives the return value: the name alone is an option, and its value
    // follows as the next word.
    if (word == name) return valued = true;
    // The test for '=' keeps longer words apart: "--limit=5" has it right after the name, while
    // "--limits" does not and stays query text.
    if (word.size() > name.size() && word.starts_with(name) && word[name.size()] == '=') return true;
  }
  return false;
}

// Moves the search options at the start of `rest` into `words`; stops at "--" (taken off) or
// at the first word that is not an option (left on). True when it stopped at "--".
bool take_search_options(std::string_view& rest, std::vector<std::string>& words) {
  while (true) {
    // Remembered so that a word that is not an option can be put back with the blanks before it.
    std::string_view before = rest;
    std::string_view word = take_word(rest);
    bool valued = false;
    // At the end of the text the word is empty and no option, so the loop ends here too.
    if (word == "--" || !is_search_option(word, valued)) {
      if (word != "--") rest = before;
      return word == "--";
    }
    words.emplace_back(word);
    if (valued) {
      std::string_view value = take_word(rest);
      if (!value.empty()) words.emplace_back(value);
    }
  }
}

// `search [OPTIONS] QUERY... [OPTIONS]` as program words, with the text between the options
// as one query: the console's own hint puts options after the query.
std::vector<std::string> console_search_words(std::string_view rest) {
  // For the text `--limit 5 coffee -tea --sort oldest` the result is korvane, search, --limit, 5,
  // --sort, oldest, -- and "coffee -tea": options from both ends go to the front and the query
  // stays one word.
  std::vector<std::string> words{"korvane", "search"};
  // A "--" here means that the rest is query text, so the search for options behind the query is
  // skipped and `search -- --limit` looks for the text --limit.
  const bool separated = take_search_options(rest, words);
  std::string tail_words;  // words after trailing options that are not options themselves
  if (!separated) {
    // Options after the query: from the first option word on, as long as options follow.
    std::string_view scan = rest;
    while (true) {
      std::string_view before = scan;
      std::string_view word = take_word(scan);
      if (word.empty()) break;
      bool valued = false;
      // After the query, -h is left in the text because it can be an excluded word like -tea;
      // --help still counts as an option.
      if (!is_search_option(word, valued) || word == "-h") continue;
      // `before` and `rest` are views into the same text, so the difference of their pointers is
      // the offset where the options begin.
      const std::size_t cut = static_cast<std::size_t>(before.data() - rest.data());
      std::string_view options = rest.substr(cut);
      rest = rest.substr(0, cut);
      // Takes a single run of options. Words behind it return to the query, so `coffee --limit 5
      // milk` searches for "coffee milk" with a limit of 5. An option after milk would remain
      // query text, since the scan stops here.
      take_search_options(options, words);
      tail_words = std::string(trim(options));
      break;
    }
  }
  std::string joined(trim(rest));
  if (!tail_words.empty()) joined += (joined.empty() ? "" : " ") + tail_words;
  // From here on `rest` and `query` look into `joined`, which must not change until the query has
  // been copied into the words.
  rest = joined;
  std::string_view query = trim(rest);
  if (query.empty()) return words;  // no query: the parser says it is required
  // A pair of single quotes around the whole query comes off, as a shell would do. Double quotes
  // stay because they mark a phrase. A typed '' passed the test above, since it is not empty yet,
  // and now becomes the empty query that finds every post.
  if (query.size() >= 2 && query.front() == '\'' && query.back() == '\'') {
    query = query.substr(1, query.size() - 2);
  }
  // Without the separator, CLI11 would read a query such as -tea as an option.
  words.emplace_back("--");
  words.emplace_back(query);
  return words;
}

}  // namespace

// Declares the grammar, lets precheck answer first, then parses and settles the options that
// depend on the environment or the command. It returns either the parsed arguments or the text and
// status to exit with; nothing is printed or opened here.
std::variant<ParsedArgs, ParserExit> parse_program_args(const std::vector<std::string>& args,
                                                       const std::filesystem::path& default_db_path) {
  CLI::App app(kProgramDescription, "korvane");
  app.set_help_flag("-h,--help", "print this help");
  std::string db_path;
  std::string log_level;
  bool verbose = false;
  bool version = false;
  bool recreate = false;
  bool reindex = false;
  auto* db_opt = app.add_option("--db-path", db_path, "folder of the database")
                     ->default_str(default_db_path.string());
  auto* log_opt = app.add_option("-l,--log-level", log_level, kLogLevelHelp);
  app.add_flag("--verbose", verbose, "log what korvane does (the same as --log-level info)");
  app.add_flag("-v,--version", version, "print version and exit");
  app.add_flag("--recreate", recreate, "erase the database and start an empty one (your imported posts are lost)");
  app.add_flag("--reindex", reindex, "keep the posts and rebuild the search index from them on start");
  app.footer(kProgramFooter);

  CommandSlots slots;
  add_commands(app, slots);
  // precheck answers this command before the parser sees it; declaring it puts it in the list of
  // commands in the help.
  slots.help = app.add_subcommand("help", "print this help, or the help of COMMAND");
  slots.help->add_option("COMMAND", slots.help_topic, "command to explain");
  // No command at all is allowed and means serving.
  app.require_subcommand(0, 1);

  // Must come after the commands are declared, since it compares the first word with their names,
  // and before parse, whose own errors would otherwise come first.
  if (auto exit = precheck(app, args)) return *exit;
  try {
    auto rev = reversed_args(args);
    app.parse(rev);
  } catch (const CLI::ParseError& e) {
    return exit_for(app, e);
  }

  ParsedArgs parsed;
  auto& o = parsed.options;
  // The command line wins over KOR_DB_PATH, and that over the default. An empty variable counts as
  // unset. The source is recorded next to the path so that later code can tell which one was used.
  if (db_opt->count() > 0) {
    o.db_path = db_path;
    o.db_path_source = ValueSource::CommandLine;
  } else if (const char* env = std::getenv("KOR_DB_PATH"); env != nullptr && *env != '\0') {
    o.db_path = env;
    o.db_path_source = ValueSource::Environment;
  } else {
    o.db_path = default_db_path;
    o.db_path_source = ValueSource::Default;
  }
  // These three are only recorded here; erasing or reindexing is left to the caller.
  o.version = version;
  o.recreate = recreate;
  o.reindex = reindex;
  parsed.command = command_of(slots, SearchFormat::JsonLines);
  // A command answers and ends: it is quiet unless something goes wrong. The server keeps its
  // log of what it does.
  const bool serving = !parsed.command || std::holds_alternative<ServeCommand>(*parsed.command);
  // An explicit level wins even over --verbose: `korvane --verbose -l error stats` logs at error.
  // Without either, `korvane serve` gets info and `korvane stats` gets warn.
  if (log_opt->count() > 0) o.log_level = log_level;
  else if (verbose || serving) o.log_level = "info";
  else o.log_level = "warn";
  return parsed;
}

// The first word must be the program name, as in a real argument list, because first_word and
// reversed_args skip it. The app and its slots are built anew on each call, so no option carries
// over from an earlier line.
std::variant<ServerCommand, ParserExit> parse_console_args(const std::vector<std::string>& words) {
  CLI::App app(kConsoleDescription, "korvane");
  app.set_help_flag("-h,--help", "print this help");
  CommandSlots slots;
  add_commands(app, slots);
  // A repair needs the store closed: the console runs beside the open database.
  app.remove_subcommand(slots.repair);
  // The app owned the removed command, so the pointer would dangle and command_of would follow it.
  slots.repair = nullptr;
  auto* quit = app.add_subcommand("quit", "quit the program (stops any background server)");
  // Hidden aliases of quit: accepted, not listed.
  auto* exit_alias = app.add_subcommand("exit", "")->group("");
  auto* q_alias = app.add_subcommand("q", "")->group("");
  slots.help = app.add_subcommand("help", "print this help, or the help of COMMAND");
  slots.help->add_option("COMMAND", slots.help_topic, "command to explain");
  app.require_subcommand(1, 1);

  // An empty line arrives as the program name alone and gets the help instead of a complaint about
  // a missing command.
  if (words.size() <= 1) return ParserExit{kExitOk, app.help(), false};
  if (auto exit = precheck(app, words)) {
    exit->to_stderr = false;  // the console shows everything on standard output
    return *exit;
  }
  try {
    auto rev = reversed_args(words);
    app.parse(rev);
  } catch (const CLI::ParseError& e) {
    ParserExit out = exit_for(app, e);
    out.to_stderr = false;  // the console shows everything on standard output
    return out;
  }
  // Must come before command_of, which does not know these commands and would return nothing, so
  // that the help would be shown instead.
  if (quit->parsed() || exit_alias->parsed() || q_alias->parsed()) return ServerCommand{QuitCommand{}};
  auto command = command_of(slots, SearchFormat::Text);
  if (!command) return ParserExit{kExitOk, app.help(), false};
  return ServerCommand{std::move(*command)};
}

// A search keeps its raw text, because console_words would remove the double quotes that make
// "good morning" a phrase. Other commands are split like a shell line, so that a quoted path with
// blanks stays one argument.
std::variant<ServerCommand, ParserExit> parse_console_line(std::string_view line) {
  std::string_view rest = trim(line);
  // Works on a copy: if the first word is search, `probe` is already past it, and otherwise `rest`
  // is still the whole line.
  std::string_view probe = rest;
  if (take_word(probe) == "search") return parse_console_args(console_search_words(probe));
  std::vector<std::string> words{"korvane"};
  for (auto& w : console_words(rest)) words.push_back(std::move(w));
  return parse_console_args(words);
}

std::vector<std::string> console_words(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  // Kept apart from the text of the word so that '' still yields an empty word, while a run of
  // blanks yields none.
  bool in_word = false;
  // Holds the quote character that is open, or 0 outside quotes. The other kind of quote is then
  // an ordinary character.
  char quote = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else if (c == '\\' && quote == '"' && i + 1 < line.size()) {
        // In double quotes a backslash makes whatever follows it literal, so \" does not close
        // them. In single quotes the backslash is plain text.
        word += line[++i];
      } else {
        word += c;
      }
    } else if (is_blank(c)) {
      if (in_word) words.push_back(std::move(word));
      // The moved-from string has no guaranteed content, so it is cleared before the next word.
      word.clear();
      in_word = false;
    } else if (c == '\'' || c == '"') {
      // A quote does not start a new word, so a"b c"d is the single word "ab cd".
      quote = c;
      in_word = true;
    } else if (c == '\\' && i + 1 < line.size()) {
      // A backslash at the very end has nothing to escape and is kept as a character by the branch
      // below.
      word += line[++i];
      in_word = true;
    } else {
      word += c;
      in_word = true;
    }
  }
  // The last word has no blank after it to end it. An unclosed quote simply runs to the end of the
  // line, so `import "a b` still gives "a b".
  if (in_word) words.push_back(std::move(word));
  return words;
}

}  // namespace korvane::cli
