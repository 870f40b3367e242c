#include "platform/machine_name.hpp"

#include <unistd.h>

#include <climits>

namespace qvr::platform {

std::string host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return std::string(name);
}

}  // namespace qvr::platform
