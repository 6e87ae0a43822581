// The program's and the console's command-line grammar.
#include "cli/cli_parser.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace korvane::cli {
namespace {

const std::filesystem::path kDefault = "/default/db";

struct EnvGuard {
  explicit EnvGuard(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1); else ::unsetenv(name);
  }
  ~EnvGuard() {
    if (old_) ::setenv(name_, old_->c_str(), 1); else ::unsetenv(name_);
  }
  const char* name_;
  std::optional<std::string> old_;
};

std::variant<ParsedArgs, ParserExit> parse(std::vector<std::string> words) {
  words.insert(words.begin(), "korvane");
  return parse_program_args(words, kDefault);
}

// A compact description of a parse result, so one table covers the whole grammar.
std::string describe(const std::variant<ParsedArgs, ParserExit>& r) {
  if (auto* e = std::get_if<ParserExit>(&r)) return "exit " + std::to_string(e->status);
  const auto& p = std::get<ParsedArgs>(r);
  std::string out = "db=" + p.options.db_path.string() + " log=" + p.options.log_level;
  if (p.options.version) out += " version";
  if (p.options.recreate) out += " recreate";
  if (p.options.reindex) out += " reindex";
  if (!p.command) return out + " none";
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, ImportCommand>) {
          out += " import[";
          for (const auto& path : c.paths) out += path.string() + ";";
          out += c.recount ? "] recount" : "]";
        } else if constexpr (std::is_same_v<T, SearchCommand>) {
          out += " search[" + c.query + "]";
        } else if constexpr (std::is_same_v<T, ServeCommand>) {
          out += " serve[" + c.listen.value_or("-") + (c.open ? "] open" : "]");
        } else if constexpr (std::is_same_v<T, InstallCommand>) {
          out += " install[" + (c.prefix ? c.prefix->string() : std::string("-")) + "]";
        } else {
          out += " export[" + c.path.string() + "]";
        }
      },
      *p.command);
  return out;
}

TEST(ProgramParser, Grammar) {
  EnvGuard env("KOR_DB_PATH", nullptr);
  struct Case { std::vector<std::string> args; const char* expected; };
  const Case cases[] = {
      {{}, "db=/default/db log=info none"},
      {{"--db-path", "/x", "-l", "debug", "--recreate", "--reindex"}, "db=/x log=debug recreate reindex none"},
      {{"-v", "import", "x"}, "db=/default/db log=info version import[x;]"},
      {{"import"}, "db=/default/db log=info import[]"},
      {{"import", "a.zip", "b.zip", "--recount"}, "db=/default/db log=info import[a.zip;b.zip;] recount"},
      {{"search", "cat dog"}, "db=/default/db log=info search[cat dog]"},
      {{"search", "cat", "dog"}, "exit 2"},
      {{"search"}, "exit 2"},
      {{"export"}, "exit 2"},
      {{"export", "out.zip"}, "db=/default/db log=info export[out.zip]"},
      {{"-l", "warn", "serve", "-l", "127.0.0.1:9000", "-o"}, "db=/default/db log=warn serve[127.0.0.1:9000] open"},
      {{"serve"}, "db=/default/db log=info serve[-]"},
      {{"install", "--prefix", "/opt/bin"}, "db=/default/db log=info install[/opt/bin]"},
      {{"install"}, "db=/default/db log=info install[-]"},
      {{"frobnicate"}, "exit 2"},
      {{"--no-such-option"}, "exit 2"},
      {{"--db-path"}, "exit 2"},
      {{"search", "x", "--db-path", "/y"}, "exit 2"},  // global options go before the command
      {{"--help"}, "exit 0"},
      {{"-h"}, "exit 0"},
      {{"help"}, "exit 0"},
      {{"help", "import"}, "exit 0"},
      {{"import", "--help"}, "exit 0"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    EXPECT_EQ(describe(parse(c.args)), c.expected);
  }
}

TEST(ProgramParser, HelpAndErrorsGoToTheRightStream) {
  auto help = std::get<ParserExit>(parse({"--help"}));
  EXPECT_FALSE(help.to_stderr);
  EXPECT_NE(help.text.find("import new archives to index"), std::string::npos);
  EXPECT_NE(help.text.find("keep database but rebuild index on start"), std::string::npos);
  auto error = std::get<ParserExit>(parse({"search"}));
  EXPECT_TRUE(error.to_stderr);
  EXPECT_NE(error.text.find("Usage"), std::string::npos);
  auto command_help = std::get<ParserExit>(parse({"help", "import"}));
  EXPECT_NE(command_help.text.find("recreate daily counts"), std::string::npos);
}

TEST(ProgramParser, DbPathSourceOrder) {
  {
    EnvGuard env("KOR_DB_PATH", "/from/env");
    auto p = std::get<ParsedArgs>(parse({}));
    EXPECT_EQ(p.options.db_path, "/from/env");
    EXPECT_EQ(p.options.db_path_source, ValueSource::Environment);
    auto q = std::get<ParsedArgs>(parse({"--db-path", "/from/cli"}));
    EXPECT_EQ(q.options.db_path, "/from/cli");
    EXPECT_EQ(q.options.db_path_source, ValueSource::CommandLine);
  }
  EnvGuard env("KOR_DB_PATH", nullptr);
  auto d = std::get<ParsedArgs>(parse({}));
  EXPECT_EQ(d.options.db_path, kDefault);
  EXPECT_EQ(d.options.db_path_source, ValueSource::Default);
}

std::string describe_console(const std::vector<std::string>& words) {
  std::vector<std::string> all{"korvane"};
  all.insert(all.end(), words.begin(), words.end());
  auto r = parse_console_args(all);
  if (auto* e = std::get_if<ParserExit>(&r)) return "exit " + std::to_string(e->status);
  const auto& sc = std::get<ServerCommand>(r);
  if (std::holds_alternative<QuitCommand>(sc)) return "quit";
  ParsedArgs p;
  p.options.db_path = "-";
  p.command = std::get<Command>(sc);
  return describe(p).substr(std::string("db=- log=info ").size());
}

TEST(ConsoleParser, Grammar) {
  struct Case { std::vector<std::string> words; const char* expected; };
  const Case cases[] = {
      {{"quit"}, "quit"},
      {{"exit"}, "quit"},
      {{"q"}, "quit"},
      {{"search", "cat"}, "search[cat]"},
      {{"search", "cat", "dog"}, "exit 2"},
      {{"search", "\"cat", "dog\""}, "exit 2"},
      {{"search", "", "word"}, "exit 2"},
      {{"", "search", "cat"}, "exit 2"},
      {{"import", "", "a.zip"}, "import[;a.zip;]"},
      {{"foo"}, "exit 2"},
      {{"help"}, "exit 0"},
      {{"--version"}, "exit 2"},  // no global options in the console
      {{}, "exit 0"},
      {{"serve"}, "serve[-]"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& w : c.words) joined += "[" + w + "]";
    SCOPED_TRACE(joined);
    EXPECT_EQ(describe_console(c.words), c.expected);
  }
}

TEST(ConsoleParser, HelpListsQuitButNotItsAliases) {
  auto r = parse_console_args({"korvane", "help"});
  const auto& text = std::get<ParserExit>(r).text;
  EXPECT_NE(text.find("quit the program (stops any background server)"), std::string::npos);
  EXPECT_NE(text.find("this is the server mode interactive prompt"), std::string::npos);
  EXPECT_EQ(text.find(" q "), std::string::npos);
  EXPECT_EQ(text.find("exit "), std::string::npos);
}

}  // namespace
}  // namespace korvane::cli
