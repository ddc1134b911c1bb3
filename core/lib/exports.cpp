// The two entry points of libXray. Replies are allocated here and handed back through CGoFree, so
// allocation and release use this library's own heap whatever runtime the caller has.
#include <cstdlib>
#include <cstring>
#include <string>

#include "api.h"

#if defined(_WIN32)
#define KCORE_EXPORT extern "C" __declspec(dllexport)
#else
#define KCORE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

char* copy_out(const std::string& s) {
    char* p = static_cast<char*>(std::malloc(s.size() + 1));
    if (p != nullptr) {
        std::memcpy(p, s.data(), s.size());
        p[s.size()] = '\0';
    }
    return p;
}

}  // namespace

KCORE_EXPORT char* CGoInvoke(const char* request) {
    try {
        auto reply =
            kcore::handle_request(request == nullptr ? std::string_view() : std::string_view(request));
        return reply ? copy_out(*reply) : nullptr;
    } catch (...) {
        // Nothing may unwind into the caller, which may not even be C++.
        return copy_out(R"({"success":false,"error":"internal error in the core"})");
    }
}

KCORE_EXPORT void CGoFree(char* reply) {
    std::free(reply);
}
