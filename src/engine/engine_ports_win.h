#pragma once
// The engine's ports that the system itself serves (engine_win.cpp). The ports of the other modules
// (core binding, remote-desktop peers) are joined to them in engine_ports_win.cpp.
#include "engine/engine.h"

class SystemPortsBase : public EnginePorts {
public:
    void remove_leftover_adapters() override;
    [[nodiscard]] Result<Path> program_dir() override;
    [[nodiscard]] bool file_present(const Path& file) override;
    void apply_staged_geo() override;
    void start_geo_thread() override;
    [[nodiscard]] Result<std::uint16_t> pick_probe_port() override;
    [[nodiscard]] Result<> random_bytes(std::span<std::uint8_t> out) override;
    [[nodiscard]] bool tun_adapter_present() override;
    [[nodiscard]] std::uint64_t now_ms() override;
    void sleep_ms(std::uint32_t ms) override;
};
