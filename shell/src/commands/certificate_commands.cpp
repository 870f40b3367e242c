// Fetching the certificate a connection's server presents.

#include "commands/command_bodies.hpp"

namespace qvr::shell::detail {

std::span<const AsyncBinding> certificate_bindings() noexcept { return {}; }

}  // namespace qvr::shell::detail
