#pragma once
// How the certificate command probes: what it hands the connector's certificate probe.

#include "qvr-connect/drivers/certificate_probe.hpp"
#include "state/app_runtime.hpp"

namespace qvr::shell::detail {

/// The runtime's resolver, the machine's clock and the probe's own 15 s bound on each wait.
[[nodiscard]] qvr::connect::ProbeOptions certificate_probe_options(const AppRuntime& runtime);

}  // namespace qvr::shell::detail
