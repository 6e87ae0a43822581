// Application state.
#include "state/state.h"

namespace korvane::state {

// Bundles the given database handle with a new queue and server record.
State State::from_db(db::SharedDatabase database) {
  return State{std::move(database), ImportQueue(), std::make_shared<SharedServerInfo>()};
}

}  // namespace korvane::state
