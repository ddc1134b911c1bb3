/*
 * Reads the protobuf lists of domains and IP ranges that the routing and DNS rules refer to by
 * code, and can write out the codes a list holds. `WireReader` splits a message into fields, the
 * parse functions above it turn nested messages into domains or ranges, and the lookup functions
 * first find the entry for a code and decode only that one. Nested messages are handled as views
 * into the file's bytes, so those bytes must stay alive during parsing. Each nested reader is
 * given its absolute offset, which lets an error deep inside still point into the file.
 * `GeoLoader` keeps the file contents, not the parsed entries.
 */
#include "geodata.h"

#include "base/json.h"
#include "base/text.h"

namespace kcore {
namespace {

// One field of a protobuf message as it sits on the wire.
struct WireField {
    std::uint32_t number = 0;
    int type = 0;  // 0 varint, 1 fixed64, 2 length-delimited, 5 fixed32
    std::uint64_t number_value = 0;
    std::string_view bytes;  // the payload of a length-delimited field
};

// A strict reader over one message; every failure names the byte where it happened.
class WireReader {
public:
    // `base` is the offset of `data` in the whole file, 0 for the top level. It serves only the
    // error texts; reading uses positions relative to `data`.
    WireReader(std::string_view data, std::size_t base) : data_(data), base_(base) {}

    [[nodiscard]] bool done() const { return pos_ >= data_.size(); }

    // Reads one key and its value and leaves `pos_` on the next key, so a caller skips an unknown
    // field simply by ignoring the result. The key 0x12, for example, is field 2 (0x12 >> 3) with
    // wire type 2 (0x12 & 7). Call it only while `done()` is false; at the end it fails as
    // truncated.
    Result<WireField> next() {
        const std::size_t start = pos_;
        auto key = varint();
        if (!key) {
            return fail(key.error());
        }
        WireField f;
        f.number = static_cast<std::uint32_t>(*key >> 3);
        f.type = static_cast<int>(*key & 7);
        // The upper limit is tested on the 64-bit key, because `f.number` has already been cut to
        // 32 bits and could look valid.
        if (f.number == 0 || (*key >> 3) > 0x1FFFFFFF) {
            return fail(where(start, "malformed field key"));
        }
        switch (f.type) {
        case 0: {
            auto v = varint();
            if (!v) {
                return fail(v.error());
            }
            f.number_value = *v;
            return f;
        }
        case 1:
        // Fixed-width values are stepped over without being kept, as the callers have no use for
        // them; `number_value` stays 0.
        case 5: {
            const std::size_t n = f.type == 1 ? 8 : 4;
            if (data_.size() - pos_ < n) {
                return fail(where(pos_, "truncated"));
            }
            pos_ += n;
            return f;
        }
        case 2: {
            auto len = varint();
            if (!len) {
                return fail(len.error());
            }
            // Compared with the bytes left instead of added to `pos_`, so a huge length cannot
            // wrap around. `pos_` never passes the end, which keeps the subtraction from going
            // below zero.
            if (*len > data_.size() - pos_) {
                return fail(where(pos_, "truncated"));
            }
            f.bytes = data_.substr(pos_, static_cast<std::size_t>(*len));
            pos_ += static_cast<std::size_t>(*len);
            return f;
        }
        default:
            return fail(where(start, "malformed wire type " + std::to_string(f.type)));
        }
    }

    // The absolute offset of a nested payload, for the error texts of its own reader.
    [[nodiscard]] std::size_t offset_of(std::string_view inner) const {
        // `inner` has to be a slice of this reader's own data, as `WireField::bytes` is. A payload
        // that starts 7 bytes into a message at offset 100 gives 107.
        return base_ + static_cast<std::size_t>(inner.data() - data_.data());
    }

    [[nodiscard]] Error where(std::size_t at, const std::string& what) const {
        return Error(what + " at byte " + std::to_string(base_ + at));
    }

private:
    // Seven bits per byte, lowest group first, with the top bit saying that more follow: AC 02
    // gives 0x2C + (2 << 7) = 300. Ten bytes are the most a 64-bit value needs, so a tenth one
    // that still asks for more is malformed.
    Result<std::uint64_t> varint() {
        std::uint64_t v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (pos_ >= data_.size()) {
                return fail(where(pos_, "truncated"));
            }
            const auto b = static_cast<std::uint8_t>(data_[pos_++]);
            v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
            if ((b & 0x80) == 0) {
                return v;
            }
        }
        return fail(where(pos_, "malformed varint"));
    }

