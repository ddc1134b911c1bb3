#pragma once
// How the core reads its document: members by name, with errors that say where in the document they
// sit without quoting a value. The client's import reads a subscription's nodes through the same
// reader (base/core_outbound.h), so both refuse what the core cannot honour with the same words.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace kcore {

enum class DomainStrategy { AsIs, UseIP, UseIPv4, UseIPv6 };

// A whole number that is not negative, however the JSON reader stored it.
[[nodiscard]] std::optional<std::uint64_t> whole_number(const Json& j);

// Reads the members of one JSON object; every error names the object it belongs to, so a refused
// document says where it went wrong without quoting any of its values.
class Obj {
public:
    Obj(const Json* v, std::string where) : v_(v), where_(std::move(where)) {}

    [[nodiscard]] const std::string& where() const { return where_; }
    [[nodiscard]] const Json* get(const char* key) const {
        if (v_ == nullptr || !v_->is_object()) {
            return nullptr;
        }
        auto it = v_->find(key);
        if (it == v_->end() || it->is_null()) {
            return nullptr;
        }
        return &*it;
    }
    [[nodiscard]] bool has(const char* key) const { return get(key) != nullptr; }

    [[nodiscard]] Error err(const std::string& what) const { return Error(where_ + ": " + what); }

    Result<std::string> text(const char* key, std::string fallback, bool required = false) const {
        const Json* j = get(key);
        if (j == nullptr) {
            if (required) {
                return fail(err("missing " + std::string(key)));
            }
            return fallback;
        }
        if (!j->is_string()) {
            return fail(err(std::string(key) + " is not a text"));
        }
        return j->get<std::string>();
    }

    Result<bool> flag(const char* key, bool fallback) const {
        const Json* j = get(key);
        if (j == nullptr) {
            return fallback;
        }
        if (!j->is_boolean()) {
            return fail(err(std::string(key) + " is not true or false"));
        }
        return j->get<bool>();
    }

    Result<std::uint64_t> number(const char* key, std::uint64_t fallback, std::uint64_t max) const {
        const Json* j = get(key);
        if (j == nullptr) {
            return fallback;
        }
        auto n = whole_number(*j);
        if (!n || *n > max) {
            return fail(err(std::string(key) + " is not a number from 0 to " + std::to_string(max)));
        }
        return *n;
    }

    Result<Obj> object(const char* key, bool required = false) const {
        const Json* j = get(key);
        if (j == nullptr) {
            if (required) {
                return fail(err("missing " + std::string(key)));
            }
            return Obj(nullptr, where_ + "." + key);
        }
        if (!j->is_object()) {
            return fail(err(std::string(key) + " is not an object"));
        }
        return Obj(j, where_ + "." + key);
    }

    // A list of texts; a single text counts as a list of one, which the document's writers use.
    Result<std::vector<std::string>> texts(const char* key) const {
        std::vector<std::string> out;
        const Json* j = get(key);
        if (j == nullptr) {
            return out;
        }
        if (j->is_string()) {
            out.push_back(j->get<std::string>());
            return out;
        }
        if (!j->is_array()) {
            return fail(err(std::string(key) + " is not a list of texts"));
        }
        for (const auto& item : *j) {
            if (!item.is_string()) {
                return fail(err(std::string(key) + " holds an item that is not a text"));
            }
            out.push_back(item.get<std::string>());
        }
        return out;
    }

    // Members whose presence would change what the core does, and which it cannot do.
    Result<> refuse(std::initializer_list<const char*> keys) const {
        for (const char* k : keys) {
            const Json* j = get(k);
            if (j == nullptr) {
                continue;
            }
            const bool empty = (j->is_string() && j->get<std::string>().empty()) ||
                               ((j->is_array() || j->is_object()) && j->empty()) ||
                               (j->is_boolean() && !j->get<bool>());
            if (!empty) {
                return fail(err("unsupported member " + std::string(k)));
            }
        }
        return {};
    }

private:
    const Json* v_;
    std::string where_;
};

// A port from 1 to 65535, as a number or a decimal text; a missing one is an error.
[[nodiscard]] Result<std::uint16_t> port_value(const Obj& o, const char* key);
// AsIs when missing or empty; the Force forms read as their Use forms.
[[nodiscard]] Result<DomainStrategy> strategy_value(const Obj& o, const char* key);

}  // namespace kcore
