#pragma once
// What the core needs from the operating system beyond sockets: its own folder, and the virtual
// adapter of the tun inbound.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fs.h"

namespace kcore {

// The folder of the core library itself (not of the program that loaded it).
[[nodiscard]] Path core_module_dir();

// Asks the C runtime's allocator to give the system back the memory it holds free.
void return_free_memory();

// The packets of an adapter. Destroying it ends the session; `stop_reading` comes first.
class PacketSession {
public:
    // The packet is the session's own buffer, valid until `receive` returns.
    using Receive = std::function<void(std::span<const std::uint8_t> packet)>;
    virtual ~PacketSession() = default;
    // Starts a reader thread that hands every packet read to `receive`, on that thread, and then an
    // empty one whenever the adapter holds no more for now, so the receiver can pass a burst on at once.
    virtual void start_reading(Receive receive) = 0;
    // Ends the reader thread; `receive` is not called once this returns. Sending goes on.
    virtual void stop_reading() = 0;
    // One packet for the adapter, from any one thread at a time; dropped when its ring is full.
    virtual void send(std::span<const std::uint8_t> packet) = 0;
    // The packets sent so far may go now. A session that hands them to another thread may wait for
    // this before waking it, so a burst of packets costs one wake-up; one that sends at once has
    // nothing to do.
    virtual void flush() {}
};

// A virtual adapter that exists for as long as this object does.
class Adapter {
public:
    virtual ~Adapter() = default;
    // The adapter's packets; null where this tree's adapter carries none.
    [[nodiscard]] virtual Result<std::unique_ptr<PacketSession>> open_session() {
        return std::unique_ptr<PacketSession>();
    }
    // The adapter's locally unique id (NET_LUID), by which the system calls around it name it; 0
    // where the adapter is no system interface.
    [[nodiscard]] virtual std::uint64_t luid() const { return 0; }
};

// Creates the adapter `name` through wintun.dll, loaded by its full path in `dir`. An adapter of
// that name that is already there is an error whose text contains "already exists", so the client
// knows to remove leftovers and try again.
[[nodiscard]] Result<std::unique_ptr<Adapter>> create_adapter(const Path& dir, const std::string& name);

}  // namespace kcore
