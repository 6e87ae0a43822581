// The built program's import command: several paths, a failing one, search afterwards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/archive_gen.h"
#include "support/temp_dir.h"

namespace korvane {
namespace {

using ::testing::HasSubstr;

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Ran {
  int status;
  std::string out;
  std::string err;
};

// Runs korvane with `args` against the database in `dir`; standard error is a file, not a terminal.
Ran run(const test::TempDir& dir, const std::string& args) {
  auto out = dir.path() / "stdout";
  auto err = dir.path() / "stderr";
  std::string cmd = "KOR_LOG=info " + shell_quote(KORVANE_BINARY) + " --db-path " + shell_quote((dir.path() / "db").string()) +
                    " " + args + " >" + shell_quote(out.string()) + " 2>" + shell_quote(err.string()) + " </dev/null";
  int status = std::system(cmd.c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
}

TEST(ImportCli, FailedPathIsLoggedAndTheNextImported) {
  test::TempDir dir;
  testsupport::ArchiveSpec plan;
  plan.kind = testsupport::ArchiveKind::MastodonTarGz;
  plan.posts = 40;
  plan.media_ratio = 0.2;
  auto gen = testsupport::generate_archive(plan, dir.path() / "good.tar.gz");
  ASSERT_TRUE(gen.ok()) << gen.error().full();
  auto missing = dir.path() / "missing.zip";

  Ran imported = run(dir, "import " + shell_quote(missing.string()) + " " + shell_quote(gen->path.string()));
  EXPECT_EQ(imported.status, 1) << imported.err;
  // One line per archive on standard output, in order; the failure ends the command's report.
  EXPECT_THAT(imported.out, ::testing::StartsWith("failed \"" + missing.string() + "\": "));
  EXPECT_THAT(imported.out, HasSubstr("\nimported \"" + gen->path.string() + "\": "));
  EXPECT_THAT(imported.err, HasSubstr("Error: 1 of 2 archives could not be imported"));
  EXPECT_THAT(imported.err, HasSubstr("importing \"" + missing.string() + "\""));
  EXPECT_THAT(imported.err, HasSubstr("\"" + missing.string() + "\": import failed: "));
  EXPECT_THAT(imported.err, HasSubstr("importing \"" + gen->path.string() + "\""));
  // Not a terminal: no bar, no escape codes, no carriage returns.
  EXPECT_EQ(imported.err.find('\x1b'), std::string::npos);
  EXPECT_EQ(imported.err.find('\r'), std::string::npos);

  for (std::size_t i = 0; i < gen->urls.size(); i += 7) {
    Ran found = run(dir, "search " + shell_quote(gen->urls[i]));
    EXPECT_EQ(found.status, 0);
    EXPECT_THAT(found.out, HasSubstr("\"url\":\"" + gen->urls[i] + "\"")) << found.err;
  }
}

}  // namespace
}  // namespace korvane
