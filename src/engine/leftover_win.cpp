#include "engine/leftover.h"

Result<> remove_leftover_adapters() { return fail(not_built_yet("leftover adapter removal")); }
