// The native tree has no virtual adapter of this kind: the tun inbound is accepted and kept, and
// its adapter is an empty stand-in, so every other part of the core runs and is tested here.
//
// For the benchmark, KELPA_CORE_LINUX_TUN=1 gives the tun inbound a Linux TUN device of its name
// instead (created when missing, which needs CAP_NET_ADMIN), so the whole packet path runs natively
// as it does over Wintun. Its addresses and routes are the caller's to set.
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <malloc.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "platform.h"

namespace kcore {

void return_free_memory() {
#ifdef __GLIBC__
    // Unlike the trim at free, this also hands back free pages between the arenas' live blocks.
    ::malloc_trim(0);
#endif
}

Path core_module_dir() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<const void*>(&core_module_dir), &info) != 0 && info.dli_fname != nullptr) {
        return Path(info.dli_fname).parent_path();
    }
    return Path(".");
}

namespace {

class NoAdapter final : public Adapter {};

// One owner per descriptor.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd& operator=(Fd&&) = delete;
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    [[nodiscard]] int get() const { return fd_; }

private:
    int fd_;
};

std::string errno_text(const std::string& what, int error) {
    return what + ": " + std::strerror(error);
}

// A device's packets, as Wintun's session gives them: a reader thread hands every packet on, and
// sending only queues the packet, for a writer thread to write. A write to a TUN device runs the
// receiving program's whole network path before it returns, where Wintun's send is a copy into its
// ring; so the stack's thread keeps to its own work. A packet that finds the queue full is dropped,
// as on a full ring.
class TunSession final : public PacketSession {
public:
    TunSession(Fd device, Fd wake) : device_(std::move(device)), wake_(std::move(wake)) {
        writer_ = std::thread([this] {
            // Named, so the benchmark can tell the device's own cost from the core's.
            ::pthread_setname_np(::pthread_self(), "tun-write");
            write_loop();
        });
    }
    ~TunSession() override {
        stop_reading();
        {
            std::lock_guard lock(out_lock_);
            stopping_ = true;
        }
        out_ready_.notify_one();
        writer_.join();
    }

    void start_reading(Receive receive) override {
        if (reader_.joinable()) {
            return;
        }
        reader_ = std::thread([this, receive = std::move(receive)] {
            ::pthread_setname_np(::pthread_self(), "tun-read");
            read_loop(receive);
        });
    }

    void stop_reading() override {
        if (!reader_.joinable()) {
            return;
        }
        const std::uint64_t one = 1;
        while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
        }
        reader_.join();
    }

    void send(std::span<const std::uint8_t> packet) override {
        if (packet.empty() || packet.size() > 0xffff) {
            return;
        }
        {
            std::lock_guard lock(out_lock_);
            if (queued_.size() + 2 + packet.size() > kQueueBytes) {
                return;
            }
            queued_.push_back(static_cast<std::uint8_t>(packet.size() >> 8));
            queued_.push_back(static_cast<std::uint8_t>(packet.size()));
            queued_.insert(queued_.end(), packet.begin(), packet.end());
        }
    }

    // One wake-up of the writer for everything sent since the last one.
    void flush() override {
        bool wake = false;
        {
            std::lock_guard lock(out_lock_);
            wake = writer_idle_ && !queued_.empty();
            if (wake) {
                writer_idle_ = false;
            }
        }
        if (wake) {
            out_ready_.notify_one();
        }
    }

private:
    // What Wintun's ring holds by default.
    static constexpr std::size_t kQueueBytes = 4 << 20;

    // Each packet is framed by its length in two bytes; the writer takes the whole queue at once.
    void write_loop() {
        std::vector<std::uint8_t> batch;
        for (;;) {
            {
                std::unique_lock lock(out_lock_);
                batch.clear();
                if (queued_.empty()) {
                    writer_idle_ = true;
                    out_ready_.wait(lock, [this] { return !queued_.empty() || stopping_; });
                }
                if (queued_.empty()) {
                    return;  // stopping, with everything written
                }
                batch.swap(queued_);
            }
            for (std::size_t at = 0; at + 2 <= batch.size();) {
                const std::size_t n = (std::size_t{batch[at]} << 8) | batch[at + 1];
                while (::write(device_.get(), batch.data() + at + 2, n) < 0 && errno == EINTR) {
                }
                at += 2 + n;
            }
        }
    }

    void read_loop(const Receive& receive) {
        std::vector<std::uint8_t> buf(65536);
        pollfd fds[2] = {{device_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            if (fds[1].revents != 0 || (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
                return;
            }
            // Everything the device holds, before waiting again.
            for (;;) {
                const ssize_t n = ::read(device_.get(), buf.data(), buf.size());
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                if (n <= 0) {
                    break;
                }
                receive(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
            }
            receive({});
        }
    }

    Fd device_;
    Fd wake_;
    std::thread reader_;
    std::mutex out_lock_;
    std::condition_variable out_ready_;
    std::vector<std::uint8_t> queued_;
    bool writer_idle_ = false;
    bool stopping_ = false;
    std::thread writer_;  // joined in the destructor, before any of the above goes
};

class TunAdapter final : public Adapter {
public:
    explicit TunAdapter(std::string name) : name_(std::move(name)) {}

    Result<std::unique_ptr<PacketSession>> open_session() override {
        Fd device(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
        if (device.get() < 0) {
            return fail(errno_text("/dev/net/tun", errno));
        }
        ifreq req{};
        req.ifr_flags = IFF_TUN | IFF_NO_PI;
        std::memcpy(req.ifr_name, name_.data(), name_.size());
        if (::ioctl(device.get(), TUNSETIFF, &req) < 0) {
            const int error = errno;
            return fail(errno_text("TUN device " + name_, error));
        }
        Fd wake(::eventfd(0, EFD_CLOEXEC));
        if (wake.get() < 0) {
            return fail(errno_text("eventfd", errno));
        }
        try {
            return std::unique_ptr<PacketSession>(new TunSession(std::move(device), std::move(wake)));
        } catch (const std::exception& e) {
            return fail(std::string("TUN session: ") + e.what());
        }
    }

private:
    std::string name_;
};

}  // namespace

Result<std::unique_ptr<Adapter>> create_adapter(const Path&, const std::string& name) {
    const char* linux_tun = std::getenv("KELPA_CORE_LINUX_TUN");
    if (linux_tun == nullptr || std::strcmp(linux_tun, "1") != 0) {
        return std::unique_ptr<Adapter>(new NoAdapter());
    }
    if (name.empty() || name.size() >= IFNAMSIZ || name.find_first_of("/ \t\n:") != std::string::npos) {
        return fail("\"" + name +
                    "\" cannot name a Linux network device (1 to 15 bytes, no '/', ':' or space)");
    }
    return std::unique_ptr<Adapter>(new TunAdapter(name));
}

}  // namespace kcore
