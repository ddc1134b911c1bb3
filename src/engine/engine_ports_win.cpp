// The engine's default ports: the system's own (engine_win.cpp) joined with the core binding and the
// remote-desktop peers.

#include "engine/engine_ports_win.h"
#include "engine/core_binding.h"
#include "engine/remote_peers.h"

namespace {

class SystemEnginePorts final : public SystemPortsBase {
public:
    Result<> load_core_library(const Path& library) override { return ::load_core_library(library); }
    Result<> core_run(std::string_view document) override { return ::core_run(document); }
    void core_stop() override { (void)::core_stop(); }

    std::vector<Ipv4> remembered_peers() override { return ::remembered_peers(); }
    void clear_remembered_peers() override { ::clear_remote_peers(); }
    Result<std::vector<Ipv4>> collect_remote_peers() override { return ::collect_remote_peers(); }
    Result<> add_exclusion_routes(const std::vector<Ipv4>& peers) override {
        return ::add_exclusion_routes(peers);
    }
    void delete_exclusion_routes(const std::vector<Ipv4>& peers) override {
        ::delete_exclusion_routes(peers);
    }
};

}  // namespace

EnginePorts& system_engine_ports() {
    static SystemEnginePorts ports;
    return ports;
}

Result<> run_engine(const SubscriptionStore& store, const Settings& settings, std::uint64_t generation) {
    return run_engine_with(system_engine_ports(), store, settings, generation);
}

void stop_engine(PeerMemory peers) {
    stop_engine_with(system_engine_ports(), peers);
}

Result<> wait_tun_adapter(std::uint64_t generation) {
    return wait_tun_adapter_with(system_engine_ports(), generation);
}
