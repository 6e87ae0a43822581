// A terminal progress bar on standard error: never moves backwards, quiet when not a terminal.
#pragma once

#include <cstdint>
#include <cstdio>

namespace korvane::cli {

// The steps of every bar the commands draw: one per percent.
inline constexpr std::uint64_t kBarLength = 100;

// The bar position for a fraction p of a bar of `length`: p × length rounded to the nearest
// whole number (halves away from zero), negative values and NaN as 0, at most `length`.
std::uint64_t progress_position(float p, std::uint64_t length);

class ProgressBar {
 public:
  // Draws to `out` when `terminal`, filling `width` columns; draws nothing otherwise.
  ProgressBar(std::uint64_t length, std::FILE* out, bool terminal, unsigned width);
  // On standard error, with the terminal's width.
  static ProgressBar on_stderr(std::uint64_t length);

  // Moves to `position` when it is ahead of the bar; a smaller value changes nothing.
  void advance_to(std::uint64_t position);
  // Leaves the bar as it is on the terminal and ends its line.
  void finish();
  std::uint64_t position() const { return position_; }

 private:
  void draw();
  std::uint64_t length_;
  std::uint64_t position_ = 0;
  std::FILE* out_;
  bool terminal_;
  unsigned width_;
  bool finished_ = false;
};

}  // namespace korvane::cli
