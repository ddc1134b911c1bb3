// Fuzz target: geosite.dat and geoip.dat as the geo updater downloads them (any server can answer the
// download) or as a user's disk holds them. The first byte picks the kind, the rest is the file.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "geodata.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const bool site = (data[0] & 1) == 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    auto codes = kcore::parse_geo_codes(bytes, site ? kcore::GeoKind::Site : kcore::GeoKind::Ip);
    // Lookups of a few codes the file names and of one it cannot hold; every answer must be whole.
    std::vector<std::string> wanted = {"CN"};
    if (codes) {
        for (std::size_t i = 0; i < codes->size() && i < 4; ++i) {
            wanted.push_back((*codes)[i]);
        }
    }
    for (const std::string& code : wanted) {
        if (site) {
            auto entries = kcore::parse_geosite_code(bytes, code);
            if (!entries) {
                continue;
            }
            for (const auto& d : *entries) {
                if (static_cast<unsigned>(d.kind) > 3) {
                    std::abort();
                }
            }
        } else {
            auto entry = kcore::parse_geoip_code(bytes, code);
            if (!entry) {
                continue;
            }
            for (const auto& c : entry->cidrs) {
                if ((c.ip.size() != 4 && c.ip.size() != 16) || c.prefix > c.ip.size() * 8) {
                    std::abort();
                }
            }
        }
    }
    return 0;
}
