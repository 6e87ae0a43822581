// A terminal progress bar on standard error.
#include "cli/progress_bar.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <string>

#include <fmt/format.h>

namespace korvane::cli {

// Draws a one-line bar that is redrawn in place as work advances. A caller turns a fraction into a
// step with progress_position, passes it to advance_to and calls finish once at the end; after
// that the bar ignores further moves. Here the comparison with `length` precedes the cast, because
// converting a double beyond the integer's range is undefined; infinity also ends up as `length`.
std::uint64_t progress_position(float p, std::uint64_t length) {
  double scaled = static_cast<double>(p) * static_cast<double>(length);
  if (!(scaled > 0)) return 0;  // negative and NaN
  double rounded = std::round(scaled);  // halves away from zero
  if (rounded >= static_cast<double>(length)) return length;
  return static_cast<std::uint64_t>(rounded);
}

ProgressBar::ProgressBar(std::uint64_t length, std::FILE* out, bool terminal, unsigned width)
    : length_(length), out_(out), terminal_(terminal), width_(width) {
  draw();
}

ProgressBar ProgressBar::on_stderr(std::uint64_t length) {
  bool terminal = ::isatty(STDERR_FILENO) == 1;
  unsigned width = 80;
  winsize ws{};
  // A failed size query or a reported width of 0 keeps the 80 columns.
  if (terminal && ::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) width = ws.ws_col;
  return ProgressBar(length, stderr, terminal, width);
}

void ProgressBar::advance_to(std::uint64_t position) {
  // Clamping keeps position_ at or below length_, which draw() relies on when it subtracts.
  position = std::min(position, length_);
  if (position <= position_ || finished_) return;
  position_ = position;
  draw();
}

void ProgressBar::finish() {
  if (finished_) return;
  finished_ = true;
  if (!terminal_) return;
  std::fputc('\n', out_);
  std::fflush(out_);
}

void ProgressBar::draw() {
  if (!terminal_) return;
  std::string counter = fmt::format(" {}/{}", position_, length_);
  // "[", the bar, "]" and the counter fill the line; the last column stays free so the
  // terminal never wraps.
  std::size_t columns = width_ > 1 ? width_ - 1 : 1;
  // For width 80 at 40/100 the counter takes 7 columns: 79 - 7 - 2 leaves a bar of 70, of which 28
  // are filled.
  std::size_t bar = columns > counter.size() + 2 ? columns - counter.size() - 2 : 0;
  // A bar of length 0 is drawn full, which also avoids dividing by zero.
  std::size_t filled = length_ ? static_cast<std::size_t>(bar * position_ / length_) : bar;
  // The carriage return goes back to the line's start, so each drawing overwrites the last.
  std::string line = "\r[";
  line.append(filled, '#');
  line.append(bar - filled, '-');
  line += ']';
  line += counter;
  std::fputs(line.c_str(), out_);
  std::fflush(out_);
}

}  // namespace korvane::cli
