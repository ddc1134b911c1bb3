// Native stand-ins for the geo updater's file calls.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>

#include "net/geo_files.h"

namespace {

class FdSink final : public FileSink {
public:
    explicit FdSink(int fd) : fd_(fd) {}
    FdSink(const FdSink&) = delete;
    FdSink& operator=(const FdSink&) = delete;
    ~FdSink() override {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    Result<> write(std::string_view bytes) override {
        while (!bytes.empty()) {
            // The system may take only part of the data: if 4096 of 10000 bytes are written, the
            // loop goes round with the remaining 5904. After EINTR nothing was written, so the
            // same bytes go again.
            const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return fail(last_system_error());
            }
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return {};
    }

    Result<> close() override {
        // fd_ becomes -1 before the result is known, so the destructor does not close a number the
        // process may have reused, even when this close fails.
        if (::close(std::exchange(fd_, -1)) != 0) {
            return fail(last_system_error());
        }
        return {};
    }

private:
    int fd_;
};

}  // namespace

Result<> rename_path(const Path& from, const Path& to) {
    std::error_code ec;
    // POSIX rename replaces an existing file, hence this look first. symlink_status does not
    // follow links, so a dangling link counts as present too.
    if (std::filesystem::symlink_status(to, ec).type() != std::filesystem::file_type::not_found) {
        return fail(system_error_text(EEXIST));
    }
    if (::rename(from.c_str(), to.c_str()) != 0) {
        return fail(last_system_error());
    }
    return {};
}

Result<> delete_tree(const Path& dir) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (ec) {
        return fail(system_error_text(static_cast<std::uint32_t>(ec.value())));
    }
    return {};
}

Result<std::unique_ptr<FileSink>> create_file_sink(const Path& file) {
    // O_CLOEXEC keeps the descriptor out of programs started meanwhile.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return fail(last_system_error());
    }
    return std::make_unique<FdSink>(fd);
}
