// The commit object of versions 2 and 3.
#include "input/atproto/commit.h"

#include <fmt/format.h>

namespace korvane::input::atproto {

// Turns a decoded commit map into a Commit, checking did, version and data in that order and
// returning at the first fault. A rev that is absent or not text leaves the field empty rather
// than failing.
Result<Commit> read_commit(const CborValue& value) {
  if (!value.is_map()) return Error("commit is not a map");
  Commit commit;
  // text_of gives an empty view for a missing or non-text did, so the prefix test refuses those
  // too.
  commit.did = std::string(value.text_of("did"));
  if (commit.did.rfind("did:", 0) != 0) return Error("commit has no did");
  const CborValue* version = value.find("version");
  if (version == nullptr || !version->is_int()) return Error("commit has no version");
  if (version->integer != 2 && version->integer != 3) {
    return Error(fmt::format("unsupported commit version {}", version->integer));
  }
  commit.version = version->integer;
  const CborValue* data = value.find("data");
  if (data == nullptr || !data->is_link()) return Error("commit has no data link");
  commit.data = data->link;
  if (const CborValue* rev = value.find("rev"); rev != nullptr && rev->is_text()) commit.rev = rev->text;
  return commit;
}

}  // namespace korvane::input::atproto
