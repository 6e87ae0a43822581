// Index metadata ("meta.json") and the list of managed files (".managed.json").
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "index/segment.h"
#include "scrivel/document.h"
#include "scrivel/index.h"

namespace scrivel {

inline constexpr const char* kMetaFile = "meta.json";
inline constexpr const char* kManagedFile = ".managed.json";
inline constexpr const char* kWriterLockFile = ".scrivel-writer.lock";
inline constexpr const char* kMetaLockFile = ".scrivel-meta.lock";

struct IndexMeta {
  Schema schema;
  IndexSettings settings;
  std::vector<SegmentMeta> segments;
  Opstamp opstamp = 0;
};

std::string meta_to_json(const IndexMeta& meta);
Result<IndexMeta> meta_from_json(std::string_view text);

// Reads meta.json; the caller holds the meta lock.
Result<IndexMeta> read_meta(const std::filesystem::path& dir);
// Replaces meta.json atomically and durably; the caller holds the meta lock exclusively.
Status write_meta(const std::filesystem::path& dir, const IndexMeta& meta);
Status write_managed(const std::filesystem::path& dir, const std::vector<std::string>& files);

// The file names of the given segments plus the engine's own files.
std::vector<std::string> managed_files(const std::vector<SegmentMeta>& segments);

}  // namespace scrivel
