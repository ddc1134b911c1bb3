#include "base/core_outbound.h"

#include "base/text.h"

namespace kcore {
namespace {

Result<TlsOptions> parse_tls(const Obj& tls) {
    TlsOptions o;
    auto sni = tls.text("serverName", "");
    if (!sni) {
        return fail(sni.error());
    }
    o.server_name = *sni;
    auto alpn = tls.texts("alpn");
    if (!alpn) {
        return fail(alpn.error());
    }
    for (const auto& a : *alpn) {
        if (a.empty() || a.size() > 255) {
            return fail(tls.err("alpn entries must be 1 to 255 bytes"));
        }
    }
    o.alpn = std::move(*alpn);
    auto version = [&](const char* key, int& out) -> Result<> {
        auto v = tls.text(key, "");
        if (!v) {
            return fail(v.error());
        }
        if (v->empty()) {
            out = 0;
        } else if (*v == "1.2") {
            out = 12;
        } else if (*v == "1.3") {
            out = 13;
        } else if (*v == "1.0" || *v == "1.1") {
            // Versions below 1.2 are never offered.
            out = 12;
        } else {
            return fail(tls.err("unsupported " + std::string(key) + " \"" + *v + "\""));
        }
        return {};
    };
    if (auto r = version("minVersion", o.min_version); !r) {
        return fail(r.error());
    }
    if (auto r = version("maxVersion", o.max_version); !r) {
        return fail(r.error());
    }
    if (auto r =
            tls.refuse({"certificates", "pinnedPeerCertificateChainSha256",
                        "pinnedPeerCertificatePublicKeySha256", "echConfigList", "verifyPeerCertInNames"});
        !r) {
        return fail(r.error());
    }
    return o;
}

// Transport TCP only, security none or TLS; the socket option's domain strategy decides whether the
// node's name goes through the document's DNS.
Result<> parse_stream(const Obj& out, VlessOutbound& v) {
    auto stream = out.object("streamSettings");
    if (!stream) {
        return fail(stream.error());
    }
    auto network = stream->text("network", "tcp");
    if (!network) {
        return fail(network.error());
    }
    if (*network != "tcp" && *network != "raw" && !network->empty()) {
        return fail(stream->err("unsupported transport \"" + *network + "\""));
    }
    for (const char* key : {"tcpSettings", "rawSettings"}) {
        auto raw = stream->object(key);
        if (!raw) {
            return fail(raw.error());
        }
        auto header = raw->object("header");
        if (!header) {
            return fail(header.error());
        }
        auto type = header->text("type", "none");
        if (!type) {
            return fail(type.error());
        }
        if (*type != "none") {
            return fail(header->err("unsupported header type \"" + *type + "\""));
        }
    }
    auto security = stream->text("security", "none");
    if (!security) {
        return fail(security.error());
    }
    if (*security == "tls") {
        v.tls = true;
        auto tls = stream->object("tlsSettings");
        if (!tls) {
            return fail(tls.error());
        }
        auto o = parse_tls(*tls);
        if (!o) {
            return fail(o.error());
        }
        v.tls_options = std::move(*o);
    } else if (*security != "none" && !security->empty()) {
        return fail(stream->err("unsupported security \"" + *security + "\""));
    }
    auto sockopt = stream->object("sockopt");
    if (!sockopt) {
        return fail(sockopt.error());
    }
    auto strategy = strategy_value(*sockopt, "domainStrategy");
    if (!strategy) {
        return fail(strategy.error());
    }
    v.strategy = *strategy;
    return sockopt->refuse({"dialerProxy"});
}

Result<VlessOutbound> parse_vless(const Obj& out, const Obj& settings) {
    VlessOutbound v;
    const Json* vnext = settings.get("vnext");
    if (vnext == nullptr || !vnext->is_array() || vnext->empty()) {
        return fail(settings.err("missing vnext"));
    }
    Obj server(&(*vnext)[0], settings.where() + ".vnext[0]");
    if (!(*vnext)[0].is_object()) {
        return fail(server.err("not an object"));
    }
    auto address = server.text("address", "", true);
    if (!address) {
        return fail(address.error());
    }
    std::string host(trim_unicode(*address));
    while (!host.empty() && host.back() == '.') {
        host.pop_back();
    }
    if (host.empty()) {
        return fail(server.err("empty address"));
    }
    v.address = host;
    auto port = port_value(server, "port");
    if (!port) {
        return fail(port.error());
    }
    v.port = *port;
    const Json* users = server.get("users");
    if (users == nullptr || !users->is_array() || users->empty() || !(*users)[0].is_object()) {
        return fail(server.err("missing users"));
    }
    Obj user(&(*users)[0], server.where() + ".users[0]");
    auto id = user.text("id", "", true);
    if (!id) {
        return fail(id.error());
    }
    auto uuid = parse_uuid(*id);
    if (!uuid) {
        return fail(user.err("id is not a UUID"));
    }
    v.id = *uuid;
    auto encryption = user.text("encryption", "none");
    if (!encryption) {
        return fail(encryption.error());
    }
    if (*encryption != "none" && !encryption->empty()) {
        return fail(user.err("unsupported encryption \"" + *encryption + "\""));
    }
    auto flow = user.text("flow", "");
    if (!flow) {
        return fail(flow.error());
    }
    if (!flow->empty()) {
        return fail(user.err("unsupported flow \"" + *flow + "\""));
    }
    if (auto r = parse_stream(out, v); !r) {
        return fail(r.error());
    }
    return v;
}

}  // namespace

Result<Outbound> parse_outbound(const Json& item, std::size_t index) {
    Obj out(&item, "outbounds[" + std::to_string(index) + "]");
    if (!item.is_object()) {
        return fail(out.err("not an object"));
    }
    auto tag = out.text("tag", "");
    if (!tag) {
        return fail(tag.error());
    }
    // A node that the subscription names by `type` keeps that member in the document; its kind is
    // read as the client reads it, `protocol` when that is a text, else `type`.
    const Json* named_protocol = out.get("protocol");
    auto protocol =
        out.text(named_protocol != nullptr && named_protocol->is_string() ? "protocol" : "type", "", true);
    if (!protocol) {
        return fail(Error(out.where() + ": missing protocol"));
    }
    auto settings = out.object("settings");
    if (!settings) {
        return fail(settings.error());
    }
    Obj named(&item, "outbound \"" + *tag + "\"");
    if (auto r = named.refuse({"proxySettings", "sendThrough"}); !r) {
        return fail(r.error());
    }
    auto mux = named.object("mux");
    if (!mux) {
        return fail(mux.error());
    }
    auto mux_on = mux->flag("enabled", false);
    if (!mux_on) {
        return fail(mux_on.error());
    }
    if (*mux_on) {
        return fail(named.err("mux is not supported"));
    }
    Outbound ob;
    ob.tag = *tag;
    Obj named_settings(out.get("settings"), named.where() + ".settings");
    if (*protocol == "vless") {
        auto v = parse_vless(named, named_settings);
        if (!v) {
            return fail(v.error());
        }
        ob.kind = std::move(*v);
    } else if (*protocol == "freedom") {
        FreedomOutbound f;
        auto s = strategy_value(named_settings, "domainStrategy");
        if (!s) {
            return fail(s.error());
        }
        f.strategy = *s;
        if (auto r = named_settings.refuse({"redirect", "fragment", "noises", "proxyProtocol"}); !r) {
            return fail(r.error());
        }
        ob.kind = f;
    } else if (*protocol == "blackhole") {
        BlackholeOutbound b;
        auto response = named_settings.object("response");
        if (!response) {
            return fail(response.error());
        }
        auto type = response->text("type", "none");
        if (!type) {
            return fail(type.error());
        }
        if (*type == "http") {
            b.http_response = true;
        } else if (*type != "none") {
            return fail(response->err("unsupported type \"" + *type + "\""));
        }
        ob.kind = b;
    } else if (*protocol == "dns") {
        if (auto r = named_settings.refuse({"address", "port", "network", "nonIPQuery"}); !r) {
            return fail(r.error());
        }
        ob.kind = DnsOutbound{};
    } else {
        return fail(named.err("unsupported protocol \"" + *protocol + "\""));
    }
    return ob;
}

std::optional<std::array<std::uint8_t, 16>> parse_uuid(std::string_view s) {
    if (s.size() != 36) {
        return std::nullopt;
    }
    std::array<std::uint8_t, 16> out{};
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size();) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (s[i] != '-') {
                return std::nullopt;
            }
            ++i;
            continue;
        }
        auto hex = [](char c) -> int {
            if (c >= '0' && c <= '9') {
                return c - '0';
            }
            if (c >= 'a' && c <= 'f') {
                return c - 'a' + 10;
            }
            if (c >= 'A' && c <= 'F') {
                return c - 'A' + 10;
            }
            return -1;
        };
        const int hi = hex(s[i]);
        const int lo = hex(s[i + 1]);
        if (hi < 0 || lo < 0) {
            return std::nullopt;
        }
        out[n++] = static_cast<std::uint8_t>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

}  // namespace kcore
