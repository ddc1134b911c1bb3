#include "base/process.h"

#include "base/fs.h"
#include "base/win.h"

namespace {

// The process's handle, or an error; the thread's handle is closed at once.
Result<UniqueHandle> create_process(const ProgramRun& run) {
    const auto line = program_command_line(run);
    if (!line) {
        return fail("invalid program path");
    }
    const std::wstring program = wide(run.program);
    std::wstring command = wide(*line);
    const std::wstring dir = run.working_dir ? wide(*run.working_dir) : std::wstring();
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // The program is named on its own, so a path with blanks can never start another program, and
    // no handle of this process is inherited.
    if (!::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, run.creation_flags,
                          nullptr, run.working_dir ? dir.c_str() : nullptr, &startup, &info)) {
        return fail(last_system_error());
    }
    UniqueHandle thread(info.hThread);
    return UniqueHandle(info.hProcess);
}

}  // namespace

Result<> start_program(const ProgramRun& run) {
    auto process = create_process(run);
    if (!process) {
        return fail(std::move(process.error()));
    }
    return {};
}

Result<std::uint32_t> run_program_and_wait(const ProgramRun& run) {
    auto process = create_process(run);
    if (!process) {
        return fail(std::move(process.error()));
    }
    ::WaitForSingleObject(process->get(), INFINITE);
    DWORD code = 0;
    if (!::GetExitCodeProcess(process->get(), &code)) {
        return fail(last_system_error());
    }
    return static_cast<std::uint32_t>(code);
}
