#include "ui/workers.h"

// Stubs of the skeleton: the workers engineer builds the busy protocol.

bool is_busy() {
    return false;
}

bool is_switching() {
    return false;
}
