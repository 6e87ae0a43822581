// Version of the engine and of its on-disk index format.
#pragma once

#include <cstdint>
#include <string>

namespace scrivel {

inline constexpr std::uint32_t kVersionMajor = 0;
inline constexpr std::uint32_t kVersionMinor = 1;
inline constexpr std::uint32_t kVersionPatch = 0;
// Bumped whenever files written by an older engine can no longer be read.
inline constexpr std::uint32_t kIndexFormatVersion = 2;

// "scrivel v0.1.0, index_format v1".
std::string version_string();

}  // namespace scrivel
