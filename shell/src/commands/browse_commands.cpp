// Browsing a connection's databases, objects and their descriptions.

#include "commands/command_bodies.hpp"

namespace qvr::shell::detail {

std::span<const AsyncBinding> browse_bindings() noexcept { return {}; }

}  // namespace qvr::shell::detail
