#pragma once
// Error texts made from the network library's codes. They name the operation and the system's
// reason, never a user id, a password or the document.
#include <string>

#include <asio/error_code.hpp>

#include "base/error.h"

namespace kcore {

[[nodiscard]] inline Error socket_error(const std::string& what, const asio::error_code& ec) {
    return Error(what + ": " + ec.message());
}

}  // namespace kcore
