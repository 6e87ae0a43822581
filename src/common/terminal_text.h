// Text from archives made safe for a terminal: control characters shown, never obeyed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvane {

// Code points a terminal acts on instead of showing: C0 controls, DEL, C1 controls (CSI, OSC
// and the rest), and the bidirectional marks, embeddings, overrides and isolates that reorder
// what follows them.
bool is_terminal_control(std::uint32_t cp);

// `text` as a terminal may show it: every code point is_terminal_control names is written as
// \u{..}, and every byte that is not valid UTF-8 as \x..; line breaks and tabs stay, as the
// text's own layout.
std::string terminal_safe(std::string_view text);

// The length of the valid UTF-8 sequence at the start of `text` (1 to 4) and its code point
// in `cp`; 0 when the text does not start with one (overlong forms and surrogates included).
std::size_t decode_utf8(std::string_view text, std::uint32_t& cp);

}  // namespace korvane
