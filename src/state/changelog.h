// The program's changelog: Markdown compiled in, rendered to HTML on demand.
#pragma once

#include <string>
#include <string_view>

namespace korvane::state {

inline constexpr std::string_view kVersion = "0.17.0";

// The Markdown source.
std::string_view changelog_markdown();
// The changelog as HTML (CommonMark, default options: raw HTML is not passed through).
// Rendered anew on each call.
std::string changelog_html();

}  // namespace korvane::state
