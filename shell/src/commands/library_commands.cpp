// Opening libraries and dropping staging tenants.

#include "commands/command_bodies.hpp"

namespace qvr::shell::detail {

std::span<const AsyncBinding> library_bindings() noexcept { return {}; }

}  // namespace qvr::shell::detail
