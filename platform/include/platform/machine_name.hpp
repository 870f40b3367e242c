#pragma once
// The names this machine goes by.

#include <string>

#include "platform/xdg_folders.hpp"

namespace qvr::platform {

/// The machine's name wherever the system names this machine (computer ids, refresh claims, the
/// holders of store locks): `COMPUTERNAME` when set and valid UTF-8 (even when blank, which then
/// names nothing), else `HOSTNAME` under the same rule, else `host_name()` when valid UTF-8, else
/// empty. Not trimmed.
[[nodiscard]] std::string computer_name(const EnvironmentLookup& environment);

/// The host name (`gethostname`), or empty when the system gives none. Safe from any thread.
[[nodiscard]] std::string host_name();

}  // namespace qvr::platform
