#include "ui/cli.h"

Result<> run_cli(const std::vector<std::string>&) { return fail(not_built_yet("command-line mode")); }
