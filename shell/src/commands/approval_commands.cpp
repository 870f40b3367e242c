// Saving and approving texts and write actions of a connection.

#include "commands/command_bodies.hpp"

namespace qvr::shell::detail {

std::span<const AsyncBinding> approval_bindings() noexcept { return {}; }

}  // namespace qvr::shell::detail
