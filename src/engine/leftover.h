#pragma once
// Removal of virtual adapters that earlier runs of the core left behind.
#include "base/error.h"

[[nodiscard]] Result<> remove_leftover_adapters();
