// Lookup in the embedded file table and the extension to media-type map.
#include "web/static_files.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace korvane::web {

// Looks up embedded files by binary search in the generated table and, separately, derives a media
// type from a path's extension. The search relies on the table being sorted bytewise by name;
// nothing here checks that order.
std::span<const StaticEntry> StaticFiles::all() {
  return {detail::kStaticEntries, detail::kStaticEntryCount};
}

std::optional<StaticEntry> StaticFiles::get(std::string_view path) {
  std::string wanted(path);
  std::replace(wanted.begin(), wanted.end(), '\\', '/');
  auto table = all();
  auto it = std::lower_bound(table.begin(), table.end(), wanted,
                             [](const StaticEntry& e, const std::string& key) {
                               return std::string_view(e.name) < key;
                             });
  // lower_bound stops at the first name not less than the wanted one, so a missing path lands on
  // its successor or on the end. The equality test turns both into nothing.
  if (it == table.end() || std::string_view(it->name) != wanted) return std::nullopt;
  return *it;
}

std::string_view guess_mime(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"js", "text/javascript"}, {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"},
      {"png", "image/png"},      {"gif", "image/gif"},  {"css", "text/css"},
      {"txt", "text/plain"},     {"ttf", "font/ttf"},   {"woff", "font/woff"},
      {"woff2", "font/woff2"},
  };
  auto slash = path.find_last_of('/');
  auto file = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = file.rfind('.');
  // A name that only starts with a dot (".hidden") has no extension.
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  // Only the part after the last dot counts: "lib.min.js" gives "js", and "a." gives an empty
  // extension that matches no row.
  auto ext = file.substr(dot + 1);
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

}  // namespace korvane::web