    std::string_view data_;
    std::size_t base_;
    std::size_t pos_ = 0;
};

// A known field with the wrong wire type; named by the message it sits in.
Error wrong_type(const WireReader& r, const WireField& f) {
    // Position 0 makes the error point at the start of the message that holds the field, not at
    // the field itself.
    return r.where(0, "malformed field " + std::to_string(f.number) + " in the message");
}

// An entry of the top-level list: its code and where its message lies.
struct ListEntry {
    // `list_entries` leaves this empty; the code is read from `message` when it is needed.
    std::string code;
    std::string_view message;
    std::size_t offset = 0;
};

// Fields may come in any order and unknown ones are skipped. Type, value and attributes that are
// absent keep the defaults of `GeoDomain`.
Result<GeoDomain> parse_domain(std::string_view msg, std::size_t base) {
    WireReader r(msg, base);
    GeoDomain d;
    while (!r.done()) {
        auto f = r.next();
        if (!f) {
            return fail(f.error());
        }
        if (f->number == 1) {
            // The range is tested before the cast, so a number above 3 never becomes a
            // `DomainKind`.
            if (f->type != 0 || f->number_value > 3) {
                return fail(wrong_type(r, *f).context("domain type"));
            }
            d.kind = static_cast<DomainKind>(f->number_value);
        } else if (f->number == 2) {
            if (f->type != 2) {
                return fail(wrong_type(r, *f));
            }
            d.value.assign(f->bytes);
        } else if (f->number == 3) {
            if (f->type != 2) {
                return fail(wrong_type(r, *f));
            }
            WireReader a(f->bytes, r.offset_of(f->bytes));
            std::string key;
            // An attribute counts as set unless its field 2 says 0, so one that carries just a key
            // is kept. Its key is lowercased.
            bool present = true;
            while (!a.done()) {
                auto af = a.next();
                if (!af) {
                    return fail(af.error());
                }
                if (af->number == 1) {
                    if (af->type != 2) {
                        return fail(wrong_type(a, *af));
                    }
                    key = ascii_lowercase(af->bytes);
                } else if (af->number == 2) {
                    if (af->type != 0) {
                        return fail(wrong_type(a, *af));
                    }
                    present = af->number_value != 0;
                }
            }
            if (present && !key.empty()) {
                d.attributes.push_back(std::move(key));
            }
        }
    }
    return d;
}

Result<GeoCidr> parse_cidr(std::string_view msg, std::size_t base) {
    WireReader r(msg, base);
    GeoCidr c;
    while (!r.done()) {
        auto f = r.next();
        if (!f) {
            return fail(f.error());
        }
        if (f->number == 1) {
            if (f->type != 2) {
                return fail(wrong_type(r, *f));
            }
            c.ip.assign(f->bytes.begin(), f->bytes.end());
        } else if (f->number == 2) {
            if (f->type != 0) {
                return fail(wrong_type(r, *f));
            }
            // Held at the 32-bit maximum instead of being cut: 2^32 + 8 would otherwise turn into
            // 8 and pass as a good prefix, whereas now the check below refuses it.
            c.prefix = static_cast<std::uint32_t>(std::min<std::uint64_t>(f->number_value, 0xFFFFFFFF));
        }
    }
    // Both checks wait for the end of the loop, since the prefix may come before the address that
    // sets its limit: 32 for 4 bytes, 128 for 16.
    if (c.ip.size() != 4 && c.ip.size() != 16) {
        return fail(Error("malformed address of " + std::to_string(c.ip.size()) + " bytes at byte " +
                          std::to_string(base)));
    }
    if (c.prefix > c.ip.size() * 8) {
        return fail(
            Error("malformed prefix /" + std::to_string(c.prefix) + " at byte " + std::to_string(base)));
    }
    return c;
}

// Walks one entry (a GeoSite or a GeoIP message): its code, and, when asked, its parsed contents.
// Field 2 holds domains or ranges; field 3 of a GeoIP is its reverse flag.
template <typename Sink>
Result<std::string> walk_entry(std::string_view msg, std::size_t base, GeoKind kind, Sink&& sink) {
    WireReader r(msg, base);
    std::string code;
    while (!r.done()) {
        auto f = r.next();
        if (!f) {
            return fail(f.error());
        }
        if (f->number == 1) {
            if (f->type != 2) {
                return fail(wrong_type(r, *f));
            }
            code.assign(f->bytes);
        } else if (f->number == 2) {
            if (f->type != 2) {
                return fail(wrong_type(r, *f));
            }
            if (kind == GeoKind::Site) {
                auto d = parse_domain(f->bytes, r.offset_of(f->bytes));
                if (!d) {
                    return fail(d.error());
                }
                sink(std::move(*d));
            } else {
                auto c = parse_cidr(f->bytes, r.offset_of(f->bytes));
                if (!c) {
                    return fail(c.error());
                }
                sink(std::move(*c));
            }
        } else if (f->number == 3 && kind == GeoKind::Ip) {
            if (f->type != 0) {
                return fail(wrong_type(r, *f));
            }
            sink(f->number_value != 0);
        }
    }
    return code;
}

// Only the outer list is checked here; what lies inside an entry is not read. The views in the
// result point into `bytes`.
Result<std::vector<ListEntry>> list_entries(std::string_view bytes) {
    if (bytes.empty()) {
        return fail("the file is empty");
    }
    WireReader r(bytes, 0);
    std::vector<ListEntry> out;
    while (!r.done()) {
        auto f = r.next();
        if (!f) {
            return fail(f.error());
        }
        if (f->number != 1) {
            continue;
        }
        if (f->type != 2) {
            return fail(wrong_type(r, *f));
        }
        out.push_back({{}, f->bytes, r.offset_of(f->bytes)});
    }
    if (out.empty()) {
        return fail("the file holds no entries");
    }
    return out;
}

// The code of one entry, read without decoding its members, so a lookup skips other entries cheaply.
Result<std::string> entry_code(std::string_view msg, std::size_t base) {
    WireReader r(msg, base);
    std::string code;
    while (!r.done()) {
        auto f = r.next();
        if (!f) {
            return fail(f.error());
        }
        // A repeated code field replaces the earlier one, as in `walk_entry`, so both settle on
        // the same code. The loop runs to the entry's end for that reason, stepping over each
        // member by its length.
        if (f->number == 1 && f->type == 2) {
            code.assign(f->bytes);
        }
    }
    return code;
}

// A sink for callers that want an entry checked and its code returned but have no use for its
// members.
struct Ignore {
    template <typename T>
    void operator()(T&&) const {}
};

}  // namespace

