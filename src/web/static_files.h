// The web page's files, compiled into the program, and the media-type guess for paths.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvane::web {

// One embedded file. `name` is relative to the web root with "/" separators ("js/lib.js").
struct StaticEntry {
  const char* name = nullptr;
  std::span<const std::byte> data;
  std::optional<std::uint64_t> last_modified;  // seconds since the epoch, taken at build time
  std::optional<std::uint64_t> created;        // never known on Linux builds
  std::array<std::uint8_t, 32> hash{};         // SHA-256 of data

  std::string_view view() const {
    return {reinterpret_cast<const char*>(data.data()), data.size()};
  }
};

// The table generated from static/ at build time. Immutable, so safe from any thread.
class StaticFiles {
 public:
  // The entry named `path` (backslashes read as "/"), by exact bytewise match, or nothing.
  static std::optional<StaticEntry> get(std::string_view path);
  // Every entry, sorted bytewise by name.
  static std::span<const StaticEntry> all();
};

// The media type for a path, from the extension of its last component (case-sensitive);
// "application/octet-stream" when it is unknown or missing.
std::string_view guess_mime(std::string_view path);

namespace detail {
extern const StaticEntry kStaticEntries[];
extern const std::size_t kStaticEntryCount;
}  // namespace detail

}  // namespace korvane::web
