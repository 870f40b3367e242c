// Testing a connection: signing in to its database and counting what it shows.

#include "commands/command_bodies.hpp"

namespace qvr::shell::detail {

std::span<const AsyncBinding> connection_test_bindings() noexcept { return {}; }

}  // namespace qvr::shell::detail
