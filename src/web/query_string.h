// Records taken from URL query strings; a string that does not fit its record is a 400.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <httplib.h>

#include "db/document.h"

namespace korvane::web {

struct SearchQse {
  std::string q;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> max;
  std::optional<std::string> sort;
  std::optional<db::ItemKind> kind;
};

struct CountQse {
  std::string q;
  std::optional<db::ItemKind> kind;
};

struct AttachmentQse {
  std::optional<std::string> media_type;
};

// Nothing when a required field is missing, a number or a kind ("posts", "likes",
// "bookmarks", "all") does not parse or a known field is given twice. Unknown fields are ignored; invalid UTF-8 is replaced.
std::optional<SearchQse> search_qse(const httplib::Params& params);
std::optional<CountQse> count_qse(const httplib::Params& params);
std::optional<AttachmentQse> attachment_qse(const httplib::Params& params);

}  // namespace korvane::web
