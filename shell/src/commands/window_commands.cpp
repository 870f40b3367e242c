// Opening the Workbench, document and sign-in windows.

#include "commands/command_bodies.hpp"

namespace qvr::shell::detail {

std::span<const AsyncBinding> window_bindings() noexcept { return {}; }

}  // namespace qvr::shell::detail
