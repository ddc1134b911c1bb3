#pragma once
// The main window's model: the preferences, the node names, their latency texts and the stored
// subscription, under one lock. Lock order: the UiState lock first, the engine lock second; never
// held across a box or a window creation.
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/state.h"

struct UiState {
    Settings settings;
    std::vector<std::string> nodes;    // in subscription order, unique
    std::vector<std::string> latency;  // may be shorter than nodes: missing entries are empty
    std::optional<SubscriptionStore> store;

    bool operator==(const UiState&) const = default;
};

// The slot holds nothing until start-up has built the model.
struct UiStateLock {
    std::unique_lock<std::mutex> lock;
    std::optional<UiState>& state;
};
[[nodiscard]] UiStateLock lock_ui_state();
void set_ui_state(UiState state);

[[nodiscard]] std::optional<std::string> node_name_at(std::size_t index);
[[nodiscard]] std::optional<std::string> latency_text_at(std::size_t index);
// settings.node while a subscription is stored and there are nodes; else empty.
[[nodiscard]] std::string selected_node_name();
// The first node of that name gets the text (latency extended with empty texts first).
void set_node_latency(std::string_view name, std::string_view text);
