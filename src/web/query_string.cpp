// Query-string records.
#include "web/query_string.h"

#include <charconv>

#include "web/text.h"

namespace korvane::web {
namespace {

// The field's value; nothing when absent. Sets `bad` when it is given more than once.
std::optional<std::string> field(const httplib::Params& params, const char* name, bool& bad) {
  auto count = params.count(name);
  if (count == 0) return std::nullopt;
  if (count > 1) {
    // The flag is only ever set here, never cleared, so one `bad` can collect the outcome of
    // several fields and the caller tests it once at the end.
    bad = true;
    return std::nullopt;
  }
  return utf8_lossy(params.find(name)->second);
}

// An absent number and one that does not parse both come back as nothing; only `bad` tells them
// apart, so a caller has to test it before using the result.
std::optional<std::uint64_t> number_field(const httplib::Params& params, const char* name, bool& bad) {
  auto text = field(params, name, bad);
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  // from_chars takes no plus sign, so one is dropped first: "+5" gives 5, while "+", "++5" and
  // "-5" all set `bad`.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The end test catches trailing text: for "12x" parsing stops at the "x" with a value of 12 and
  // no error code. Numbers above 64 bits show up in `ec`.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    bad = true;
    return std::nullopt;
  }
  return value;
}

// The "kind" field: nothing when absent; sets `bad` for a word that names no kind.
std::optional<db::ItemKind> kind_field(const httplib::Params& params, bool& bad) {
  auto text = field(params, "kind", bad);
  if (!text) return std::nullopt;
  auto kind = db::item_kind_from_name(*text);
  if (!kind) bad = true;
  return kind;
}

}  // namespace

std::optional<SearchQse> search_qse(const httplib::Params& params) {
  bool bad = false;
  SearchQse out;
  auto q = field(params, "q", bad);
  out.offset = number_field(params, "offset", bad);
  out.max = number_field(params, "max", bad);
  out.sort = field(params, "sort", bad);
  out.kind = kind_field(params, bad);
  // Only a missing q is refused; a present but empty one ("q=") passes.
  if (bad || !q) return std::nullopt;
  out.q = std::move(*q);
  return out;
}

std::optional<CountQse> count_qse(const httplib::Params& params) {
  bool bad = false;
  auto q = field(params, "q", bad);
  auto kind = kind_field(params, bad);
  if (bad || !q) return std::nullopt;
  return CountQse{std::move(*q), kind};
}

std::optional<AttachmentQse> attachment_qse(const httplib::Params& params) {
  bool bad = false;
  // No field is required here, so an absent media_type still gives a record and only a repeated
  // one is refused.
  AttachmentQse out{field(params, "media_type", bad)};
  if (bad) return std::nullopt;
  return out;
}

}  // namespace korvane::web
