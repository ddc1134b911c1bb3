# Built-in settings: every endpoint, resolver address and constant the program needs is a cache
# variable here, so a distributor sets them at configure time and the code has one place to read them.
# Adding a setting is one kelpa_builtin() line; the C++ side is generated from this list.
set(KELPA_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
file(MAKE_DIRECTORY "${KELPA_GENERATED_DIR}")
set(_kelpa_builtin_lines "")

function(kelpa_builtin name default doc)
    set(KELPA_BUILTIN_${name} "${default}" CACHE STRING "${doc}")
    set(value "${KELPA_BUILTIN_${name}}")
    string(REPLACE "\\" "\\\\" value "${value}")
    string(REPLACE "\"" "\\\"" value "${value}")
    set(_kelpa_builtin_lines "${_kelpa_builtin_lines}KELPA_BUILTIN(${name}, \"${value}\")\n" PARENT_SCOPE)
endfunction()

# The resolver list of the subscription download and of the core's DNS section, in this order.
kelpa_builtin(maker_doh_ip "198.51.100.53"
    "IPv4 literal of the maker's DNS-over-HTTPS endpoint (placeholder: a distributor sets it)")
kelpa_builtin(resolver_public_doh_ip "1.1.1.1" "IPv4 literal of the public DNS-over-HTTPS resolver")
kelpa_builtin(resolver_plain_dns_ip "9.9.9.9" "IPv4 literal of the public plain DNS server")
# The subscription server proves itself with this text in X-Subscription-Verify.
kelpa_builtin(subscription_verify "0badc0de"
    "Eight hexadecimal characters the subscription server sends in X-Subscription-Verify (placeholder: a distributor sets it)")
if(NOT KELPA_BUILTIN_subscription_verify MATCHES "^[0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f]$")
    message(FATAL_ERROR "KELPA_BUILTIN_subscription_verify must be eight hexadecimal characters")
endif()

# The core's own DNS client. Both must differ from the resolver list's addresses above: the routing
# rules send those direct before they look at these two.
kelpa_builtin(domestic_dns_ip "223.5.5.5"
    "IPv4 literal of the domestic plain DNS server that resolves the directly reached domains")
kelpa_builtin(public_doh_ip "8.8.8.8"
    "IPv4 literal of the public DNS-over-HTTPS resolver the core asks through the node")
# Comma-separated; each becomes a "domain:" entry of the core's direct list.
kelpa_builtin(maker_service_domains "kelpatun.example,kelpatun-api.example,kelpatun-cdn.example"
    "Domains of the maker's own services, reached without the tunnel (placeholders: a distributor sets them)")

# The program updater reads https://HOST/apps/latest-win.json and the files it names.
kelpa_builtin(update_host "update.kelpatun.example"
    "Host of the maker's update server, with an optional :port (placeholder: a distributor sets it)")
if(KELPA_BUILTIN_update_host STREQUAL "" OR KELPA_BUILTIN_update_host MATCHES "[/?#@ ]")
    message(FATAL_ERROR "KELPA_BUILTIN_update_host must be a bare host name, optionally with :port")
endif()

# The latency probe's two generate_204 addresses, of two different public services; the second is
# asked only after the first failed.
kelpa_builtin(probe_url_first "https://www.google.com/generate_204"
    "HTTPS address answering 204 that the latency probe asks first")
kelpa_builtin(probe_url_second "https://cp.cloudflare.com/generate_204"
    "HTTPS address answering 204 that the latency probe asks when the first failed")

# The geo updater's release downloads: "https://" + host + a fixed path for each file.
kelpa_builtin(geo_download_host "github.com" "Host of the public release downloads of the two geo data files")
# The clock-skew hint compares the local clock with the Date header of these plain-HTTP answers, asked
# in this order: the home pages of two large web portals, then a connectivity check's /generate_204.
kelpa_builtin(time_probe_portal_host_1 "www.baidu.com" "Host of the first web portal the clock check asks")
kelpa_builtin(time_probe_portal_host_2 "www.qq.com" "Host of the second web portal the clock check asks")
kelpa_builtin(time_probe_check_host "connect.rom.miui.com"
    "Host of the connectivity check (path /generate_204) the clock check asks last")
foreach(_host geo_download_host time_probe_portal_host_1 time_probe_portal_host_2 time_probe_check_host)
    if(KELPA_BUILTIN_${_host} STREQUAL "" OR KELPA_BUILTIN_${_host} MATCHES "[/?#@ ]")
        message(FATAL_ERROR "KELPA_BUILTIN_${_host} must be a bare host name, optionally with :port")
    endif()
endforeach()

# The main window's two link buttons open "https://" + host; the search address adds "/ncr".
kelpa_builtin(link_messaging_host "web.whatsapp.com" "Host of the messaging service's web client (link button)")
kelpa_builtin(link_search_host "www.google.com" "Host of the search engine (link button)")
foreach(_host link_messaging_host link_search_host)
    if(KELPA_BUILTIN_${_host} STREQUAL "" OR KELPA_BUILTIN_${_host} MATCHES "[/?#@ ]")
        message(FATAL_ERROR "KELPA_BUILTIN_${_host} must be a bare host name, optionally with :port")
    endif()
endforeach()

file(WRITE "${KELPA_GENERATED_DIR}/builtin_values.inc.tmp" "${_kelpa_builtin_lines}")
file(COPY_FILE "${KELPA_GENERATED_DIR}/builtin_values.inc.tmp" "${KELPA_GENERATED_DIR}/builtin_values.inc"
    ONLY_IF_DIFFERENT)

# The root store: Debian's Mozilla bundle, embedded as it is. It is the only trust the program's
# TLS clients and the core use; the system store is never consulted.
set(KELPA_CA_BUNDLE "/etc/ssl/certs/ca-certificates.crt" CACHE FILEPATH "PEM bundle embedded as the root store")
if(NOT EXISTS "${KELPA_CA_BUNDLE}")
    message(FATAL_ERROR "${KELPA_CA_BUNDLE} is missing: run scripts/setup (package ca-certificates)")
endif()
if(WIN32)
    set(KELPA_RODATA_SECTION ".section .rdata,\\\"dr\\\"")
else()
    set(KELPA_RODATA_SECTION ".section .rodata")
endif()
configure_file("${CMAKE_CURRENT_LIST_DIR}/root_store_blob.c.in" "${KELPA_GENERATED_DIR}/root_store_blob.c" @ONLY)
set_source_files_properties("${KELPA_GENERATED_DIR}/root_store_blob.c" PROPERTIES OBJECT_DEPENDS "${KELPA_CA_BUNDLE}")
set(KELPA_BUILTIN_SOURCES "${KELPA_GENERATED_DIR}/root_store_blob.c")
