#pragma once
// The command-line mode: `--cli <command> [argument]`.
#include <string>
#include <vector>

#include "base/error.h"

// Runs one command with the arguments after "--cli"; returns when the command is done.
[[nodiscard]] Result<> run_cli(const std::vector<std::string>& args);
