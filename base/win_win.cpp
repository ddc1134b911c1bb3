#include "base/win.h"
// shellapi.h needs windows.h first.
#include <shellapi.h>

std::vector<std::string> command_line_arguments() {
    std::vector<std::string> args;
    int argc = 0;
    UniqueLocal<LPWSTR> argv(::CommandLineToArgvW(::GetCommandLineW(), &argc));
    if (!argv.valid()) {
        return args;
    }
    for (int i = 0; i < argc; ++i) {
        args.push_back(narrow(argv.get()[i]));
    }
    return args;
}
