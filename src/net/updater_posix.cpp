// Native stand-ins for the updater's Win32 calls. Linux has no sharing modes, so a held file is only
// an open descriptor here; what sharing keeps out is tested under Wine.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/spawn.h"
#include "net/updater_host.h"

extern char** environ;

namespace {

Error errno_error(int code) {
    return Error(system_error_text(static_cast<std::uint32_t>(code)));
}

}  // namespace

UpdateFile::UpdateFile(UpdateFile&& other) noexcept : native_(std::exchange(other.native_, kNone)) {}

UpdateFile& UpdateFile::operator=(UpdateFile&& other) noexcept {
    if (this != &other) {
        close();
        native_ = std::exchange(other.native_, kNone);
    }
    return *this;
}

Result<UpdateFile> UpdateFile::create_for_writing(const Path& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        return fail(errno_error(errno));
    }
    return UpdateFile(fd);
}

Result<UpdateFile> UpdateFile::open_held(const Path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return fail(errno_error(errno));
    }
    return UpdateFile(fd);
}

Result<> UpdateFile::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(static_cast<int>(native_), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(errno_error(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<std::size_t> UpdateFile::read(std::span<char> buffer) {
    while (true) {
        const ssize_t n = ::read(static_cast<int>(native_), buffer.data(), buffer.size());
        if (n >= 0) {
            return static_cast<std::size_t>(n);
        }
        if (errno != EINTR) {
            return fail(errno_error(errno));
        }
    }
}

void UpdateFile::close() {
    if (native_ != kNone) {
        ::close(static_cast<int>(native_));
        native_ = kNone;
    }
}

Result<> start_detached_process(const ProcessStart& start) {
    std::vector<std::string> args = {start.program.string()};
    args.insert(args.end(), start.args.begin(), start.args.end());
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    if (start.working_dir) {
        ::posix_spawn_file_actions_addchdir_np(&actions, start.working_dir->c_str());
    }
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, start.program.c_str(), &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        return fail(errno_error(rc));
    }
    // Never waited for by the caller; a thread of its own reaps it so no zombie stays behind.
    (void)spawn_detached("child reaper", [pid] {
        int status = 0;
        ::waitpid(pid, &status, 0);
    });
    return {};
}

std::uint32_t current_process_id() {
    return static_cast<std::uint32_t>(::getpid());
}

void wait_for_process_end(std::uint32_t pid) {
    if (pid == 0 || pid > 0x7fffffffu) {
        return;
    }
    while (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

Result<Path> user_temp_folder() {
    const char* dir = std::getenv("TMPDIR");
    return Path(dir != nullptr && *dir != '\0' ? dir : "/tmp");
}

Result<> move_file_no_replace(const Path& from, const Path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        return fail(errno_error(errno));
    }
    return {};
}

Result<> copy_file_no_replace(const Path& from, const Path& to) {
    std::error_code ec;
    if (!std::filesystem::copy_file(from, to, std::filesystem::copy_options::none, ec)) {
        return fail(errno_error(ec ? ec.value() : EEXIST));
    }
    return {};
}
