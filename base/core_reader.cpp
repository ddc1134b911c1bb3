#include "base/core_reader.h"

#include "base/text.h"

namespace kcore {

std::optional<std::uint64_t> whole_number(const Json& j) {
    if (j.is_number_unsigned()) {
        return j.get<std::uint64_t>();
    }
    if (j.is_number_integer() && j.get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(j.get<std::int64_t>());
    }
    return std::nullopt;
}

Result<std::uint16_t> port_value(const Obj& o, const char* key) {
    const Json* j = o.get(key);
    if (j == nullptr) {
        return fail(o.err("missing " + std::string(key)));
    }
    std::optional<std::uint32_t> n;
    if (auto u = whole_number(*j)) {
        n = *u <= 65535 ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*u)) : std::nullopt;
    } else if (j->is_string()) {
        n = parse_u32(j->get<std::string>());
    }
    if (!n || *n == 0 || *n > 65535) {
        return fail(o.err(std::string(key) + " is not a port from 1 to 65535"));
    }
    return static_cast<std::uint16_t>(*n);
}

Result<DomainStrategy> strategy_value(const Obj& o, const char* key) {
    auto t = o.text(key, "AsIs");
    if (!t) {
        return fail(t.error());
    }
    const std::string& s = *t;
    if (s == "AsIs" || s.empty()) {
        return DomainStrategy::AsIs;
    }
    if (s == "UseIP" || s == "ForceIP") {
        return DomainStrategy::UseIP;
    }
    if (s == "UseIPv4" || s == "ForceIPv4") {
        return DomainStrategy::UseIPv4;
    }
    if (s == "UseIPv6" || s == "ForceIPv6") {
        return DomainStrategy::UseIPv6;
    }
    return fail(o.err("unsupported " + std::string(key) + " \"" + s + "\""));
}

}  // namespace kcore
