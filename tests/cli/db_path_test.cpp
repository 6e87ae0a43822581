// Default database directory by the XDG rules.
#include "cli/db_path.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "support/temp_dir.h"

namespace korvane::cli {
namespace {

// Sets or clears the three variables for one test and restores them afterwards.
class XdgEnv {
 public:
  // All three old values are saved before the first one is changed, so the destructor has the full
  // earlier state. A null argument unsets its variable instead of leaving the inherited value in
  // place.
  XdgEnv(const char* home, const char* config, const char* data) {
    // The value is copied into a string because the pointer from getenv may not survive the setenv
    // calls below; nullopt marks a variable that was not set.
    for (const char* n : kNames) saved_.emplace_back(std::getenv(n) ? std::optional<std::string>(std::getenv(n)) : std::nullopt);
    set("HOME", home);
    set("XDG_CONFIG_HOME", config);
    set("XDG_DATA_HOME", data);
  }
  ~XdgEnv() {
    // A variable that was unset before is unset again, not left as an empty string.
    for (std::size_t i = 0; i < 3; ++i) set(kNames[i], saved_[i] ? saved_[i]->c_str() : nullptr);
  }

 private:
  static void set(const char* name, const char* value) {
    if (value) ::setenv(name, value, 1); else ::unsetenv(name);
  }
  // saved_ is filled in this order, so index i means the same variable in both.
  static constexpr const char* kNames[3] = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"};
  std::vector<std::optional<std::string>> saved_;
};

// The blocks share one home and build on directories made between them, so their order matters.
// Each block's scope restores the environment before the next one sets it.
TEST(DefaultDbPath, Rules) {
  test::TempDir tmp;
  auto home = tmp.path() / "home";
  std::filesystem::create_directories(home);
  {
    XdgEnv env(home.c_str(), nullptr, nullptr);
    EXPECT_EQ(default_db_path(), home / ".local/share/korvane/db");
  }
  {
    XdgEnv env(home.c_str(), nullptr, "/data");
    EXPECT_EQ(default_db_path(), std::filesystem::path("/data/korvane/db"));
  }
  {
    XdgEnv env(home.c_str(), nullptr, "relative/data");  // not absolute: ignored
    EXPECT_EQ(default_db_path(), home / ".local/share/korvane/db");
  }
  {
    XdgEnv env(nullptr, nullptr, nullptr);
    EXPECT_EQ(default_db_path(), std::filesystem::path("./korvane_db/"));
  }
  // An existing database in the configuration directory stays in use.
  std::filesystem::create_directories(home / ".config/korvane/db");
  {
    XdgEnv env(home.c_str(), nullptr, "/data");
    EXPECT_EQ(default_db_path(), home / ".config/korvane/db");
  }
  auto config = tmp.path() / "cfg";
  std::filesystem::create_directories(config / "korvane");
  std::ofstream(config / "korvane" / "db") << "a file counts too";
  {
    XdgEnv env(home.c_str(), config.c_str(), "/data");
    // The .config entry under home still exists, but XDG_CONFIG_HOME now points to cfg, so the
    // entry there is taken, ahead of /data.
    EXPECT_EQ(default_db_path(), config / "korvane/db");
  }
}

TEST(DefaultDbPath, EvaluateDefaultOnlyMovesTheDefault) {
  test::TempDir tmp;
  auto home = tmp.path() / "home";
  std::filesystem::create_directories(home);
  XdgEnv env(home.c_str(), nullptr, nullptr);
  GlobalOptions options;
  options.db_path_source = ValueSource::CommandLine;
  EXPECT_EQ(evaluate_default("/given", options), std::filesystem::path("/given"));
  options.db_path_source = ValueSource::Environment;
  EXPECT_EQ(evaluate_default("/given", options), std::filesystem::path("/given"));
  options.db_path_source = ValueSource::Default;
  // Only for the source Default is the passed path dropped and worked out again; this home has no
  // .config entry, so the result is the .local/share path.
  EXPECT_EQ(evaluate_default(home / ".config/korvane/db", options), home / ".local/share/korvane/db");
}

}  // namespace
}  // namespace korvane::cli
