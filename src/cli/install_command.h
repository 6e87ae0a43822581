// The install command: korvane as a desktop application for the current user.
#pragma once

#include "cli/command.h"
#include "common/error.h"

namespace korvane::cli {

Result<void> run_install(const InstallCommand& command);

}  // namespace korvane::cli
