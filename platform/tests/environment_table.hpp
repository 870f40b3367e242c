#pragma once
// An environment of the test's own for the readers that take an EnvironmentLookup.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/xdg_folders.hpp"

namespace qvr::platform::test {

inline EnvironmentLookup environment(std::map<std::string, std::string, std::less<>> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

}  // namespace qvr::platform::test
