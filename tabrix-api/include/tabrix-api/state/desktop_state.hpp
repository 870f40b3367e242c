#pragma once
// The desktop's proof of its own front end: the launch key, a random secret made anew at every
// start and handed only to the front end, and the desktop principal, the person a request that
// presents the key acts as (published by the local API and replaced whenever the local identity or
// its open libraries change). An API without a desktop never has a key.
//
// Thread safety: every member may be called from any thread at once. Each field has its own
// reader-writer lock; a match takes the key's lock, then the principal's inside it, and nothing
// takes them the other way round. A match hands out a copy, so no lock outlives the call.

#include <cstddef>
#include <expected>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "platform/random.hpp"
#include "tabrix-core/workspace/principal.hpp"

namespace tabrix::api {

/// The bytes of randomness in a launch key.
inline constexpr std::size_t kLaunchKeyBytes = 32;

/// A new launch key: 32 bytes of `tokens`, written in URL-safe base64 without padding (43
/// characters). Never refused: a secure source that cannot give bytes ends the process instead.
[[nodiscard]] std::expected<std::string, std::string> make_launch_key(qvr::platform::TokenSource& tokens);

class DesktopState {
 public:
  /// Replaces any key set before. A key shorter than 32 bytes is a programming error: the program
  /// stops with "a launch key is at least 32 characters".
  void set_launch_key(std::string key);
  [[nodiscard]] bool has_launch_key() const;
  /// Replaces the principal; requests that matched before keep the copy they got.
  void set_desktop_principal(core::Principal principal);

  /// A copy of the desktop principal when `token` is the launch key byte for byte, as received
  /// (nothing trimmed or decoded); nothing without a key, for another token, or while no principal
  /// is published. The length is compared first (it is not secret); the contents in time that does
  /// not depend on where they differ.
  [[nodiscard]] std::optional<core::Principal> match_desktop_launch_key(std::string_view token) const;

 private:
  mutable std::shared_mutex key_mutex_;
  std::optional<std::string> launch_key_;
  mutable std::shared_mutex principal_mutex_;
  std::optional<core::Principal> principal_;
};

}  // namespace tabrix::api