// Codes keep the file's order and letter case, and repeated ones are not merged. One bad entry
// fails the whole list.
Result<std::vector<std::string>> parse_geo_codes(std::string_view bytes, GeoKind kind) {
    auto entries = list_entries(bytes);
    if (!entries) {
        return fail(entries.error());
    }
    std::vector<std::string> codes;
    codes.reserve(entries->size());
    for (const auto& e : *entries) {
        // Every entry is read in full, so damage anywhere in the file is found here and not at a
        // later start of the core.
        auto code = walk_entry(e.message, e.offset, kind, Ignore{});
        if (!code) {
            return fail(code.error());
        }
        codes.push_back(std::move(*code));
    }
    return codes;
}

namespace {

// The list entry of `code`, letter case ignored; a damaged list fails whatever it holds.
Result<ListEntry> find_code_entry(std::string_view bytes, std::string_view code) {
    auto entries = list_entries(bytes);
    if (!entries) {
        return fail(entries.error());
    }
    for (const auto& e : *entries) {
        auto name = entry_code(e.message, e.offset);
        if (!name) {
            return fail(name.error());
        }
        // The first match wins. Entries behind it are not opened, so damage inside them goes
        // unnoticed by a lookup.
        if (ascii_iequals(*name, code)) {
            return e;
        }
    }
    return fail("code " + std::string(code) + " not found");
}

}  // namespace

