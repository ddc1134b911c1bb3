#pragma once
// What the core needs from the operating system beyond sockets: its own folder, and the virtual
// adapter of the tun inbound.
#include <memory>
#include <string>

#include "base/error.h"
#include "base/fs.h"

namespace kcore {

// The folder of the core library itself (not of the program that loaded it).
[[nodiscard]] Path core_module_dir();

// A virtual adapter that exists for as long as this object does.
class Adapter {
public:
    virtual ~Adapter() = default;
};

// Creates the adapter `name` through wintun.dll, loaded by its full path in `dir`. An adapter of
// that name that is already there is an error whose text contains "already exists", so the client
// knows to remove leftovers and try again.
[[nodiscard]] Result<std::unique_ptr<Adapter>> create_adapter(const Path& dir, const std::string& name);

}  // namespace kcore
