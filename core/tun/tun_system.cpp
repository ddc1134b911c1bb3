#include "tun_system.h"

#include <algorithm>

#include "base/text.h"

namespace {

// The adapter's network when the document names none; the stack takes the same default.
constexpr const char* kDefaultGateway = "172.19.0.1/30";

std::string address_text(std::uint32_t a) {
    return ipv4_text({static_cast<std::uint8_t>(a >> 24), static_cast<std::uint8_t>(a >> 16),
                      static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a)});
}

// A missing or null member is an empty list; anything but a list of texts is an error.
Result<std::vector<std::string>> text_list(const Json& settings, const char* key) {
    std::vector<std::string> out;
    const auto it = settings.find(key);
    if (it == settings.end() || it->is_null()) {
        return out;
    }
    if (!it->is_array()) {
        return fail(std::string(key) + " is not a list of texts");
    }
    for (const Json& item : *it) {
        if (!item.is_string()) {
            return fail(std::string(key) + " holds an item that is not a text");
        }
        out.push_back(item.get<std::string>());
    }
    return out;
}

}  // namespace

Result<TunSystemPlan> plan_tun_system(const Json& settings, std::uint32_t mtu) {
    if (!settings.is_null() && !settings.is_object()) {
        return fail("tun settings are not an object");
    }
    TunSystemPlan plan;
    plan.mtu = mtu;

    auto gateway = text_list(settings, "gateway");
    if (!gateway) {
        return fail(gateway.error());
    }
    if (!settings.contains("gateway")) {
        gateway->push_back(kDefaultGateway);
    }
    auto addressing = tun_addressing(*gateway);
    if (!addressing) {
        return fail(addressing.error());
    }
    plan.addressing = *addressing;

    auto dns = text_list(settings, "dns");
    if (!dns) {
        return fail(dns.error());
    }
    for (const std::string& server : *dns) {
        const auto a = parse_ipv4_strict(server);
        if (!a) {
            return fail("dns: \"" + server + "\" is not an IPv4 address");
        }
        const std::uint32_t v = (std::uint32_t{(*a)[0]} << 24) | (std::uint32_t{(*a)[1]} << 16) |
                                (std::uint32_t{(*a)[2]} << 8) | (*a)[3];
        if (std::find(plan.dns.begin(), plan.dns.end(), v) == plan.dns.end()) {
            plan.dns.push_back(v);
        }
    }

    if (const auto it = settings.find("autoOutboundsInterface"); it != settings.end() && !it->is_null()) {
        if (!it->is_string()) {
            return fail("autoOutboundsInterface is not a text");
        }
        const std::string& mode = it->get_ref<const std::string&>();
        if (mode == "auto") {
            plan.bind_outbound = true;
        } else if (!mode.empty()) {
            return fail("autoOutboundsInterface \"" + mode + "\" is not understood (only \"auto\" is)");
        }
    }

    auto table = text_list(settings, "autoSystemRoutingTable");
    if (!table) {
        return fail(table.error());
    }
    auto routes = tun_routes(*table);
    if (!routes) {
        return fail(routes.error());
    }
    plan.routes = std::move(*routes);

    auto block = text_list(settings, "autoSystemWfpBlockLeak");
    if (!block) {
        return fail(block.error());
    }
    WfpPlan wfp = wfp_plan(*block);
    if (!wfp.not_planned.empty()) {
        return fail("autoSystemWfpBlockLeak: \"" + wfp.not_planned.front() + "\" is not known");
    }
    plan.filters = std::move(wfp.filters);
    return plan;
}

