#include "base/win.h"
// shellapi.h needs windows.h first.
#include <shellapi.h>

std::vector<std::string> command_line_arguments() {
    std::vector<std::string> args;
    int argc = 0;
    LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    if (argv == nullptr) {
        return args;
    }
    for (int i = 0; i < argc; ++i) {
        args.push_back(narrow(argv[i]));
    }
    ::LocalFree(argv);
    return args;
}
