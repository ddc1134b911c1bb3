// Runs the core library in a process of its own, for the end-to-end tests and the benchmark:
//   kelpa_core_host run DOCUMENT.json [READY_FILE]   runXray, then serve until stdin ends, then stopXray
//   kelpa_core_host request REQUEST.json             sends one request and prints the reply
//   kelpa_core_host adapters                         prints every adapter's friendly name and operational
//                                                    status, a tab between them (Windows)
// It loads the library by its full path beside itself, as the client does.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#ifdef _WIN32
// Order matters: Winsock before windows.h, and the IP helper after both.
#include <winsock2.h>
// clang-format off
#include <windows.h>
#include <iphlpapi.h>
// clang-format on
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

#include <nlohmann/json.hpp>

namespace {

using InvokeFn = char* (*)(const char*);
using FreeFn = void (*)(char*);

struct Core {
    InvokeFn invoke = nullptr;
    FreeFn release = nullptr;
};

std::string self_dir(const char* argv0) {
#ifdef _WIN32
    (void)argv0;
    char buf[4096];
    DWORD n = ::GetModuleFileNameA(nullptr, buf, sizeof buf);
    std::string p(buf, n);
#else
    std::string p(argv0);
#endif
    const auto cut = p.find_last_of("/\\");
    return cut == std::string::npos ? std::string(".") : p.substr(0, cut);
}

bool load(const std::string& dir, Core& core) {
#ifdef _WIN32
    const std::string path = dir + "\\libXray.dll";
    HMODULE h = ::LoadLibraryExA(path.c_str(), nullptr, 0);
    if (h == nullptr) {
        std::fprintf(stderr, "cannot load %s\n", path.c_str());
        return false;
    }
    core.invoke = reinterpret_cast<InvokeFn>(reinterpret_cast<void*>(::GetProcAddress(h, "CGoInvoke")));
    core.release = reinterpret_cast<FreeFn>(reinterpret_cast<void*>(::GetProcAddress(h, "CGoFree")));
#else
    const std::string path = dir + "/libXray.so";
    void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
        std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), ::dlerror());
        return false;
    }
    core.invoke = reinterpret_cast<InvokeFn>(::dlsym(h, "CGoInvoke"));
    core.release = reinterpret_cast<FreeFn>(::dlsym(h, "CGoFree"));
#endif
    return core.invoke != nullptr && core.release != nullptr;
}

std::string call(const Core& core, const std::string& request) {
    char* reply = core.invoke(request.c_str());
    if (reply == nullptr) {
        return "null";
    }
    std::string out(reply);
    core.release(reply);
    return out;
}

bool read_file(const char* path, std::string& out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        return false;
    }
    out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    if (argc == 2 && std::strcmp(argv[1], "adapters") == 0) {
        ULONG size = 0;
        ::GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_INCLUDE_PREFIX, nullptr, nullptr, &size);
        std::string buf(size + 1, '\0');
        auto* list = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data());
        if (::GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_INCLUDE_PREFIX, nullptr, list, &size) != NO_ERROR) {
            return 3;
        }
        for (auto* a = list; a != nullptr; a = a->Next) {
            char name[512] = {};
            ::WideCharToMultiByte(CP_UTF8, 0, a->FriendlyName, -1, name, sizeof name - 1, nullptr, nullptr);
            std::printf("%s\t%d\n", name, static_cast<int>(a->OperStatus));
        }
        std::fflush(stdout);
        return 0;
    }
#endif
    if (argc < 3) {
        std::fprintf(stderr, "usage: kelpa_core_host run DOCUMENT [READY] | request REQUEST | adapters\n");
        return 2;
    }
    Core core;
    if (!load(self_dir(argv[0]), core)) {
        return 3;
    }
    std::string text;
    if (!read_file(argv[2], text)) {
        std::fprintf(stderr, "cannot read %s\n", argv[2]);
        return 2;
    }
    if (std::strcmp(argv[1], "request") == 0) {
        std::printf("%s\n", call(core, text).c_str());
        std::fflush(stdout);
        return 0;
    }
    if (std::strcmp(argv[1], "run") != 0) {
        return 2;
    }
    nlohmann::ordered_json req = {
        {"apiVersion", 3}, {"method", "runXray"}, {"payload", {{"xrayJson", text}}}};
    const std::string reply = call(core, req.dump());
    std::printf("%s\n", reply.c_str());
    std::fflush(stdout);
    if (reply != R"({"success":true})") {
        return 1;
    }
    if (argc >= 4) {
        std::ofstream(argv[3]) << reply;
    }
    // Serve until the test closes our stdin.
    char c;
    while (std::cin.get(c)) {
    }
    std::printf("%s\n", call(core, R"({"apiVersion":3,"method":"stopXray"})").c_str());
    std::fflush(stdout);
    return 0;
}
