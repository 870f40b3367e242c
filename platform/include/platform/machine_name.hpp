#pragma once
// The name the operating system gives this machine.

#include <string>

namespace qvr::platform {

/// The host name (`gethostname`), or empty when the system gives none. Safe from any thread.
[[nodiscard]] std::string host_name();

}  // namespace qvr::platform
