#pragma once
// The variables that name the system's trust anchors to OpenSSL, set for one scope and put back
// as they were when it ends.

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qvr::connect {

class ScopedRootsEnvironment {
 public:
  /// SSL_CERT_FILE and SSL_CERT_DIR as given; nothing unsets one.
  ScopedRootsEnvironment(const std::optional<std::string>& file, const std::optional<std::string>& folders) {
    set("SSL_CERT_FILE", file);
    set("SSL_CERT_DIR", folders);
  }
  ~ScopedRootsEnvironment() {
    for (auto it = old_.rbegin(); it != old_.rend(); ++it) put(it->first, it->second);
  }
  ScopedRootsEnvironment(const ScopedRootsEnvironment&) = delete;
  ScopedRootsEnvironment& operator=(const ScopedRootsEnvironment&) = delete;

 private:
  static void put(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  void set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    old_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
    put(name, value);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> old_;
};

}  // namespace qvr::connect