Result<std::unique_ptr<TunSystemChanges>> TunSystemChanges::apply(
    std::unique_ptr<TunSystem> system,
    TunTarget target,
    const TunSystemPlan& plan,
    std::optional<std::chrono::milliseconds> follow) {
    std::unique_ptr<TunSystemChanges> changes(new TunSystemChanges(std::move(system)));
    TunSystem& sys = *changes->system_;
    auto& undo = changes->undo_;
    auto failed = [&changes](Error e, const std::string& step) -> Result<std::unique_ptr<TunSystemChanges>> {
        changes->undo();
        return fail(std::move(e).context(step));
    };

    const TunAddressing a = plan.addressing;
    const std::string address = ipv4_prefix_text({a.adapter_address, a.prefix_length});
    if (auto r = sys.add_address(target, a); !r) {
        return failed(std::move(r.error()), "adapter address " + address);
    }
    undo.push_back([&sys, target, a] { sys.remove_address(target, a); });

    // The MTU goes with the adapter; there is nothing of it to take back.
    if (auto r = sys.set_mtu(target, plan.mtu); !r) {
        return failed(std::move(r.error()), "adapter MTU " + std::to_string(plan.mtu));
    }

    if (!plan.dns.empty()) {
        if (auto r = sys.set_dns(target, plan.dns); !r) {
            return failed(std::move(r.error()), "adapter DNS server " + address_text(plan.dns.front()));
        }
        undo.push_back([&sys, target] { sys.clear_dns(target); });
    }

    // Bound before the routes exist, so no socket of the core ever sees them unbound.
    if (plan.bind_outbound) {
        auto list = sys.interfaces();
        if (!list) {
            return failed(std::move(list.error()), "outbound interface");
        }
        auto chosen = choose_outbound_interface(*list, target.luid);
        if (!chosen) {
            return failed(std::move(chosen.error()), "outbound interface");
        }
        sys.bind_outbound(chosen->index);
        changes->outbound_ = std::move(*chosen);
        undo.push_back([&sys] { sys.bind_outbound(std::nullopt); });
    }

    for (const TunRoute& route : plan.routes) {
        if (auto r = sys.add_route(target, route); !r) {
            return failed(std::move(r.error()), "route " + ipv4_prefix_text(route.destination));
        }
        undo.push_back([&sys, target, route] { sys.remove_route(target, route); });
    }

    if (!plan.filters.empty()) {
        auto filters = sys.add_filters(target, plan.filters);
        if (!filters) {
            return failed(std::move(filters.error()), "leak filters");
        }
        std::shared_ptr<TunFilters> held(std::move(*filters));
        undo.push_back([held]() mutable { held.reset(); });
    }
    if (plan.bind_outbound && follow) {
        TunSystemChanges* self = changes.get();
        const std::uint64_t luid = target.luid;
        const auto every = *follow;
        changes->follower_ = std::thread([self, luid, every] { self->follow_network(luid, every); });
    }
    return changes;
}

void TunSystemChanges::follow_network(std::uint64_t tun_luid, std::chrono::milliseconds every) {
    std::unique_lock lock(lock_);
    for (;;) {
        if (wake_.wait_for(lock, every, [this] { return stopping_; })) {
            return;
        }
        lock.unlock();
        // A listing that fails, or a machine with no network for the moment, keeps the old
        // binding: the core's sockets fail on it instead of looping into the tunnel.
        auto list = system_->interfaces();
        auto chosen =
            list ? choose_outbound_interface(*list, tun_luid) : Result<NetInterface>(fail(list.error()));
        lock.lock();
        if (stopping_) {
            return;
        }
        if (chosen && (!outbound_ || outbound_->index != chosen->index)) {
            system_->bind_outbound(chosen->index);
            outbound_ = std::move(*chosen);
        }
    }
}

void TunSystemChanges::stop_following() {
    {
        std::lock_guard lock(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (follower_.joinable()) {
        follower_.join();
    }
}

std::optional<NetInterface> TunSystemChanges::outbound() const {
    std::lock_guard lock(lock_);
    return outbound_;
}

void TunSystemChanges::undo() {
    stop_following();
    while (!undo_.empty()) {
        auto step = std::move(undo_.back());
        undo_.pop_back();
        step();
    }
    std::lock_guard lock(lock_);
    outbound_.reset();
}

TunSystemChanges::~TunSystemChanges() {
    undo();
}
