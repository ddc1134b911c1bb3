#include "base/error.h"

const std::string& Error::outermost() const {
    static const std::string empty;
    return chain_.empty() ? empty : chain_.front();
}

std::string Error::full() const {
    std::string out;
    for (const auto& level : chain_) {
        if (!out.empty()) {
            out += ": ";
        }
        out += level;
    }
    return out;
}
