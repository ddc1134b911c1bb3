#include "base/process.h"

std::string quote_windows_argument(std::string_view arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
        return std::string(arg);
    }
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes count only before a quote: there they are doubled, and the quote escaped.
        out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        out += c;
        backslashes = 0;
    }
    out.append(backslashes * 2, '\\');  // the closing quote must stay a quote
    out += '"';
    return out;
}

std::optional<std::string> windows_command_line(std::string_view program,
                                                const std::vector<std::string>& args) {
    if (program.find('"') != std::string_view::npos) {
        return std::nullopt;
    }
    std::string line;
    line += '"';
    line += program;
    line += '"';
    for (const auto& arg : args) {
        line += ' ';
        line += quote_windows_argument(arg);
    }
    return line;
}

std::optional<std::string> program_command_line(const ProgramRun& run) {
    auto line = windows_command_line(run.program, run.args);
    if (line && !run.verbatim_tail.empty()) {
        *line += ' ';
        *line += run.verbatim_tail;
    }
    return line;
}
