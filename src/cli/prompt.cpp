// Yes/no questions on the terminal.
#include "cli/prompt.h"

#include <algorithm>
#include <cctype>
#include <istream>
#include <ostream>
#include <string>

namespace korvane::cli {

// Asks one question and takes anything but a lone "y" as no, so "yes", an empty line and the end
// of input all decline.
bool cli_prompt(std::string_view question, std::istream& in, std::ostream& out) {
  out << question << "\n> " << std::flush;
  std::string line;
  if (!std::getline(in, line)) line.clear();
  // The parameter is unsigned char because isspace is undefined for negative char values.
  auto not_space = [](unsigned char c) { return !std::isspace(c); };
  line.erase(line.begin(), std::find_if(line.begin(), line.end(), not_space));
  line.erase(std::find_if(line.rbegin(), line.rend(), not_space).base(), line.end());
  std::transform(line.begin(), line.end(), line.begin(), [](unsigned char c) { return std::tolower(c); });
  return line == "y";
}

}  // namespace korvane::cli
