// The serving id.
#include "state/serving_id.h"

#include <random>

#include <fmt/format.h>

namespace korvane::state {

// Joins four random 32-bit draws, each zero-padded to eight hex digits, in a static that is
// initialised once even under concurrent first calls.
const std::string& serving_id() {
  static const std::string id = [] {
    std::random_device device;
    std::string text;
    for (int i = 0; i < 4; ++i) text += fmt::format("{:08x}", device());
    return text;
  }();
  return id;
}

}  // namespace korvane::state