Result<std::vector<GeoDomain>> parse_geosite_code(std::string_view bytes, std::string_view code) {
    auto e = find_code_entry(bytes, code);
    if (!e) {
        return fail(e.error());
    }
    std::vector<GeoDomain> domains;
    auto got = walk_entry(e->message, e->offset, GeoKind::Site, [&](auto&& v) {
        // The test on the type is made at compile time, because the push would not compile for the
        // range and bool versions of this lambda.
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, GeoDomain>) {
            domains.push_back(std::move(v));
        }
    });
    if (!got) {
        return fail(got.error());
    }
    return domains;
}

Result<GeoIpEntry> parse_geoip_code(std::string_view bytes, std::string_view code) {
    auto e = find_code_entry(bytes, code);
    if (!e) {
        return fail(e.error());
    }
    GeoIpEntry entry;
    auto got = walk_entry(e->message, e->offset, GeoKind::Ip, [&](auto&& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, GeoCidr>) {
            entry.cidrs.push_back(std::move(v));
        } else if constexpr (std::is_same_v<T, bool>) {
            entry.reverse_match = v;
        }
    });
    if (!got) {
        return fail(got.error());
    }
    return entry;
}

// Returns a pointer into `files_`, so it is good only as long as the loader keeps that entry. A
// file once read is not read again here, even if it changes on disk; a failed read is not
// remembered, so the next call tries again.
Result<const std::string*> GeoLoader::file(const std::string& name) {
    if (auto it = files_.find(name); it != files_.end()) {
        return &it->second;
    }
    auto bytes = read_whole_file(dir_ / path_from_utf8(name));
    if (!bytes) {
        return fail(std::move(bytes.error()).context("read " + name));
    }
    return &files_.emplace(name, std::move(*bytes)).first->second;
}

Result<std::vector<GeoDomain>> GeoLoader::site(std::string_view code) {
    auto bytes = file("geosite.dat");
    if (!bytes) {
        return fail(bytes.error());
    }
    // The entry is searched for and decoded anew on each call; only the file's bytes are reused.
    return with_context(parse_geosite_code(**bytes, code), "geosite.dat");
}

Result<GeoIpEntry> GeoLoader::ip(std::string_view code) {
    auto bytes = file("geoip.dat");
    if (!bytes) {
        return fail(bytes.error());
    }
    return with_context(parse_geoip_code(**bytes, code), "geoip.dat");
}

// Writes the codes of `name`.dat to `name`.json in the same directory, in the form
// {"codes":[{"code":"CN"}]}; no count is returned. `geo_type` picks how the entries are decoded,
// so it has to fit the file.
Result<> count_geo_data(const Path& dir, std::string_view name, std::string_view geo_type) {
    // The name becomes part of two paths: only a plain file name may do that.
    if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\:") != std::string_view::npos ||
        name.find('\0') != std::string_view::npos) {
        return fail("invalid name");
    }
    GeoKind kind;
    if (geo_type == "domain") {
        kind = GeoKind::Site;
    } else if (geo_type == "ip") {
        kind = GeoKind::Ip;
    } else {
        return fail("unknown geoType \"" + std::string(geo_type) + "\"");
    }
    const std::string base(name);
    auto bytes = read_whole_file(dir / path_from_utf8(base + ".dat"));
    if (!bytes) {
        return fail(std::move(bytes.error()).context("read " + base + ".dat"));
    }
    // The whole file is parsed before anything is written, so a damaged one leaves an existing
    // JSON file as it was.
    auto codes = parse_geo_codes(*bytes, kind);
    if (!codes) {
        return fail(std::move(codes.error()).context(base + ".dat"));
    }
    OrderedJson list = OrderedJson::array();
    for (auto& c : *codes) {
        OrderedJson item = OrderedJson::object();
        item["code"] = std::move(c);
        list.push_back(std::move(item));
    }
    OrderedJson doc = OrderedJson::object();
    doc["codes"] = std::move(list);
    if (auto w = replace_file_atomically(dir / path_from_utf8(base + ".json"), dump_json(doc)); !w) {
        return fail(std::move(w.error()).context("write " + base + ".json"));
    }
    return {};
}

}  // namespace kcore
