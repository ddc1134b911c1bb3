#include "net/geo.h"

// The updater itself comes with its own change; until then there is never a staged set to apply and
// nothing to check.
void geo_apply_staged() {}

void geo_thread() {}
