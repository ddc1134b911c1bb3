#pragma once
// Program updates.
#include <string>
#include <vector>

// `--apply-update <pid> <new> <target>`: swaps in a downloaded client program. The process then ends
// with exit code 0 whatever happened; failures are logged.
void apply_update(const std::vector<std::string>& args);
