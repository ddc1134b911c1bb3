#pragma once
// Helpers of the network module tests: a private data and log folder whose log can be read back.
#include <string>

#include "base/folders.h"
#include "base/fs.h"
#include "support.h"

class ScopedLog {
public:
    ScopedLog() { (void)create_dir_all(log_dir()); }
    // Every line logged since the object was made.
    [[nodiscard]] std::string text() const {
        std::string all;
        auto names = list_folder(log_dir());
        if (names) {
            for (const auto& name : *names) {
                all += read_text(log_dir() / name);
            }
        }
        return all;
    }

private:
    ScopedProgramData data_;
};
