#include "net/updater.h"

#include "base/log.h"

void apply_update(const std::vector<std::string>&) {
    log_line(kError, "apply update: " + not_built_yet("update applier").full());
}
