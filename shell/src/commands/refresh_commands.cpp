// The refresh commands of a library's datasets.

#include "commands/command_bodies.hpp"

namespace qvr::shell::detail {

std::span<const AsyncBinding> refresh_bindings() noexcept { return {}; }

}  // namespace qvr::shell::detail
