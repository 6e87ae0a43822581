// Quoting of paths and texts for messages: double quotes with backslash escapes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace korvane {

// "text" with \" \\ \n \r \t \0 and \u{..} for other control characters; invalid UTF-8 bytes
// are written as \x.. so a message never carries broken text.
std::string quoted(std::string_view text);
inline std::string quoted(const std::filesystem::path& path) { return quoted(std::string_view(path.native())); }

}  // namespace korvane
