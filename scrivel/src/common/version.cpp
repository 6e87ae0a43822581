// Version string of the engine, shown in the start-up log.
#include "scrivel/version.h"

#include <fmt/format.h>

namespace scrivel {

std::string version_string() {
  return fmt::format("scrivel v{}.{}.{}, index_format v{}", kVersionMajor, kVersionMinor, kVersionPatch,
                     kIndexFormatVersion);
}

}  // namespace scrivel
