/*
 * Supplies a warning sink that prints one line per warning to standard error, leaving out the
 * second name and value when the second field's name is empty.
 */
#include "tabrix-store/warning.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace tabrix::store {

WarningSink stderr_warnings() {
  return [](const Warning& w) {
    const char* level = w.level == Warning::Level::Debug ? "DEBUG" : "WARN";
    if (w.second_field.empty()) {
      fmt::print(stderr, "{} {}: {} {}={}\n", level, w.target, w.message, w.field, w.value);
    } else {
      fmt::print(stderr, "{} {}: {} {}={} {}={}\n", level, w.target, w.message, w.field, w.value, w.second_field,
                 w.second_value);
    }
  };
}

}  // namespace tabrix::store
