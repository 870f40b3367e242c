// A first look at the rows an import would read, before anything is stored.

#include "commands/command_bodies.hpp"

namespace qvr::shell::detail {

std::span<const AsyncBinding> import_preview_bindings() noexcept { return {}; }

}  // namespace qvr::shell::detail
