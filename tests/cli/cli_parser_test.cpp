// The program's and the console's command-line grammar.
#include "cli/cli_parser.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace korvane::cli {
namespace {

// Checks the program's and the console's grammars, mostly through tables of input and expected
// text. A helper flattens a parse result into one line, so a row pins the command, its options and
// the defaults at once, while a parser exit flattens to its status alone. The tests of help and
// error texts therefore read the exit directly. The console tests reuse the flattening by wrapping
// the command in default options and cutting off the front of the line.
const std::filesystem::path kDefault = "/default/db";

// Sets an environment variable, or unsets it when `value` is null, and on leaving the scope puts
// back what was there before, including its absence. The change is visible to the whole process.
struct EnvGuard {
  explicit EnvGuard(const char* name, const char* value) : name_(name) {
    // The old value is copied before the change, because a later setenv or unsetenv may invalidate
    // the pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1); else ::unsetenv(name);
  }
  ~EnvGuard() {
    if (old_) ::setenv(name_, old_->c_str(), 1); else ::unsetenv(name_);
  }
  const char* name_;
  std::optional<std::string> old_;
};

// Puts the program name in front, as argv has it, so the rows list just the words after it.
// Passing the default database path in makes the expected path a fixed one.
std::variant<ParsedArgs, ParserExit> parse(std::vector<std::string> words) {
  words.insert(words.begin(), "korvane");
  return parse_program_args(words, kDefault);
}

// A compact description of a parse result, so one table covers the whole grammar.
std::string describe(const std::variant<ParsedArgs, ParserExit>& r) {
  // An exit keeps its status alone: {"import"} gives "exit 2". Its text and stream are checked by
  // separate tests.
  if (auto* e = std::get_if<ParserExit>(&r)) return "exit " + std::to_string(e->status);
  const auto& p = std::get<ParsedArgs>(r);
  // The path and the log level open every description that is not an exit. The console tests cut
  // this front off by its length, so a change to its format must be made there too.
  std::string out = "db=" + p.options.db_path.string() + " log=" + p.options.log_level;
  if (p.options.version) out += " version";
  if (p.options.recreate) out += " recreate";
  if (p.options.reindex) out += " reindex";
  if (!p.command) return out + " none";
  // The command types have different fields, so the branch is chosen at compile time and the
  // others are dropped. The last else takes whatever type is left: a new command type without day,
  // per_year and format fields fails to compile there until it gets its own branch.
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, ImportCommand>) {
          out += " import[";
          // Each path ends in a semicolon, so an empty one still shows: the words "" and "a.zip"
          // give "import[;a.zip;]".
          for (const auto& path : c.paths) out += path.string() + ";";
          out += c.recount ? "] recount" : "]";
        } else if constexpr (std::is_same_v<T, SearchCommand>) {
          out += " search[" + c.query + "]";
          // Options print in this fixed order, however they were typed. An absent limit prints
          // nothing while a limit of 0 prints "limit=0"; an offset of 0 looks the same given or
          // left out.
          if (c.limit) out += " limit=" + std::to_string(*c.limit);
          if (c.offset != 0) out += " offset=" + std::to_string(c.offset);
          if (c.order == SearchOrder::Oldest) out += " oldest";
          if (c.order == SearchOrder::Media) out += " media";
          if (c.order == SearchOrder::Relevance) out += " relevance";
          // Text is the one format marked, so the plain "search[x]" of the program table and the "
          // text" of the console tables show that the two have different defaults.
          if (c.format == SearchFormat::Text) out += " text";
          if (c.kind) out += " kind=" + *c.kind;
        } else if constexpr (std::is_same_v<T, ServeCommand>) {
          out += " serve[" + c.listen.value_or("-") + (c.open ? "] open" : "]");
        } else if constexpr (std::is_same_v<T, InstallCommand>) {
          out += " install[" + (c.prefix ? c.prefix->string() : std::string("-")) + "]";
        } else if constexpr (std::is_same_v<T, StatsCommand>) {
          out += c.format == StatsFormat::Json ? " stats[json]" : " stats[text]";
        } else if constexpr (std::is_same_v<T, ExportCommand>) {
          out += " export[" + c.path.string() + "]";
          if (c.query) out += " query=" + *c.query;
          if (c.kind) out += " kind=" + *c.kind;
        } else if constexpr (std::is_same_v<T, ConversationCommand>) {
          out += " conversation[" + c.post + (c.format == ViewFormat::Json ? "] json" : "]");
        } else if constexpr (std::is_same_v<T, RepairCommand>) {
          out += " repair";
        } else {
          out += " on-this-day[" + c.day.value_or("-") + "]";
          if (c.per_year) out += " per_year=" + std::to_string(*c.per_year);
          if (c.format == ViewFormat::Json) out += " json";
        }
      },
      *p.command);
  return out;
}

