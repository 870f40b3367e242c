#include "platform/machine_name.hpp"

#include <unistd.h>

#include <climits>

#include "tabrix-core/text/utf8.hpp"

namespace qvr::platform {

std::string computer_name(const EnvironmentLookup& environment) {
  for (const std::string_view variable : {"COMPUTERNAME", "HOSTNAME"}) {
    std::optional<std::string> name = environment(variable);
    if (name && tabrix::core::utf8::is_well_formed(*name)) return std::move(*name);
  }
  // HOSTNAME is a shell variable that is rarely exported; the system knows its own name.
  std::string host = host_name();
  if (!tabrix::core::utf8::is_well_formed(host)) return {};
  return host;
}

std::string host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return std::string(name);
}

}  // namespace qvr::platform
