#include "ui/ui_state.h"

#include <utility>

namespace {
std::mutex g_mutex;
std::optional<UiState> g_state;
}  // namespace

UiStateLock lock_ui_state() {
    return {std::unique_lock(g_mutex), g_state};
}

void set_ui_state(UiState state) {
    std::lock_guard lock(g_mutex);
    g_state = std::move(state);
}

std::optional<std::string> node_name_at(std::size_t index) {
    std::lock_guard lock(g_mutex);
    if (!g_state || index >= g_state->nodes.size()) {
        return std::nullopt;
    }
    return g_state->nodes[index];
}

std::optional<std::string> latency_text_at(std::size_t index) {
    std::lock_guard lock(g_mutex);
    if (!g_state || index >= g_state->latency.size()) {
        return std::nullopt;
    }
    return g_state->latency[index];
}

std::string selected_node_name() {
    std::lock_guard lock(g_mutex);
    if (!g_state || !g_state->store || g_state->nodes.empty()) {
        return {};
    }
    return g_state->settings.node;
}

void set_node_latency(std::string_view name, std::string_view text) {
    std::lock_guard lock(g_mutex);
    if (!g_state) {
        return;
    }
    auto& s = *g_state;
    for (std::size_t i = 0; i < s.nodes.size(); ++i) {
        if (s.nodes[i] == name) {
            if (s.latency.size() < s.nodes.size()) {
                s.latency.resize(s.nodes.size());
            }
            s.latency[i] = std::string(text);
            return;
        }
    }
}
