// Text shown on a terminal: controls escaped, the text's own line breaks kept.
#include "common/terminal_text.h"

#include <gtest/gtest.h>

#include "common/quote.h"

namespace korvane {
namespace {

struct Case {
  std::string_view name;
  std::string_view in;
  const char* safe;  // terminal_safe
};

const Case kCases[] = {
    {"plain", "caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
    {"layout kept", "one\n\ttwo", "one\n\ttwo"},
    {"csi clear", "\x1b[2J\x1b[H", "\\u{1b}[2J\\u{1b}[H"},
    {"osc title with bel", "\x1b]0;owned\x07", "\\u{1b}]0;owned\\u{7}"},
    {"osc 8 link", "\x1b]8;;http://evil\x1b\\x\x1b]8;;\x1b\\", "\\u{1b}]8;;http://evil\\u{1b}\\x\\u{1b}]8;;\\u{1b}\\"},
    {"carriage return overwrites", "safe\rEVIL", "safe\\u{d}EVIL"},
    {"backspace and del", "a\x08\x7f", "a\\u{8}\\u{7f}"},
    {"nul", std::string_view("a\0b", 3), "a\\u{0}b"},
    {"c1 csi and osc", "\xc2\x9b" "2J\xc2\x9d", "\\u{9b}2J\\u{9d}"},
    {"raw 8-bit csi byte", "\x9b" "2J", "\\x9B2J"},
    {"bidi override", "abc\xe2\x80\xae" "fdp.exe", "abc\\u{202e}fdp.exe"},
    {"bidi isolate and marks", "\xe2\x81\xa6x\xe2\x81\xa9\xe2\x80\x8f\xd8\x9c", "\\u{2066}x\\u{2069}\\u{200f}\\u{61c}"},
    {"overlong escape", "\xc0\x9b\xe0\x80\x9b", "\\xC0\\x9B\\xE0\\x80\\x9B"},
    {"surrogate", "\xed\xa0\x80", "\\xED\\xA0\\x80"},
    {"cut sequence", "ok\xe2\x80", "ok\\xE2\\x80"},
};

TEST(TerminalText, ControlsAreShownNotObeyed) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.name));
    const std::string safe = terminal_safe(c.in);
    EXPECT_EQ(safe, c.safe);
    // Nothing a terminal acts on is left, apart from the line breaks and tabs of the text.
    for (unsigned char byte : safe) {
      // Bytes from 0x80 up pass here, since UTF-8 text needs them; C1 and bidi characters are
      // covered by the exact comparison above.
      EXPECT_TRUE(byte >= 0x20 || byte == '\n' || byte == '\t') << int(byte);
      EXPECT_NE(byte, 0x7f);
    }
    // Holds because a backslash is left alone, unlike in quoted(), which doubles it.
    EXPECT_EQ(terminal_safe(safe), safe) << "escaping twice changes nothing";
  }
}

TEST(TerminalText, QuotedMessagesEscapeC1AndBidiToo) {
  EXPECT_EQ(quoted(std::string_view("a\xc2\x9b" "b")), "\"a\\u{9b}b\"");
  EXPECT_EQ(quoted(std::string_view("x\xe2\x80\xaey")), "\"x\\u{202e}y\"");
  // The dash, E2 80 94, shares its first two bytes with the override E2 80 AE, so the decision
  // must rest on the whole code point.
  EXPECT_EQ(quoted(std::string_view("\xe2\x80\x94")), "\"\xe2\x80\x94\"") << "an em dash is text";
}

}  // namespace
}  // namespace korvane
