#pragma once
// Built-in settings: the endpoints, resolver addresses and constants the program was configured with
// (CMake cache values, see cmake/builtin_settings.cmake), and the embedded root store.
#include <string>
#include <string_view>
#include <vector>

struct BuiltinSettings {
#define KELPA_BUILTIN(name, value) std::string name = value;
#include "builtin_values.inc"
#undef KELPA_BUILTIN
    // PEM certificates every TLS client of the program and of the core trusts, and nothing else.
    std::string root_store_pem;
};

// Read once; a build with test hooks may override the values from the JSON file named by the
// environment variable KELPA_TEST_SETTINGS (keys are the setting names, plus "extra_ca_pem_files",
// a list of PEM files appended to the root store). Release builds contain no override code.
[[nodiscard]] const BuiltinSettings& builtin_settings();

// The built-in resolver list, in its order: the maker's DNS-over-HTTPS endpoint, a public
// DNS-over-HTTPS resolver, a public plain DNS server.
[[nodiscard]] std::vector<std::string> builtin_resolver_list();

// The embedded bundle as it was built in.
[[nodiscard]] std::string_view embedded_root_store();

#ifdef KELPA_TEST_HOOKS
// Applies an override document to a settings record; returns the problems found, one a line.
[[nodiscard]] std::string apply_test_overrides(BuiltinSettings& s, std::string_view json_text);
#endif
