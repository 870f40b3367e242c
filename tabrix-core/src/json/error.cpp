/*
 * Words a JSON error and builds its member path from the inside out, as outer readers put their
 * steps in front.
 */
#include "tabrix-core/json/error.hpp"

#include <fmt/format.h>

namespace tabrix::core::json {

std::string Error::to_string() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

namespace {
void join(std::string& path, std::string step) {
  // "b" under "a" gives "a.b", but "[0]" under "a" gives "a[0]".
  if (!path.empty() && path.front() != '[') step += '.';
  path.insert(0, step);
}
}  // namespace

Error&& Error::at_key(std::string_view key) && {
  join(path, std::string(key));
  return std::move(*this);
}

Error&& Error::at_index(std::size_t index) && {
  join(path, fmt::format("[{}]", index));
  return std::move(*this);
}

}  // namespace tabrix::core::json
