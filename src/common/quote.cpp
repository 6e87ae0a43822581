// Quoting of paths and texts for messages. Besides the escapes the header names, every other
// terminal control (is_terminal_control: C1 controls, bidirectional overrides) is escaped too.
#include "common/quote.h"

#include <fmt/format.h>

#include "common/terminal_text.h"

namespace korvane {

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\u{{{:x}}}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Copy a well-formed UTF-8 sequence unless a terminal would obey it; escape stray bytes.
    std::uint32_t cp = 0;
    std::size_t len = decode_utf8(text.substr(i), cp);
    if (len == 0) {
      out += fmt::format("\\x{:02X}", c);
      ++i;
    } else if (is_terminal_control(cp)) {
      out += fmt::format("\\u{{{:x}}}", cp);
      i += len;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  out += '"';
  return out;
}

}  // namespace korvane
