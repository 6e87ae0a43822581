// Start-up: from the process arguments to one performed command.
#pragma once

#include <string>
#include <vector>

namespace korvane::cli {

inline constexpr const char* kVersionText = "korvane v0.17.0";

// Runs the whole program; returns the process exit status (0, 1 or 2).
int run_program(const std::vector<std::string>& args);

}  // namespace korvane::cli
