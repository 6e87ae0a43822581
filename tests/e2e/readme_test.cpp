// The README's commands, followed in order as a new user types them, on a fresh HOME.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kSourceDir = fs::path(KOR_FIXTURES_DIR).parent_path().parent_path();

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The indented command lines of one README section, in order.
std::vector<std::string> section_commands(const std::string& readme, const std::string& heading) {
  auto start = readme.find("## " + heading + "\n");
  if (start == std::string::npos) return {};
  auto end = readme.find("\n## ", start + 1);
  std::istringstream lines(readme.substr(start, end == std::string::npos ? std::string::npos : end - start));
  std::vector<std::string> commands;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("    ", 0) == 0) commands.push_back(line.substr(4));
  }
  return commands;
}

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

TEST(Readme, SetUpCommandsStayAsTheyAre) {
  const std::string readme = slurp(kSourceDir / "README.md");
  EXPECT_EQ(section_commands(readme, "Set-up on a fresh Debian machine"),
            (std::vector<std::string>{"bash scripts/run.sh", "bash scripts/test.sh"}));
}

// "bash scripts/run.sh" builds the release program and runs it; here the built program stands
// in for it, so the commands run exactly as written otherwise (through bash, with ~ and >).
TEST(Readme, UsingItOnAFreshHome) {
  const std::string readme = slurp(kSourceDir / "README.md");
  const auto commands = section_commands(readme, "Using it");
  ASSERT_GE(commands.size(), 5u);
  ASSERT_EQ(commands[0], "bash scripts/run.sh");

  test::TempDir tmp;
  const fs::path home = tmp.path() / "home";
  fs::create_directories(home / "Downloads");
  fs::copy_file(fs::path(KOR_FIXTURES_DIR) / "mastodon-dealingwith.zip", home / "Downloads" / "archive-20240101.zip");
  // No browser on a test machine: xdg-open fails as it does without a desktop.
  const fs::path bin = tmp.path() / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nexit 3\n";
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);

  const std::string program = shell_quote(KORVANE_BINARY);
  auto environment = [&](test::ProcessOptions& o) {
    o.env["HOME"] = home.string();
    o.env["PATH"] = bin.string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    for (const char* name : {"KOR_DB_PATH", "KOR_LOG", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "DISPLAY", "WAYLAND_DISPLAY",
                             "BROWSER"}) {
      o.env[name] = std::nullopt;
    }
    o.cwd = home.string();
  };

  // 1. The server and its console.
  test::ProcessOptions serve;
  serve.args = {"/bin/bash", "-c", "exec " + program};
  environment(serve);
  test::ChildProcess server(serve);
  std::string console = server.read_stdout_until("kor> ", 120s);
  ASSERT_NE(console.find("kor> "), std::string::npos) << server.read_stderr_until("\x01", 1s);
  std::string log = server.read_stderr_until("serving on", 10s);
  EXPECT_NE(log.find("serving on http://127.0.0.1:"), std::string::npos) << log;
  // No browser could be started: the user is told where to point one.
  if (!fs::exists("/usr/bin/firefox")) {
    log = server.read_stderr_until("in your browser", 10s);
    EXPECT_TRUE(RE2::PartialMatch(log, R"( INFO .* > open http://127\.0\.0\.1:\d+ in your browser\n)")) << log;
  }
  // The data lives where the README says.
  const fs::path db = home / ".local" / "share" / "korvane" / "db";
  EXPECT_TRUE(fs::exists(db / "korvane.json"));

  // 2. The other terminal's commands, while it serves.
  std::size_t i = 1;
  for (; i < commands.size() && commands[i].rfind("bash scripts/run.sh ", 0) == 0; ++i) {
    const std::string& line = commands[i];
    SCOPED_TRACE(line);
    test::ProcessOptions o;
    o.args = {"/bin/bash", "-c", program + line.substr(std::string("bash scripts/run.sh").size())};
    environment(o);
    o.timeout = std::chrono::seconds(300);
    auto r = test::run_process(o);
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    // Each went through the serving korvane rather than failing on its lock, quietly.
    EXPECT_EQ(r.err.find("DB LOCKED"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(" INFO "), std::string::npos) << r.err;
    const std::string verb = line.substr(20, line.find(' ', 20) - 20);
    if (verb == "import") {
      EXPECT_NE(r.out.find("imported \"" + (home / "Downloads" / "archive-20240101.zip").string() +
                           "\": 1586 items read, 1586 new, 0 updated, 0 unchanged"),
                std::string::npos)
          << r.out;
    } else if (verb == "search" && line.find("--format text") != std::string::npos) {
      EXPECT_TRUE(RE2::PartialMatch(r.out, R"((^|\n)(no posts found|\d+ (posts?|likes?) found, showing \d+-\d+ .*)\n$)"))
          << r.out;
    } else if (verb == "search") {
      auto target = line.substr(line.find("> ") + 2);
      auto lines = slurp(home / target);
      EXPECT_GT(lines.size(), 0u);
      EXPECT_EQ(lines.rfind("{\"id\":", 0), 0u);
    } else if (verb == "stats") {
      EXPECT_NE(r.out.find("Posts: 1586 (Twitter 0, Mastodon 1586, Bluesky 0)\n"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("\nMost linked sites:\n"), std::string::npos) << r.out;
    } else if (verb == "export" && line.find("--query") != std::string::npos) {
      const auto target = line.substr(line.find(" ~/") + 3);
      EXPECT_TRUE(RE2::PartialMatch(r.out, R"(^exported \d+ posts to )")) << r.out;
      EXPECT_EQ(slurp(home / target).rfind("\xEF\xBB\xBFtime,source,url,", 0), 0u);
    } else if (verb == "export") {
      EXPECT_NE(r.out.find("exported 1586 posts, 1115 likes, 865 bookmarks and "), std::string::npos) << r.out;
      EXPECT_GT(fs::file_size(home / "korvane-export.zip"), 0u);
    } else if (verb == "conversation") {
      // The example names a post of the archive imported above, in a thread of eleven.
      EXPECT_TRUE(r.out.ends_with("11 posts in this conversation\n")) << r.out;
    } else if (verb == "on-this-day") {
      auto days = nlohmann::json::parse(r.out, nullptr, false);
      ASSERT_TRUE(days.is_object()) << r.out;
      EXPECT_EQ(days["day"], "02-29");
      EXPECT_EQ(days["total"], 4) << r.out;  // February 29, 2024, in outbox.json
    } else {
      ADD_FAILURE() << "a README command this test does not know";
    }
    server.read_stderr_until("\x01", 100ms);  // keep the server's log pipe from filling
  }
  EXPECT_EQ(i + 2, commands.size()) << "the console's lines end the section";

  // 3. Back in the console.
  for (; i < commands.size(); ++i) {
    const std::string& line = commands[i];
    SCOPED_TRACE(line);
    ASSERT_EQ(line.rfind("kor> ", 0), 0u);
    const std::size_t before = server.read_stdout_until("\x01", 0ms).size();
    server.write_stdin(line.substr(5) + "\n");
    if (line == "kor> quit") break;
    // The answer ends with the next prompt.
    std::string shown;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
      shown = server.read_stdout_until("\x01", 200ms).substr(before);
      if (shown.find("kor> ") != std::string::npos) break;
    }
    EXPECT_TRUE(RE2::PartialMatch(shown, R"(\n(no posts found|\d+ posts? found, showing \d+-\d+ .*)\nkor> $)"))
        << shown;
  }
  auto ended = server.wait(60s);
  EXPECT_EQ(ended.exit_status, 0) << ended.err;
  EXPECT_FALSE(fs::exists(db / "serving")) << "the record of the server outlives it";
}

}  // namespace
}  // namespace korvane
