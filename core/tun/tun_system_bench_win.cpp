// The test bench's TunSystem (builds with test hooks only; see tun_win.h). Wine reports a Linux
// program's exit code unreliably, so each step checks its effect through the calls Wine does carry.
#ifdef KELPA_TEST_HOOKS

// Winsock first: the IP Helper headers build on its types.
#include <winsock2.h>

#include <ws2ipdef.h>
#include <ws2tcpip.h>

#include <iphlpapi.h>

#include <netioapi.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/fs.h"
#include "base/win.h"
#include "tun_system.h"
#include "tun_win.h"

namespace {

// Only names `ip` takes as one plain word ever reach its command line.
bool plain_name(const std::string& n) {
    return !n.empty() && n.size() <= 15 && std::all_of(n.begin(), n.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '_';
    });
}

void run_ip(const std::string& args) {
    std::wstring cmd = wide("ip " + args);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (::CreateProcessW(L"Z:\\usr\\sbin\\ip", cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                         nullptr, &si, &pi)) {
        UniqueHandle process(pi.hProcess);
        UniqueHandle thread(pi.hThread);
        ::WaitForSingleObject(process.get(), 10000);
    }
}

std::string address_text(std::uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xff) + "." +
           std::to_string((a >> 8) & 0xff) + "." + std::to_string(a & 0xff);
}

bool route_listed(std::uint64_t luid, const Ipv4Prefix& p) {
    MIB_IPFORWARD_TABLE2* table = nullptr;
    if (GetIpForwardTable2(AF_INET, &table) != NO_ERROR) {
        return false;
    }
    bool found = false;
    for (ULONG i = 0; i < table->NumEntries && !found; ++i) {
        const MIB_IPFORWARD_ROW2& row = table->Table[i];
        found = row.InterfaceLuid.Value == luid && row.DestinationPrefix.PrefixLength == p.length &&
                ntohl(row.DestinationPrefix.Prefix.Ipv4.sin_addr.s_addr) == p.address;
    }
    FreeMibTable(table);
    return found;
}

bool address_listed(std::uint64_t luid, std::uint32_t address) {
    auto list = list_net_interfaces();
    return list && std::any_of(list->begin(), list->end(), [&](const NetInterface& i) {
               return i.luid == luid && std::find(i.ipv4.begin(), i.ipv4.end(), address) != i.ipv4.end();
           });
}

// Repeats `step` until `done` holds: a new device may still be coming up.
template <typename Step, typename Done>
bool until(Step step, Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        step();
        if (done()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

class HeldNothing final : public TunFilters {};

class BenchTunSystem final : public TunSystem {
public:
    explicit BenchTunSystem(std::function<void(std::optional<std::uint32_t>)> bind)
        : bind_(std::move(bind)) {}

    Result<void> add_address(const TunTarget& t, const TunAddressing& a) override {
        if (!plain_name(t.name)) {
            return fail("bench: the adapter name is not a plain Linux device name");
        }
        const std::string prefix = address_text(a.adapter_address) + "/" + std::to_string(a.prefix_length);
        if (!until([&] { run_ip("addr add " + prefix + " dev " + t.name); },
                   [&] { return address_listed(t.luid, a.adapter_address); })) {
            return fail("bench: ip addr add " + prefix + " had no effect");
        }
        return {};
    }
    void remove_address(const TunTarget& t, const TunAddressing& a) override {
        run_ip("addr del " + address_text(a.adapter_address) + "/" + std::to_string(a.prefix_length) +
               " dev " + t.name);
    }
    Result<void> set_mtu(const TunTarget& t, std::uint32_t mtu) override {
        run_ip("link set dev " + t.name + " mtu " + std::to_string(mtu));
        return {};
    }
    Result<void> set_dns(const TunTarget&, const std::vector<std::uint32_t>&) override { return {}; }
    void clear_dns(const TunTarget&) override {}
    Result<std::vector<NetInterface>> interfaces() override { return list_net_interfaces(); }
    void bind_outbound(std::optional<std::uint32_t> index) override { bind_(index); }
    Result<void> add_route(const TunTarget& t, const TunRoute& r) override {
        const std::string prefix = ipv4_prefix_text(r.destination);
        if (!until(
                [&] {
                    run_ip("route add " + prefix + " dev " + t.name + " metric " + std::to_string(r.metric));
                },
                [&] { return route_listed(t.luid, r.destination); })) {
            return fail("bench: ip route add " + prefix + " had no effect");
        }
        return {};
    }
    void remove_route(const TunTarget& t, const TunRoute& r) override {
        run_ip("route del " + ipv4_prefix_text(r.destination) + " dev " + t.name);
    }
    Result<std::unique_ptr<TunFilters>> add_filters(const TunTarget&,
                                                    const std::vector<WfpFilter>&) override {
        return std::unique_ptr<TunFilters>(new HeldNothing());
    }

private:
    std::function<void(std::optional<std::uint32_t>)> bind_;
};

}  // namespace

std::unique_ptr<TunSystem> make_bench_tun_system(std::function<void(std::optional<std::uint32_t>)> bind) {
    return std::make_unique<BenchTunSystem>(std::move(bind));
}

#endif
