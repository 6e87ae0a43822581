// The id a serving korvane writes in its database's serving record and repeats in its status.
#pragma once

#include <string>

namespace korvane::state {

// 128 random bits as 32 hex digits, drawn once and fixed for the life of the process: another
// command that finds the record can tell this korvane from one that took its port over.
const std::string& serving_id();

}  // namespace korvane::state
