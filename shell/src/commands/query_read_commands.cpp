// Reading a source's rows into the web view in batches, as the page asks for them.

#include "commands/command_bodies.hpp"

namespace qvr::shell::detail {

std::span<const AsyncBinding> query_read_bindings() noexcept { return {}; }

}  // namespace qvr::shell::detail
