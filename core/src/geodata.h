#pragma once
// The two geo data files: `geosite.dat` (domain lists by category) and `geoip.dat` (address ranges by
// country), both protobuf lists. Reading is strict: a truncated or malformed file is an error, never
// a partial list, because a half-read category would silently route traffic the wrong way.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"

namespace kcore {

enum class GeoKind { Site, Ip };

// How a geosite domain entry matches a host name.
enum class DomainKind : std::uint8_t {
    Keyword = 0,  // the value occurs anywhere in the host
    Regex = 1,
    Domain = 2,  // the host is the value or one of its subdomains
    Full = 3,    // the host is exactly the value
};

struct GeoDomain {
    DomainKind kind = DomainKind::Keyword;
    std::string value;  // as written; matching ignores letter case
    // Attribute names in lower case; an attribute with a false boolean counts as absent.
    std::vector<std::string> attributes;
};

struct GeoCidr {
    std::vector<std::uint8_t> ip;  // 4 or 16 bytes
    std::uint32_t prefix = 0;
};

struct GeoIpEntry {
    std::vector<GeoCidr> cidrs;
    bool reverse_match = false;
};

// The codes of a file in file order, as written (letter case kept).
[[nodiscard]] Result<std::vector<std::string>> parse_geo_codes(std::string_view bytes, GeoKind kind);
// The entries of one code, found ignoring ASCII letter case; a missing code is an error.
[[nodiscard]] Result<std::vector<GeoDomain>> parse_geosite_code(std::string_view bytes,
                                                                std::string_view code);
[[nodiscard]] Result<GeoIpEntry> parse_geoip_code(std::string_view bytes, std::string_view code);

// Reads the files of one asset folder once and answers lookups from memory.
class GeoLoader {
public:
    explicit GeoLoader(Path dir) : dir_(std::move(dir)) {}
    [[nodiscard]] Result<std::vector<GeoDomain>> site(std::string_view code);
    [[nodiscard]] Result<GeoIpEntry> ip(std::string_view code);

private:
    Result<const std::string*> file(const std::string& name);
    Path dir_;
    std::map<std::string, std::string> files_;
};

// The countGeoData method: reads `dir`/`name`.dat and writes `dir`/`name`.json with its codes.
[[nodiscard]] Result<> count_geo_data(const Path& dir, std::string_view name, std::string_view geo_type);

}  // namespace kcore
