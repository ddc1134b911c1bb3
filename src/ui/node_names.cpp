#include "ui/node_names.h"

// Stubs of the skeleton: the main-window engineer fills both.

FlagSplit split_flag_prefix(std::string_view name) {
    return {std::nullopt, std::string(name)};
}

std::string node_display_name(std::string_view name) {
    return std::string(name);
}
