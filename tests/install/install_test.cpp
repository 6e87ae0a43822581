// Desktop installation into a prefix and into the XDG directories.
#include "install/install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "web/static_files.h"

namespace korvane::install {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Whether two files hold the same bytes (the test binary is large: compare in chunks).
bool same_content(const fs::path& a, const fs::path& b) {
  // Both streams are read in steps of 1 MiB until one of them stops. A file of exactly 2 MiB needs
  // a third read that returns 0 bytes and sets the end state, which the loop takes as equal.
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  std::vector<char> bx(1 << 20), by(1 << 20);
  while (x && y) {
    x.read(bx.data(), static_cast<std::streamsize>(bx.size()));
    y.read(by.data(), static_cast<std::streamsize>(by.size()));
    // The byte counts are compared first, so files of different length fail here, and memcmp sees
    // only the bytes this round filled.
    if (x.gcount() != y.gcount() || std::memcmp(bx.data(), by.data(), static_cast<std::size_t>(x.gcount())) != 0) {
      return false;
    }
  }
  return !x && !y;
}

// Sets an environment variable for the test's lifetime.
class ScopedEnv {
 public:
  // The name pointer is kept, not copied, so it must outlive the object; the tests pass string
  // literals. An empty optional removes the variable.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied into a string before the change, because setenv may invalidate the
    // pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that was unset before is unset again, not left as an empty string. Nested scopes
  // unwind in reverse order, so each restores what it found.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time apart. Leftovers of an earlier
    // run with the same id are removed before use.
    root_ = fs::temp_directory_path() / ("korvane-install-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "tools");
  }
  void TearDown() override { fs::remove_all(root_); }

  // Builds the three directories the install writes into; a test that needs one to be missing
  // removes it afterwards.
  fs::path make_prefix(const char* name) {
    auto prefix = root_ / name;
    fs::create_directories(prefix / "bin");
    fs::create_directories(prefix / "share/icons");
    fs::create_directories(prefix / "share/applications");
    return prefix;
  }

  // A stand-in update-desktop-database that records its arguments and exits with `code`.
  void fake_update_tool(int code) {
    auto tool = root_ / "tools/update-desktop-database";
    // The temporary stream closes at the end of this statement, so the script is complete before
    // it is made executable and run. Each run appends one line, so calls() also shows how often
    // the tool ran.
    std::ofstream(tool) << "#!/bin/sh\necho \"$@\" >> '" << (root_ / "calls").string() << "'\nexit " << code << "\n";
    fs::permissions(tool, fs::perms::owner_all);
  }
  std::string calls() { return read_file(root_ / "calls"); }

