// Log filter directives and the line format.
#include "common/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace korvane::log {
namespace {

// Threads are not joined at exit: one that is still logging while static destructors run must
// find the logger intact. (The sanitizer build turns a use after free into a failed exit.)
TEST(LogExit, AThreadStillLoggingDuringExitIsSafe) {
  EXPECT_EXIT(
      {
        ASSERT_TRUE(set_filter("korvane::busy=trace,error"));
        std::thread([] {
          for (unsigned n = 0;; ++n) KOR_TRACE("korvane::busy", "line {}", n);
        }).detach();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(LogFilter, LongestMatchingTargetDecides) {
  ASSERT_TRUE(set_filter("scrivel=warn,korvane::db=trace,info"));
  struct Case { Level level; const char* target; bool enabled; };
  const Case cases[] = {
      {Level::Info, "korvane", true},
      {Level::Debug, "korvane", false},
      {Level::Trace, "korvane::db::insert", true},
      {Level::Trace, "korvane::dbx", false},  // a prefix of a name is not a parent target
      {Level::Info, "scrivel::writer", false},
      {Level::Warn, "scrivel", true},
      {Level::Error, "varnel", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(enabled(c.level, c.target), c.enabled);
  }
}

TEST(LogFilter, BareTargetsLevelsAndOff) {
  ASSERT_TRUE(set_filter("warn,korvane::cli"));
  EXPECT_TRUE(enabled(Level::Trace, "korvane::cli"));
  EXPECT_FALSE(enabled(Level::Info, "korvane"));
  EXPECT_TRUE(enabled(Level::Warn, "varnel::journal"));
  ASSERT_TRUE(set_filter("off"));
  EXPECT_FALSE(enabled(Level::Error, "korvane"));
  ASSERT_TRUE(set_filter("info,korvane=off"));
  EXPECT_FALSE(enabled(Level::Error, "korvane::web"));
  EXPECT_TRUE(enabled(Level::Info, "varnel"));
  ASSERT_TRUE(set_filter("debug"));
  EXPECT_TRUE(enabled(Level::Debug, "anything"));
  EXPECT_FALSE(enabled(Level::Trace, "anything"));
  EXPECT_FALSE(set_filter("korvane=loud"));
  EXPECT_TRUE(enabled(Level::Debug, "anything"));  // a bad filter leaves the old one
}

TEST(LogFormat, LevelPaddedToFiveTargetToWidestSoFar) {
  ASSERT_TRUE(set_filter("trace"));
  testing::internal::CaptureStderr();
  write(Level::Info, "korvane::input::twitter_archive_long_target_for_test", "first");
  write(Level::Warn, "korvane", "second");
  write(Level::Error, "k", "third");
  std::string out = testing::internal::GetCapturedStderr();
  const std::string pad(std::string("korvane::input::twitter_archive_long_target_for_test").size() - 7, ' ');
  const std::string pad1(std::string("korvane::input::twitter_archive_long_target_for_test").size() - 1, ' ');
  EXPECT_EQ(out,
            " INFO  korvane::input::twitter_archive_long_target_for_test > first\n"
            " WARN  korvane" + pad + " > second\n"
            " ERROR k" + pad1 + " > third\n");
}

}  // namespace
}  // namespace korvane::log
