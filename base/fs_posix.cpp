// Native stand-ins for the Windows file calls, so the portable modules and their tests run on Linux.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include "base/fs.h"

namespace {

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd& operator=(Fd&& o) noexcept {
        std::swap(fd_, o.fd_);
        return *this;
    }
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

Error errno_error() {
    return Error(system_error_text(static_cast<std::uint32_t>(errno)));
}

Result<> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(errno_error());
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

}  // namespace

Path path_from_utf8(std::string_view s) {
    return Path(std::string(s));
}
std::string path_to_utf8(const Path& p) {
    return p.string();
}

std::string system_error_text(std::uint32_t code) {
    return std::string(std::strerror(static_cast<int>(code))) + " (os error " + std::to_string(code) + ")";
}

Error last_system_error() {
    return errno_error();
}

Result<> create_dir_all(const Path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        return fail(system_error_text(static_cast<std::uint32_t>(ec.value())));
    }
    return {};
}

std::optional<std::uint64_t> query_file_size(const Path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(st.st_size);
}

std::optional<std::uint32_t> file_attributes(const Path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
        return std::nullopt;
    }
    std::uint32_t attrs = (st.st_mode & S_IWUSR) ? 0 : kAttrReadOnly;
    if (S_ISDIR(st.st_mode)) {
        attrs |= 0x10;
    }
    return attrs;
}

Result<> set_file_attributes(const Path& file, std::uint32_t attributes) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
        return fail(errno_error());
    }
    mode_t mode = st.st_mode & 07777;
    mode = (attributes & kAttrReadOnly) ? (mode & ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH))
                                        : (mode | S_IWUSR);
    if (::chmod(file.c_str(), mode) != 0) {
        return fail(errno_error());
    }
    return {};
}

Result<std::string> read_whole_file(const Path& file) {
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        return fail(errno_error());
    }
    std::string out;
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(errno_error());
        }
        if (n == 0) {
            return out;
        }
        out.append(buf, static_cast<size_t>(n));
    }
}

Result<> append_to_file(const Path& file, std::string_view bytes) {
    Fd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (fd.get() < 0) {
        return fail(errno_error());
    }
    return write_all(fd.get(), bytes);
}

// The temporary file's name beside `file`. Formatted into a fixed buffer: GCC 12 at -O3 takes a
// chain of std::string concatenations here for overlapping copies (-Wrestrict), a false positive.
static Path temporary_beside(const Path& file, unsigned sequence) {
    char suffix[48];
    std::snprintf(suffix, sizeof suffix, ".%ld-%u.tmp", static_cast<long>(::getpid()), sequence);
    Path temp = file;
    temp += suffix;
    return temp;
}

Result<> replace_file_atomically(const Path& file, std::string_view bytes) {
    static std::atomic<unsigned> sequence{0};
    Path temp = temporary_beside(file, sequence++);
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    // A temporary file left by a process that died mid-save may carry the same name: take the next.
    for (int attempt = 0; attempt < 16 && fd.get() < 0 && errno == EEXIST; ++attempt) {
        temp = temporary_beside(file, sequence++);
        fd = Fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    }
    if (fd.get() < 0) {
        return fail(errno_error());
    }
    auto written = write_all(fd.get(), bytes);
    if (written && ::fsync(fd.get()) != 0) {
        written = fail(errno_error());
    }
    ::close(fd.release());
    if (written && ::rename(temp.c_str(), file.c_str()) != 0) {
        written = fail(errno_error());
    }
    if (!written) {
        ::unlink(temp.c_str());
    }
    return written;
}

Result<> copy_file_to(const Path& from, const Path& to) {
    std::error_code ec;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) {
        return fail(system_error_text(static_cast<std::uint32_t>(ec.value())));
    }
    return {};
}

Result<> delete_file(const Path& file) {
    if (::unlink(file.c_str()) != 0) {
        return fail(errno_error());
    }
    return {};
}

Result<std::vector<std::string>> list_folder(const Path& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
        return fail(errno_error());
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") {
            names.push_back(std::move(name));
        }
    }
    ::closedir(d);
    return names;
}

std::optional<std::string> env_var(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) {
        return std::nullopt;
    }
    return std::string(v);
}

Result<Path> running_program_path() {
    std::error_code ec;
    Path p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return fail(system_error_text(static_cast<std::uint32_t>(ec.value())));
    }
    return p;
}

LocalTime local_time_now() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

std::int64_t unix_seconds_now() {
    using namespace std::chrono;
    return floor<seconds>(system_clock::now().time_since_epoch()).count();
}
