#include "tabrix-store/warning.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace tabrix::store {

WarningSink stderr_warnings() {
  return [](const Warning& w) { fmt::print(stderr, "WARN {}: {} {}={}\n", w.target, w.message, w.field, w.value); };
}

}  // namespace tabrix::store
