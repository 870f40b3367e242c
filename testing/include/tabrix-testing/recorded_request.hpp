#pragma once
// One HTTP request as a test saw it arrive, for byte-exact checks of what a client sends: its
// method and target as written, its headers as sent (names in their own letter case, in order),
// its body with the transfer coding removed and whether that body came whole.

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tabrix::core::test {

struct RecordedRequest {
  std::string method;
  /// As the request line writes it: "/v1/datasets/0?owner=1".
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  /// The body, its chunks joined.
  std::string body;
  /// Whether the body ended as its framing says (its length reached, its last chunk came); false
  /// for a body that broke off.
  bool complete = false;

  /// The value of the first header `name` in any letter case.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
            const auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
            return low(a) == low(b);
          }))
        return value;
    }
    return std::nullopt;
  }
  /// "METHOD TARGET".
  [[nodiscard]] std::string line() const { return method + " " + target; }
};

}  // namespace tabrix::core::test
