// The import command's progress bar: rounding, never backwards, quiet off a terminal.
#include "cli/progress_bar.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

namespace korvane::cli {
namespace {

// Reads back what was written to f from its start. The flush and rewind must come first, as C
// requires one of them between writing and reading the same stream.
std::string contents(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string out;
  for (int c; (c = std::fgetc(f)) != EOF;) out += static_cast<char>(c);
  return out;
}

TEST(ProgressPosition, RoundsHalvesAwayFromZeroAndClamps) {
  // 0.125 and 0.375 are exact in binary, so 12.5 and 37.5 are true halves; rounding halves to even
  // would turn the first into 12. NaN has to give 0.
  const std::pair<float, std::uint64_t> cases[] = {
      {0.0f, 0},   {0.125f, 13}, {0.375f, 38}, {0.994f, 99}, {0.996f, 100}, {1.0f, 100},
      {2.5f, 100}, {-0.5f, 0},   {-0.004f, 0}, {NAN, 0},     {INFINITY, 100},
  };
  for (auto [p, want] : cases) EXPECT_EQ(progress_position(p, 100), want) << p;
}

TEST(ProgressBar, NeverMovesBackwardsAndFillsTheWidth) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  // The moves to 5 and to 10 again draw nothing, and 250 is clamped to 100. That leaves the frames
  // 0, 10, 50 and 100.
  ProgressBar bar(100, f, true, 40);
  bar.advance_to(10);
  bar.advance_to(5);
  bar.advance_to(10);
  bar.advance_to(50);
  bar.advance_to(250);
  bar.finish();
  EXPECT_EQ(bar.position(), 100u);
  std::string out = contents(f);
  std::fclose(f);
  // One frame per forward move (plus the first), each a whole line of 39 columns.
  std::vector<std::string> frames;
  std::size_t at = 0;
  while ((at = out.find('\r', at)) != std::string::npos) {
    std::size_t end = out.find_first_of("\r\n", at + 1);
    frames.push_back(out.substr(at + 1, end - at - 1));
    at = end;
  }
  ASSERT_EQ(frames.size(), 4u);
  // The leading space matters: "0/100" alone would also match 10/100, 50/100 and 100/100.
  EXPECT_NE(frames[0].find(" 0/100"), std::string::npos);
  EXPECT_NE(frames[1].find(" 10/100"), std::string::npos);
  EXPECT_NE(frames[2].find(" 50/100"), std::string::npos);
  EXPECT_NE(frames[3].find(" 100/100"), std::string::npos);
  for (const auto& frame : frames) EXPECT_EQ(frame.size(), 39u) << frame;
  EXPECT_EQ(out.back(), '\n');
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
}

TEST(ProgressBar, DrawsNothingOffATerminal) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  ProgressBar bar(100, f, false, 80);
  bar.advance_to(30);
  bar.finish();
  // Without drawing, the position is still kept, and finish does not push it to 100.
  EXPECT_EQ(bar.position(), 30u);
  EXPECT_EQ(contents(f), "");
  std::fclose(f);
}

}  // namespace
}  // namespace korvane::cli
