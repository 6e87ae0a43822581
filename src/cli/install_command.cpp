// The install command.
#include "cli/install_command.h"

#include "install/install.h"

namespace korvane::cli {

Result<void> run_install(const InstallCommand& command) { return install::install(command.prefix); }

}  // namespace korvane::cli
