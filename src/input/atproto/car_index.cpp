// CAR v1 reading: header, then one pass over the sections building the CID index.
#include "input/atproto/car_index.h"

#include <fmt/format.h>

#include <cstring>

#include "input/atproto/dag_cbor.h"
#include "input/atproto/varint.h"

namespace korvane::input::atproto {
namespace {

// A header is a map of two short members; anything far larger is no CAR header.
constexpr std::uint64_t kMaxHeaderBytes = 64 * 1024;

}  // namespace

// Judges only the first bytes of a file, so the declared header may reach beyond `head`; just its
// first byte has to be there.
bool looks_like_car(std::span<const std::uint8_t> head) {
  std::size_t pos = 0;
  auto length = read_varint(head, pos);
  if (!length.ok() || *length == 0 || *length > kMaxHeaderBytes || pos >= head.size()) return false;
  // A map (major type 5) of one to three members; "roots" or "version" soon after.
  const std::uint8_t initial = head[pos];
  // The top three bits are the CBOR type and the lower five the member count: 0xa2 is type 5 with
  // 2 members.
  if ((initial >> 5) != 5 || (initial & 0x1f) == 0 || (initial & 0x1f) > 3) return false;
  const std::string_view rest(reinterpret_cast<const char*>(head.data() + pos),
                              std::min<std::size_t>(head.size() - pos, 16));
  return rest.find("roots") != std::string_view::npos || rest.find("version") != std::string_view::npos;
}

// The digest is already a hash, so its leading bytes spread well enough; memcpy reads them without
// any alignment demands.
std::size_t CarIndex::CidHash::operator()(const Cid& cid) const {
  std::size_t h = 0;
  std::memcpy(&h, cid.digest.data(), sizeof h);
  return h ^ cid.codec;
}

// The count always rises, but only the first kMaxDamageNotes texts are kept, so a badly damaged
// file cannot fill memory with messages.
void CarIndex::note(std::string what) {
  ++damage_count_;
  if (damage_.size() < kMaxDamageNotes) damage_.push_back(std::move(what));
}

// Returns a view into the buffer given to read(), which must therefore outlive the index and the
// spans taken from it.
std::optional<std::span<const std::uint8_t>> CarIndex::block(const Cid& cid) const {
  auto it = blocks_.find(cid);
  if (it == blocks_.end()) return std::nullopt;
  return bytes_.subspan(it->second.offset, it->second.size);
}

// A bad header fails the whole read, while a bad section is noted and the index is still returned
// with the blocks that passed.
Result<CarIndex> CarIndex::read(std::span<const std::uint8_t> bytes) {
  CarIndex index;
  index.bytes_ = bytes;
  std::size_t pos = 0;
  auto header_length = read_varint(bytes, pos);
  if (!header_length.ok()) return std::move(header_length).error().context("not a CAR file: its header length");
  // Comparing with the bytes left, instead of adding to `pos`, cannot overflow on a huge declared
  // length.
  if (*header_length > kMaxHeaderBytes || *header_length > bytes.size() - pos) {
    return Error(fmt::format("not a CAR file: a header of {} bytes declared in a file of {}", *header_length,
                             bytes.size()));
  }
  auto header = decode_dag_cbor(bytes.subspan(pos, *header_length));
  if (!header.ok()) return std::move(header).error().context("not a CAR file: its header");
  const CborValue* version = header->find("version");
  if (version == nullptr || !version->is_int()) return Error("not a CAR file: its header has no version");
  if (version->integer != 1) return Error(fmt::format("unsupported CAR version {}", version->integer));
  const CborValue* roots = header->find("roots");
  if (roots == nullptr || !roots->is_array() || roots->items.empty()) return Error("CAR header has no roots");
  for (const auto& root : roots->items) {
    if (!root.is_link()) return Error("CAR header root is not a link");
    index.roots_.push_back(root.link);
  }
  pos += *header_length;

  while (pos < bytes.size()) {
    const std::size_t start = pos;
    auto length = read_varint(bytes, pos);
    // Without a length the next section cannot be found, so the pass stops. A bad CID or digest
    // leaves the end known and costs only that one block.
    if (!length.ok()) {
      index.note(fmt::format("section at byte {}: {}", start, length.error().message()));
      break;
    }
    if (*length > bytes.size() - pos) {
      index.note(fmt::format("section at byte {} declares {} bytes, but only {} remain", start, *length,
                             bytes.size() - pos));
      break;
    }
    const std::size_t end = pos + *length;
    // Starts at byte 0 so that `pos` stays a file offset, and stops at the section's end so that a
    // CID cannot run into the next one.
    const auto section = bytes.subspan(0, end);
    auto cid = read_cid(section, pos);
    if (!cid.ok()) {
      index.note(fmt::format("section at byte {}: {}", start, cid.error().message()));
      pos = end;
      continue;
    }
    // The block is what follows the CID: a section at 100 with a one-byte length of 40 ends at
    // 141, and a 36-byte CID leaves the 4 bytes from 137.
    const auto data = bytes.subspan(pos, end - pos);
    pos = end;
    if (!cid->matches(data)) {
      index.note(fmt::format("block {} at byte {} does not match its digest", cid->text(), start));
      continue;
    }
    // emplace keeps the first copy of a repeated CID. Offsets are stored, and block() turns them
    // back into spans.
    if (!index.blocks_.emplace(*cid, Span{static_cast<std::size_t>(data.data() - bytes.data()), data.size()}).second) {
      ++index.duplicates_;
    }
  }
  return index;
}

}  // namespace korvane::input::atproto
