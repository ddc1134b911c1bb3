// The native tree has no virtual adapter of this kind: the tun inbound is accepted and kept, and
// its adapter is an empty stand-in, so every other part of the core runs and is tested here.
#include <dlfcn.h>

#include "platform.h"

namespace kcore {

Path core_module_dir() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<const void*>(&core_module_dir), &info) != 0 && info.dli_fname != nullptr) {
        return Path(info.dli_fname).parent_path();
    }
    return Path(".");
}

namespace {
class NoAdapter final : public Adapter {};
}  // namespace

Result<std::unique_ptr<Adapter>> create_adapter(const Path&, const std::string&) {
    return std::unique_ptr<Adapter>(new NoAdapter());
}

}  // namespace kcore
