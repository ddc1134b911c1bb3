#pragma once
// Writes geosite/geoip files in their protobuf list form for tests.
#include <cstdint>
#include <string>
#include <vector>

#include <asio/ip/address.hpp>

namespace geofix {

inline std::string varint(std::uint64_t v) {
    std::string out;
    do {
        std::uint8_t b = v & 0x7F;
        v >>= 7;
        out += static_cast<char>(v != 0 ? (b | 0x80) : b);
    } while (v != 0);
    return out;
}

inline std::string field_bytes(std::uint32_t number, const std::string& bytes) {
    std::string out = varint((number << 3) | 2);
    out += varint(bytes.size());
    out += bytes;
    return out;
}

inline std::string field_varint(std::uint32_t number, std::uint64_t v) {
    std::string out = varint(number << 3);
    out += varint(v);
    return out;
}

struct Domain {
    int type;  // 0 keyword, 1 regex, 2 domain, 3 full
    std::string value;
    std::vector<std::string> attributes;
};

struct Site {
    std::string code;
    std::vector<Domain> domains;
};

inline std::string geosite(const std::vector<Site>& sites) {
    std::string file;
    for (const auto& s : sites) {
        std::string entry = field_bytes(1, s.code);
        for (const auto& d : s.domains) {
            std::string dom = field_varint(1, static_cast<std::uint64_t>(d.type)) + field_bytes(2, d.value);
            for (const auto& a : d.attributes) {
                dom += field_bytes(3, field_bytes(1, a) + field_varint(2, 1));
            }
            entry += field_bytes(2, dom);
        }
        file += field_bytes(1, entry);
    }
    return file;
}

struct Country {
    std::string code;
    std::vector<std::string> cidrs;  // "10.0.0.0/8", "2001:db8::/32"
    bool reverse = false;
};

inline std::string geoip(const std::vector<Country>& countries) {
    std::string file;
    for (const auto& c : countries) {
        std::string entry = field_bytes(1, c.code);
        for (const auto& text : c.cidrs) {
            const auto slash = text.find('/');
            const auto addr = asio::ip::make_address(text.substr(0, slash));
            std::string ip;
            if (addr.is_v4()) {
                for (auto b : addr.to_v4().to_bytes()) {
                    ip += static_cast<char>(b);
                }
            } else {
                for (auto b : addr.to_v6().to_bytes()) {
                    ip += static_cast<char>(b);
                }
            }
            entry += field_bytes(2, field_bytes(1, ip) + field_varint(2, std::stoul(text.substr(slash + 1))));
        }
        if (c.reverse) {
            entry += field_varint(3, 1);
        }
        file += field_bytes(1, entry);
    }
    return file;
}

// The codes and attributes the client's own document names, with a few members each.
inline std::vector<Site> client_sites() {
    std::vector<Site> s;
    for (const char* code : {"GOOGLE", "TIKTOK", "NAVER", "COUPANG", "WHATSAPP", "FACEBOOK", "TWITTER",
                             "INSTAGRAM", "YOUTUBE", "NETFLIX", "TELEGRAM", "ZOOM", "LINKEDIN"}) {
        std::string lower;
        for (const char* p = code; *p; ++p) {
            lower += static_cast<char>(*p - 'A' + 'a');
        }
        s.push_back({code, {{2, lower + ".com", {}}, {3, "www." + lower + ".net", {}}}});
    }
    s.push_back(
        {"ALIBABA", {{2, "alibaba.com", {}}, {2, "aliyun.com", {"cn"}}, {2, "alibabacloud.com", {}}}});
    s.push_back({"CN", {{2, "cn", {}}, {2, "baidu.com", {}}, {0, "qq", {}}}});
    return s;
}

inline std::vector<Country> client_countries() {
    return {{"CN", {"1.0.1.0/24", "36.0.0.0/10", "240e::/20"}},
            {"PRIVATE", {"10.0.0.0/8", "192.168.0.0/16"}}};
}

}  // namespace geofix
