// Application state.
#include "state/state.h"

#include <random>

#include <fmt/format.h>

namespace korvane::state {
namespace {

// 128 random bits as hex.
std::string random_id() {
  std::random_device device;
  std::string id;
  for (int i = 0; i < 4; ++i) id += fmt::format("{:08x}", device());
  return id;
}

}  // namespace

State State::from_db(db::SharedDatabase database) {
  auto server = std::make_shared<SharedServerInfo>();
  server->info.serving_id = random_id();
  return State{std::move(database), ImportQueue(), std::move(server)};
}

}  // namespace korvane::state
