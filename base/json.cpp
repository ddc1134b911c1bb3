#include "base/json.h"

#include <set>
#include <vector>

#include "base/text.h"

namespace {

// Builds the value like the library's own DOM parser, but can see every key of an object and so
// refuse a repeated one.
constexpr std::size_t kMaxJsonDepth = 256;

template <typename J>
class StrictDomBuilder : public nlohmann::json_sax<J> {
public:
    using number_integer_t = typename J::number_integer_t;
    using number_unsigned_t = typename J::number_unsigned_t;
    using number_float_t = typename J::number_float_t;
    using string_t = typename J::string_t;
    using binary_t = typename J::binary_t;

    StrictDomBuilder(J& root, DuplicateKeys dup) : root_(root), dup_(dup) {}

    bool null() override { return put(J(nullptr)); }
    bool boolean(bool v) override { return put(J(v)); }
    bool number_integer(number_integer_t v) override { return put(J(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(J(v)); }
    bool number_float(number_float_t v, const string_t&) override { return put(J(v)); }
    bool string(string_t& v) override { return put(J(std::move(v))); }
    bool binary(binary_t& v) override { return put(J(std::move(v))); }

    bool start_object(std::size_t) override {
        if (too_deep()) {
            return false;
        }
        J* made = place(J(nlohmann::json::value_t::object));
        if (made == nullptr) {
            return false;
        }
        stack_.push_back({made, {}});
        return true;
    }
    bool key(string_t& k) override {
        auto& frame = stack_.back();
        const bool check =
            dup_ == DuplicateKeys::Reject || (dup_ == DuplicateKeys::RejectAtTop && stack_.size() == 1);
        if (check && !frame.keys.insert(k).second) {
            error_ = "duplicate key \"" + k + "\"";
            return false;
        }
        pending_key_ = std::move(k);
        return true;
    }
    bool end_object() override {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        if (too_deep()) {
            return false;
        }
        J* made = place(J(nlohmann::json::value_t::array));
        if (made == nullptr) {
            return false;
        }
        stack_.push_back({made, {}});
        return true;
    }
    bool end_array() override {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        error_ = ex.what();
        return false;
    }

    [[nodiscard]] const std::string& error() const { return error_; }

private:
    struct Frame {
        J* value;
        std::set<string_t> keys;
    };

    // Copying, comparing and writing a value recurse once per level, so a hostile document nested
    // deeply enough would overflow the stack long after it was read; no real document comes near this.
    bool too_deep() {
        if (stack_.size() < kMaxJsonDepth) {
            return false;
        }
        error_ = "nested too deeply";
        return true;
    }

    bool put(J v) { return place(std::move(v)) != nullptr; }

    J* place(J v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        J* parent = stack_.back().value;
        if (parent->is_array()) {
            parent->push_back(std::move(v));
            return &parent->back();
        }
        // A repeated key (where allowed) keeps the last value, as the library does.
        J& slot = (*parent)[pending_key_];
        slot = std::move(v);
        return &slot;
    }

    J& root_;
    DuplicateKeys dup_;
    std::vector<Frame> stack_;
    string_t pending_key_;
    std::string error_;
};

template <typename J>
Result<J> parse_strict(std::string_view text, DuplicateKeys dup) {
    if (text.starts_with("\xEF\xBB\xBF")) {
        return fail("invalid JSON: byte-order mark");
    }
    // The library's lexer takes a NUL byte for the end of its input, so whatever follows one would go
    // unread. JSON has no place for a raw NUL (inside a string it must be escaped), so any is refused.
    if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
        return fail("invalid JSON: NUL byte at offset " + std::to_string(nul));
    }
    J root;
    StrictDomBuilder<J> builder(root, dup);
    bool ok = false;
    try {
        ok = J::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true);
    } catch (const std::exception& e) {
        return fail(std::string("invalid JSON: ") + e.what());
    }
    if (!ok) {
        return fail("invalid JSON: " + builder.error());
    }
    return root;
}

}  // namespace

Result<Json> parse_json(std::string_view text, DuplicateKeys dup) {
    return parse_strict<Json>(text, dup);
}

Result<OrderedJson> parse_json_ordered(std::string_view text, DuplicateKeys dup) {
    return parse_strict<OrderedJson>(text, dup);
}

std::string dump_json(const Json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump_json(const OrderedJson& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump_json_pretty(const OrderedJson& value) {
    return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<std::string> json_string_list(const Json& array) {
    std::vector<std::string> out;
    if (!array.is_array()) {
        return out;
    }
    for (const auto& item : array) {
        if (item.is_string()) {
            std::string text = trimmed(item.get_ref<const std::string&>());
            if (!text.empty()) {
                out.push_back(std::move(text));
            }
        }
    }
    return out;
}
