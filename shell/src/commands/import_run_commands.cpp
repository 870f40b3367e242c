// Running an import into the local library and keeping its binding and refresh state.

#include "commands/command_bodies.hpp"

namespace qvr::shell::detail {

std::span<const AsyncBinding> import_run_bindings() noexcept { return {}; }

}  // namespace qvr::shell::detail