TEST(ProgramParser, Grammar) {
  // Without this, a KOR_DB_PATH in the tester's environment would replace "/default/db" in the
  // rows that give no --db-path.
  EnvGuard env("KOR_DB_PATH", nullptr);
  struct Case { std::vector<std::string> args; const char* expected; };
  const Case cases[] = {
      {{}, "db=/default/db log=info none"},
      {{"--db-path", "/x", "-l", "debug", "--recreate", "--reindex"}, "db=/x log=debug recreate reindex none"},
      {{"-v", "import", "x"}, "db=/default/db log=warn version import[x;]"},
      {{"import"}, "exit 2"},
      {{"import", "a.zip", "b.zip", "--recount"}, "db=/default/db log=warn import[a.zip;b.zip;] recount"},
      {{"search", "cat dog"}, "db=/default/db log=warn search[cat dog]"},
      {{"search", "cat", "dog"}, "db=/default/db log=warn search[cat dog]"},
      {{"search", "cat", "-dog"}, "exit 2"},
      {{"search", "--", "cat", "-dog"}, "db=/default/db log=warn search[cat -dog]"},
      {{"search", ""}, "db=/default/db log=warn search[]"},
      {{"search", "x", "--limit", "0", "--offset", "3", "--sort", "oldest", "--format", "text"},
       "db=/default/db log=warn search[x] limit=0 offset=3 oldest text"},
      {{"search", "--sort", "media", "--format", "jsonl", "x"}, "db=/default/db log=warn search[x] media"},
      {{"search", "x", "--sort", "relevant"}, "exit 2"},
      {{"search", "x", "--sort", "relevance"}, "db=/default/db log=warn search[x] relevance"},
      {{"search", "x", "--format", "html"}, "exit 2"},
      {{"search", "x", "--kind", "likes"}, "db=/default/db log=warn search[x] kind=likes"},
      {{"search", "--kind", "all", "x"}, "db=/default/db log=warn search[x] kind=all"},
      {{"search", "x", "--kind", "posts"}, "db=/default/db log=warn search[x] kind=posts"},
      {{"search", "x", "--kind", "like"}, "exit 2"},
      {{"search", "x", "--limit", "-1"}, "exit 2"},
      {{"search", "x", "--limit", "ten"}, "exit 2"},
      {{"search"}, "exit 2"},
      {{"export"}, "exit 2"},
      {{"export", "out.zip"}, "db=/default/db log=warn export[out.zip]"},
      {{"export", "--query", "coffee -tea", "--kind", "all", "out.csv"},
       "db=/default/db log=warn export[out.csv] query=coffee -tea kind=all"},
      {{"export", "-q", "", "out.jsonl"}, "db=/default/db log=warn export[out.jsonl] query="},
      {{"export", "--kind", "everything", "--query", "x", "out.csv"}, "exit 2"},
      {{"stats"}, "db=/default/db log=warn stats[text]"},
      {{"stats", "--format", "json"}, "db=/default/db log=warn stats[json]"},
      {{"stats", "--format=text"}, "db=/default/db log=warn stats[text]"},
      {{"stats", "--format", "csv"}, "exit 2"},
      {{"stats", "extra"}, "exit 2"},
      {{"--db-path", "/x", "repair"}, "db=/x log=warn repair"},
      {{"repair", "extra"}, "exit 2"},
      {{"-l", "warn", "serve", "-l", "127.0.0.1:9000", "-o"}, "db=/default/db log=warn serve[127.0.0.1:9000] open"},
      {{"serve"}, "db=/default/db log=info serve[-]"},
      {{"install", "--prefix", "/opt/bin"}, "db=/default/db log=warn install[/opt/bin]"},
      {{"install"}, "db=/default/db log=warn install[-]"},
      {{"conversation", "https://h/@me/1"}, "db=/default/db log=warn conversation[https://h/@me/1]"},
      {{"conversation", "--format", "json", "12"}, "db=/default/db log=warn conversation[12] json"},
      {{"conversation"}, "exit 2"},
      {{"conversation", "1", "--format", "jsonl"}, "exit 2"},
      {{"on-this-day"}, "db=/default/db log=warn on-this-day[-]"},
      {{"on-this-day", "--day", "02-29", "--per-year", "0", "--format", "json"},
       "db=/default/db log=warn on-this-day[02-29] per_year=0 json"},
      {{"on-this-day", "--day", "02-30"}, "exit 2"},
      // Commands are quiet by default, the server logs what it does; either way on request.
      {{"--verbose", "search", "x"}, "db=/default/db log=info search[x]"},
      {{"-l", "debug", "stats"}, "db=/default/db log=debug stats[text]"},
      {{"-l", "error", "serve"}, "db=/default/db log=error serve[-]"},
      {{"--verbose"}, "db=/default/db log=info none"},
      {{"on-this-day", "--day", "2024-02-02"}, "exit 2"},
      {{"on-this-day", "--per-year", "201"}, "exit 2"},
      {{"on-this-day", "--per-year", "-1"}, "exit 2"},
      {{"frobnicate"}, "exit 2"},
      {{"--no-such-option"}, "exit 2"},
      {{"--db-path"}, "exit 2"},
      {{"search", "x", "--db-path", "/y"}, "exit 2"},  // global options go before the command
      {{"--help"}, "exit 0"},
      {{"-h"}, "exit 0"},
      {{"help"}, "exit 0"},
      {{"help", "import"}, "exit 0"},
      {{"import", "--help"}, "exit 0"},
      // Help after global options is still help, and never reaches the database.
      {{"--db-path", "/x", "help"}, "exit 0"},
      {{"-l", "debug", "--recreate", "help", "search"}, "exit 0"},
      {{"--db-path", "/x", "frobnicate"}, "exit 2"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    EXPECT_EQ(describe(parse(c.args)), c.expected);
  }
}

TEST(ProgramParser, HelpAndErrorsGoToTheRightStream) {
  // std::get throws when the parse gave no exit, so an input that is wrongly accepted fails the
  // test here.
  auto help = std::get<ParserExit>(parse({"--help"}));
  EXPECT_FALSE(help.to_stderr);
  EXPECT_NE(help.text.find("import Mastodon or Twitter archives"), std::string::npos);
  // The fragment has to sit on one line of the help; wrapping the description differently breaks
  // the match even with the same words.
  EXPECT_NE(help.text.find("keep the posts and rebuild the search index from them on start"), std::string::npos);
  auto error = std::get<ParserExit>(parse({"search"}));
  EXPECT_TRUE(error.to_stderr);
  EXPECT_NE(error.text.find("Usage"), std::string::npos);
  auto command_help = std::get<ParserExit>(parse({"help", "import"}));
  EXPECT_NE(command_help.text.find("recreate daily counts"), std::string::npos);
}

// The help teaches: what korvane is, examples, exit statuses, every command described, and
// the query syntax where the query is asked for.
TEST(ProgramParser, HelpTeaches) {
  // Taken by value: the parse result is a temporary, and a reference into it would dangle after
  // this statement.
  const std::string help = std::get<ParserExit>(parse({"help"})).text;
  for (const char* part : {"korvane searches your own social-media history", "Examples:",
                           "korvane import ~/Downloads/archive.zip", "korvane search 'coffee -tea'",
                           "Exit status: 0", "2 usage error", "write every imported post",
                           "copies the binary somewhere standard"}) {
    EXPECT_NE(help.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(help.find("somwhere"), std::string::npos);
  // Global options in front must not change the help, so the whole text is compared, not just the
  // status as in the grammar table.
  EXPECT_EQ(std::get<ParserExit>(parse({"--db-path", "/x", "help"})).text, help);
  for (const auto& args : {std::vector<std::string>{"search", "--help"}, {"help", "search"}}) {
    const std::string search = std::get<ParserExit>(parse(args)).text;
    for (const char* part : {"Query syntax:", "\"good morning\"", "coffee -tea", "--limit", "--offset",
                             "newest (default), oldest, media", "relevance", "jsonl", "flags:poll",
                             "time:2024-03", "source_type:mastodon", "#caturday"}) {
      EXPECT_NE(search.find(part), std::string::npos) << part;
    }
    // A command's usage line names the program, as it is typed; the old range syntax is gone.
    EXPECT_NE(search.find("Usage: korvane search [OPTIONS] QUERY"), std::string::npos) << search;
    EXPECT_EQ(search.find("timef:"), std::string::npos) << search;
  }
  EXPECT_NE(std::get<ParserExit>(parse({"help", "import"})).text.find("Usage: korvane import"), std::string::npos);
  EXPECT_NE(std::get<ParserExit>(parse({"export", "--help"})).text.find("Usage: korvane export"), std::string::npos);
}

// A count that is not one says so in a line, not with a bound of hundreds of digits.
TEST(ProgramParser, CountsAreWholeNumbers) {
  // Covers a sign, a word, a fraction, an empty value, and 20 digits that exceed the largest
  // 64-bit value, 18446744073709551615. They must be refused, not cut to a number such as 1 for
  // "1.5".
  for (const char* bad : {"-1", "ten", "1.5", "", "99999999999999999999"}) {
    SCOPED_TRACE(bad);
    auto exit = std::get<ParserExit>(parse({"search", "x", "--limit", bad}));
    EXPECT_EQ(exit.status, 2);
    // For the empty value the expected text ends at "not ", so that row checks the fixed wording
    // alone.
    EXPECT_NE(exit.text.find(std::string("want a whole number of 0 or more, not ") + bad), std::string::npos)
        << exit.text;
    EXPECT_LT(exit.text.size(), 400u) << exit.text;
    EXPECT_EQ(std::get<ParserExit>(parse({"search", "x", "--offset", bad})).status, 2);
  }
}

TEST(ProgramParser, DbPathSourceOrder) {
  {
    // The braces end this guard before the next one starts, so the second saves the variable's
    // real state and not "/from/env".
    EnvGuard env("KOR_DB_PATH", "/from/env");
    auto p = std::get<ParsedArgs>(parse({}));
    EXPECT_EQ(p.options.db_path, "/from/env");
    EXPECT_EQ(p.options.db_path_source, ValueSource::Environment);
    // The variable is still set here, so this shows the command line winning over it.
    auto q = std::get<ParsedArgs>(parse({"--db-path", "/from/cli"}));
    EXPECT_EQ(q.options.db_path, "/from/cli");
    EXPECT_EQ(q.options.db_path_source, ValueSource::CommandLine);
  }
  EnvGuard env("KOR_DB_PATH", nullptr);
  auto d = std::get<ParsedArgs>(parse({}));
  EXPECT_EQ(d.options.db_path, kDefault);
  EXPECT_EQ(d.options.db_path_source, ValueSource::Default);
}

// Runs words through the console parser and describes the outcome as the program tests do. Quit is
// an alternative of its own beside Command, so it is returned before std::get<Command>, which
// would throw on it.
std::string describe_console(const std::vector<std::string>& words) {
  std::vector<std::string> all{"korvane"};
  all.insert(all.end(), words.begin(), words.end());
  auto r = parse_console_args(all);
  if (auto* e = std::get_if<ParserExit>(&r)) return "exit " + std::to_string(e->status);
  const auto& sc = std::get<ServerCommand>(r);
  if (std::holds_alternative<QuitCommand>(sc)) return "quit";
  ParsedArgs p;
  // A one-character path gives the front a known length; the log level keeps its ParsedArgs
  // default, which has to be as long as "info".
  p.options.db_path = "-";
  p.command = std::get<Command>(sc);
  // Cuts 14 characters, including the space before the command: "db=- log=info search[cat] text"
  // becomes "search[cat] text".
  return describe(p).substr(std::string("db=- log=info ").size());
}

TEST(ConsoleParser, Grammar) {
  struct Case { std::vector<std::string> words; const char* expected; };
  // An empty word list exits with 0 here, like help, whereas the program without words parses to
  // no command. An empty word given to import stays a path of its own.
  const Case cases[] = {
      {{"quit"}, "quit"},
      {{"exit"}, "quit"},
      {{"q"}, "quit"},
      {{"search", "cat"}, "search[cat] text"},
      {{"search", "--format", "jsonl", "cat"}, "search[cat]"},
      {{"import", "", "a.zip"}, "import[;a.zip;]"},
      {{"foo"}, "exit 2"},
      {{"help"}, "exit 0"},
      {{"--version"}, "exit 2"},  // no global options in the console
      {{}, "exit 0"},
      {{"serve"}, "serve[-]"},
  };
  for (const auto& c : cases) {
    std::string joined;
    // Brackets keep an empty word visible in the trace: "[import][][a.zip]".
    for (const auto& w : c.words) joined += "[" + w + "]";
    SCOPED_TRACE(joined);
    EXPECT_EQ(describe_console(c.words), c.expected);
  }
}

// Console lines as typed: search takes the rest of the line, other commands take words.
TEST(ConsoleParser, Lines) {
  struct Case { const char* line; const char* expected; };
  // Quoting differs by command: import strips the quotes from "my archive.zip", while search keeps
  // double quotes in the query and drops single ones around it. Search options are taken out
  // wherever they stand, so "search coffee --limit 3 tea" gives the query "coffee tea", until "--"
  // makes the rest query text. A word such as -tea is query text too, unlike on the program's
  // command line.
  const Case cases[] = {
      {"search coffee tea", "search[coffee tea] text"},
      {"search coffee -tea", "search[coffee -tea] text"},
      {"search \"good morning\"", "search[\"good morning\"] text"},
      {"search 'flags:poll'", "search[flags:poll] text"},
      {"search ''", "search[] text"},
      {"  search   cat  ", "search[cat] text"},
      {"search --limit 5 --sort oldest coffee -tea", "search[coffee -tea] limit=5 oldest text"},
      {"search --format=jsonl --offset=2 x", "search[x] offset=2"},
      {"search -- --limit", "search[--limit] text"},
      {"search -tea coffee", "search[-tea coffee] text"},
      // The options the console's hint names, after the query.
      {"search coffee --limit 50 --offset 25 --sort relevance", "search[coffee] limit=50 offset=25 relevance text"},
      {"search coffee tea --limit=2", "search[coffee tea] limit=2 text"},
      {"search --sort oldest coffee --limit 3", "search[coffee] limit=3 oldest text"},
      {"search coffee --limit 3 tea", "search[coffee tea] limit=3 text"},
      {"search -- coffee --limit 3", "search[coffee --limit 3] text"},
      {"search coffee --limit", "exit 2"},
      {"search", "exit 2"},
      {"search --limit", "exit 2"},
      {"search --sort sideways x", "exit 2"},
      {"search --kind bookmarks item_type:x", "search[item_type:x] text kind=bookmarks"},
      {"search --help", "exit 0"},
      {"import a.zip \"my archive.zip\"", "import[a.zip;my archive.zip;]"},
      {"import  a\\ b.zip", "import[a b.zip;]"},
      {"export 'out dir/x.zip'", "export[out dir/x.zip]"},
      {"stats --format json", "stats[json]"},
      {" quit", "quit"},
      {"repair", "exit 2"},  // the store is open while the console runs
      {"foo", "exit 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = parse_console_line(c.line);
    std::string got;
    if (auto* e = std::get_if<ParserExit>(&r)) {
      got = "exit " + std::to_string(e->status);
      // Holds for errors as well as help: the console's exits are not marked for stderr, while the
      // program's usage errors are.
      EXPECT_FALSE(e->to_stderr);
    } else if (std::holds_alternative<QuitCommand>(std::get<ServerCommand>(r))) {
      got = "quit";
    } else {
      // The same wrapping as in describe_console; both cuts must match the front that describe
      // writes.
      ParsedArgs p;
      p.options.db_path = "-";
      p.command = std::get<Command>(std::get<ServerCommand>(r));
      got = describe(p).substr(std::string("db=- log=info ").size());
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST(ConsoleParser, HelpListsQuitButNotItsAliases) {
  auto r = parse_console_args({"korvane", "help"});
  const auto& text = std::get<ParserExit>(r).text;
  EXPECT_NE(text.find("quit the program (stops any background server)"), std::string::npos);
  // The line break is part of the expected text, so rewording or rewrapping this help can break
  // the match.
  EXPECT_NE(text.find("search\ntakes the rest of the line as its query"), std::string::npos);
  EXPECT_EQ(text.find(" q "), std::string::npos);
  // This matches anywhere in the text, so help prose containing a lower-case "exit " would fail it
  // too, not just a listed alias.
  EXPECT_EQ(text.find("exit "), std::string::npos);
}

}  // namespace
}  // namespace korvane::cli
