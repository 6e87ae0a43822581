// Manifest encoding.
#include "tree/manifest.h"

#include <xxhash.h>

#include "util/coding.h"

namespace varnel {
namespace {
// Stores the table lists of all levels as one checksummed image and reads them back. The writer
// builds the image in memory, syncs it under a temporary name and renames it into place. The
// reader checks size, magic, checksum and version, in that order, before it parses any field. Both
// sides spell out the same field order and widths by hand, so a change to one needs the same
// change in the other.
constexpr char kMagic[4] = {'V', 'N', 'L', 'M'};
constexpr std::uint8_t kVersion = 1;

// Recasts I/O errors as storage errors with the same OS code and payload; other kinds pass through
// unchanged.
Error to_tree(const Error& e) {
  if (e.kind() == ErrorKind::Io) return Error::storage_io(e.os_error(), e.payload());
  return e;
}
}  // namespace

Status write_manifest(FileSystem& fs, const std::string& dir, const ManifestData& m, bool* installed) {
  // Cleared first, so that every early return reports the old manifest as still in place.
  if (installed) *installed = false;
  std::string out(kMagic, 4);
  put_u8(out, kVersion);
  put_u64(out, m.next_table_id);
  put_u64(out, m.persisted_seqno);
  put_u32(out, static_cast<std::uint32_t>(m.levels.size()));
  for (const auto& level : m.levels) {
    put_u32(out, static_cast<std::uint32_t>(level.size()));
    for (const auto& t : level) {
      put_u64(out, t.id);
      put_u64(out, t.file_size);
      put_u64(out, t.entry_count);
      put_u64(out, t.min_seq);
      put_u64(out, t.max_seq);
      put_length_prefixed(out, t.smallest);
      put_length_prefixed(out, t.largest);
    }
  }
  put_u64(out, XXH3_64bits(out.data(), out.size()));
  // The tables the manifest names live in this directory: their entries are made durable
  // first, so a crash can never leave a manifest naming a table that is gone.
  if (auto s = fs.sync_dir(dir); !s.ok()) return to_tree(s.error());
  std::string tmp = dir + "/manifest.tmp";
  auto file = fs.open(tmp, OpenMode::Create);
  if (!file.ok()) return to_tree(file.error());
  if (auto s = (*file)->write_at(0, out); !s.ok()) return to_tree(s.error());
  // The contents must be durable before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (auto s = (*file)->sync_all(); !s.ok()) return to_tree(s.error());
  // Closes the file before it is renamed.
  file->reset();
  if (auto s = fs.rename(tmp, dir + "/manifest"); !s.ok()) return to_tree(s.error());
  if (installed) *installed = true;
  if (auto s = fs.sync_dir(dir); !s.ok()) return to_tree(s.error());
  return {};
}

Result<ManifestData> read_manifest(FileSystem& fs, const std::string& dir, bool* found) {
  ManifestData m;
  std::string path = dir + "/manifest";
  *found = fs.exists(path);
  if (!*found) return m;
  auto file = fs.open(path, OpenMode::Read);
  if (!file.ok()) return to_tree(file.error());
  auto size = (*file)->size();
  if (!size.ok()) return to_tree(size.error());
  std::string data(*size, '\0');
  auto n = (*file)->read_at(0, data.data(), data.size());
  if (!n.ok()) return to_tree(n.error());
  // The minimum of 33 bytes is a manifest with no levels; it also keeps the subtraction of the
  // checksum size from wrapping.
  if (data.size() < 4 + 1 + 8 + 8 + 4 + 8 || std::string_view(data.data(), 4) != std::string_view(kMagic, 4))
    return Error::storage(TreeErrorKind::InvalidHeader, "manifest");
  std::size_t body = data.size() - 8;
  std::uint64_t got = XXH3_64bits(data.data(), body);
  std::uint64_t expected = get_u64(data.data() + body);
  if (got != expected) return Error::checksum_mismatch(got, expected);
  if (static_cast<std::uint8_t>(data[4]) != kVersion)
    return Error::storage(TreeErrorKind::InvalidVersion, "manifest");
  std::string_view in(data.data() + 5, body - 5);
  // Compares with what is left of the input, so it has to be asked again after each remove_prefix.
  auto need = [&](std::size_t n) { return in.size() >= n; };
  auto bad = [] { return Error::storage(TreeErrorKind::InvalidHeader, "manifest"); };
  if (!need(20)) return bad();
  m.next_table_id = get_u64(in.data());
  m.persisted_seqno = get_u64(in.data() + 8);
  std::uint32_t levels = get_u32(in.data() + 16);
  in.remove_prefix(20);
  // Bounds the resize below, so a wild count cannot trigger a huge allocation.
  if (levels > 64) return bad();
  m.levels.resize(levels);
  for (auto& level : m.levels) {
    if (!need(4)) return bad();
    std::uint32_t count = get_u32(in.data());
    in.remove_prefix(4);
    // Nothing is reserved from count; one that is too large fails as soon as the input runs out.
    for (std::uint32_t i = 0; i < count; ++i) {
      if (!need(40)) return bad();
      TableMeta t;
      t.id = get_u64(in.data());
      t.file_size = get_u64(in.data() + 8);
      t.entry_count = get_u64(in.data() + 16);
      t.min_seq = get_u64(in.data() + 24);
      t.max_seq = get_u64(in.data() + 32);
      in.remove_prefix(40);
      std::string_view a, b;
      if (!get_length_prefixed(&in, &a) || !get_length_prefixed(&in, &b)) return bad();
      // a and b are views into the local buffer, so the keys are copied into the result.
      t.smallest.assign(a);
      t.largest.assign(b);
      level.push_back(std::move(t));
    }
  }
  return m;
}

}  // namespace varnel