  fs::path root_;
};

TEST_F(InstallTest, PrefixGetsProgramIconAndDesktopEntryThenCacheRefresh) {
  if (!web::StaticFiles::get("favicon.png")) GTEST_SKIP() << "favicon.png not in static/ yet";
  auto prefix = make_prefix("opt");
  fake_update_tool(0);
  // PATH holds only the tools directory, so the fake tool is found and not one from the system.
  // The script still works because echo and exit are built into the shell.
  ScopedEnv path("PATH", (root_ / "tools").string());

  auto done = install(prefix);
  ASSERT_TRUE(done.ok()) << done.error().full();

  auto program = prefix / "bin/korvane";
  // /proc/self/exe is the running test binary, so the installed program is expected to be a copy
  // of whatever process calls install().
  EXPECT_TRUE(same_content(program, "/proc/self/exe"));
  struct stat src {}, dst {};
  ASSERT_EQ(::stat("/proc/self/exe", &src), 0);
  ASSERT_EQ(::stat(program.c_str(), &dst), 0);
  // The mask 07777 drops the file type and keeps the rwx bits plus setuid, setgid and sticky.
  EXPECT_EQ(src.st_mode & 07777, dst.st_mode & 07777) << "the copy keeps the permission bits";

  EXPECT_EQ(read_file(prefix / "share/icons/korvane.png"), web::StaticFiles::get("favicon.png")->view());
  EXPECT_EQ(read_file(prefix / "share/applications/korvane.desktop"),
            "\n[Desktop Entry]\nType=Application\nVersion=1.0\nName=korvane\n"
            "Comment=Search your own Mastodon and Twitter posts on this computer\n"
            "Exec=" + (prefix / "bin/korvane").string() + "\n"
            "Icon=" + (prefix / "share/icons/korvane.png").string() + "\n"
            "Terminal=true\n");
  // Exactly one line: the tool ran once, with the applications directory and its trailing slash as
  // the sole argument.
  EXPECT_EQ(calls(), (prefix / "share/applications/").string() + "\n");

  // Twice: the files are replaced, not refused.
  std::ofstream(prefix / "share/applications/korvane.desktop") << "stale";
  ASSERT_TRUE(install(prefix).ok());
  EXPECT_NE(read_file(prefix / "share/applications/korvane.desktop"), "stale");
  EXPECT_TRUE(same_content(program, "/proc/self/exe"));
  // No temporary sibling named after the process id may stay behind in bin once the program is in
  // place.
  EXPECT_FALSE(fs::exists((prefix / "bin").string() + "/korvane.tmp-" + std::to_string(::getpid())));
}

TEST_F(InstallTest, MissingBinDirFailsBeforeAnythingElseIsWritten) {
  auto prefix = make_prefix("nobin");
  fs::remove(prefix / "bin");
  auto done = install(prefix);
  ASSERT_FALSE(done.ok());
  // message() gives the outermost context, here the failed step with its target path, while
  // causes() holds the system error beneath it.
  EXPECT_EQ(done.error().message(), "copy executable to \"" + (prefix / "bin/korvane").string() + "\"");
  ASSERT_EQ(done.error().causes().size(), 1u);
  EXPECT_EQ(done.error().causes()[0], "No such file or directory");
  // These two checks pin the order of steps: the program is copied first, so a failure there
  // leaves neither icon nor desktop entry.
  EXPECT_FALSE(fs::exists(prefix / "share/icons/korvane.png"));
  EXPECT_FALSE(fs::exists(prefix / "share/applications/korvane.desktop"));
}

TEST_F(InstallTest, CacheRefreshIsOptionalAndItsStatusIgnored) {
  if (!web::StaticFiles::get("favicon.png")) GTEST_SKIP() << "favicon.png not in static/ yet";
  auto prefix = make_prefix("opt");
  {
    // The inner scope restores PATH before the second half replaces it again.
    ScopedEnv path("PATH", (root_ / "tools").string());  // holds no update-desktop-database
    EXPECT_TRUE(install(prefix).ok());
  }
  fake_update_tool(3);
  ScopedEnv path("PATH", (root_ / "tools").string());
  EXPECT_TRUE(install(prefix).ok());
  // Proves that the tool did run and return 3; without this check the test would also pass if it
  // had never been started.
  EXPECT_FALSE(calls().empty());
}

TEST_F(InstallTest, DirectoriesFollowTheXdgRules) {
  ScopedEnv home("HOME", "/home/someone");
  {
    ScopedEnv data("XDG_DATA_HOME", std::nullopt);
    ScopedEnv bin("XDG_BIN_HOME", std::nullopt);
    auto dirs = install_dirs(std::nullopt);
    ASSERT_TRUE(dirs.ok());
    // With both XDG variables unset, the directories are derived from HOME.
    EXPECT_EQ(dirs->bin_dir, "/home/someone/.local/bin");
    EXPECT_EQ(dirs->icons_dir, fs::path("/home/someone/.local/share/icons"));
    EXPECT_EQ(dirs->applications_dir, fs::path("/home/someone/.local/share/applications"));
  }
  {
    ScopedEnv data("XDG_DATA_HOME", "/xdg/data");
    ScopedEnv bin("XDG_BIN_HOME", "relative/bin");  // not absolute: ignored
    auto dirs = install_dirs(std::nullopt);
    ASSERT_TRUE(dirs.ok());
    EXPECT_EQ(dirs->bin_dir, "/home/someone/.local/bin");
    EXPECT_EQ(dirs->icons_dir, fs::path("/xdg/data/icons"));
  }
  auto prefixed = install_dirs(fs::path("/opt/x"));
  ASSERT_TRUE(prefixed.ok());
  EXPECT_EQ(prefixed->bin_dir / "korvane", "/opt/x/bin/korvane");
  // Path comparison counts a trailing slash as an extra empty element, so the slash is part of
  // what this line checks.
  EXPECT_EQ(*prefixed->applications_dir, "/opt/x/share/applications/");
}

TEST(DesktopEntry, InvalidUtf8InPathsIsReplaced) {
  // The byte 0xFF cannot occur in valid UTF-8. It is expected to become U+FFFD, which is EF BF BD
  // in UTF-8, while the rest of the path stays as it was.
  auto entry = desktop_entry("/opt/\xff/korvane", "/i.png");
  EXPECT_NE(entry.find("Exec=/opt/\xEF\xBF\xBD/korvane\n"), std::string::npos);
}

}  // namespace
}  // namespace korvane::install
