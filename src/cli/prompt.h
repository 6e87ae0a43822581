// Yes/no questions on the terminal.
#pragma once

#include <iosfwd>
#include <string_view>

namespace korvane::cli {

// Writes the question, a line break and "> ", reads one line; true only for "y" after trimming
// and lower-casing. A read error counts as an empty answer.
bool cli_prompt(std::string_view question, std::istream& in, std::ostream& out);

}  // namespace korvane::cli
