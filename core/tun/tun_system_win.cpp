// The Windows TunSystem: the IP Helper and filtering calls of tun_win.h.
#include "tun_system.h"

#include <utility>

#include "base/fs.h"
#include "tun_win.h"

namespace {

class HeldWfpSession final : public TunFilters {
public:
    explicit HeldWfpSession(WfpSession s) : session_(std::move(s)) {}

private:
    WfpSession session_;
};

std::wstring own_program_path() {
    std::wstring buf(32768, L'\0');
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    buf.resize(n < buf.size() ? n : 0);
    return buf;
}

class WindowsTunSystem final : public TunSystem {
public:
    explicit WindowsTunSystem(std::function<void(std::optional<std::uint32_t>)> bind)
        : bind_(std::move(bind)) {}

    Result<void> add_address(const TunTarget& t, const TunAddressing& a) override {
        return add_tun_address(t.luid, a);
    }
    void remove_address(const TunTarget& t, const TunAddressing& a) override {
        remove_tun_address(t.luid, a);
    }
    Result<void> set_mtu(const TunTarget& t, std::uint32_t mtu) override { return set_tun_mtu(t.luid, mtu); }
    Result<void> set_dns(const TunTarget& t, const std::vector<std::uint32_t>& servers) override {
        return set_tun_dns(t.luid, servers);
    }
    void clear_dns(const TunTarget& t) override { clear_tun_dns(t.luid); }
    Result<std::vector<NetInterface>> interfaces() override { return list_net_interfaces(); }
    void bind_outbound(std::optional<std::uint32_t> index) override { bind_(index); }
    Result<void> add_route(const TunTarget& t, const TunRoute& r) override {
        return add_tun_routes(t.luid, {r});
    }
    void remove_route(const TunTarget& t, const TunRoute& r) override { remove_tun_routes(t.luid, {r}); }
    Result<std::unique_ptr<TunFilters>> add_filters(const TunTarget& t,
                                                    const std::vector<WfpFilter>& filters) override {
        const std::wstring program = own_program_path();
        if (program.empty()) {
            return fail("cannot find the program's own file: " + system_error_text(::GetLastError()));
        }
        auto session = WfpSession::open(filters, t.luid, program);
        if (!session) {
            return fail(session.error());
        }
        return std::unique_ptr<TunFilters>(new HeldWfpSession(std::move(*session)));
    }

private:
    std::function<void(std::optional<std::uint32_t>)> bind_;
};

}  // namespace

std::unique_ptr<TunSystem> make_platform_tun_system(std::function<void(std::optional<std::uint32_t>)> bind) {
#ifdef KELPA_TEST_HOOKS
    if (env_var("KELPA_TUN_SYSTEM").value_or("") == "linux-ip") {
        return make_bench_tun_system(std::move(bind));
    }
#endif
    return std::make_unique<WindowsTunSystem>(std::move(bind));
}
