/*
 * Makes the random launch key and matches presented tokens against it, answering with the desktop
 * principal. Key and principal have a lock each: the match holds the key's while it takes the
 * principal's, and each setter takes just one, so the two cannot wait on each other.
 */
#include "tabrix-api/state/desktop_state.hpp"

#include <openssl/crypto.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "tabrix-core/text/base64url.hpp"

namespace tabrix::api {

std::expected<std::string, std::string> make_launch_key(qvr::platform::TokenSource& tokens) {
  std::array<std::uint8_t, kLaunchKeyBytes> bytes{};
  tokens.fill(bytes);
  // Base64url text is longer than its bytes, so a key made here passes the length check of
  // `set_launch_key`.
  return core::encode_base64url(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void DesktopState::set_launch_key(std::string key) {
  if (key.size() < kLaunchKeyBytes) {
    std::fputs("a launch key is at least 32 characters\n", stderr);
    std::abort();
  }
  std::unique_lock lock(key_mutex_);
  launch_key_ = std::move(key);
}

bool DesktopState::has_launch_key() const {
  std::shared_lock lock(key_mutex_);
  return launch_key_.has_value();
}

void DesktopState::set_desktop_principal(core::Principal principal) {
  std::unique_lock lock(principal_mutex_);
  principal_ = std::move(principal);
}

std::optional<core::Principal> DesktopState::match_desktop_launch_key(std::string_view token) const {
  std::shared_lock key_lock(key_mutex_);
  // The comparison below reads the same count from both sides, so unequal lengths must end here.
  if (!launch_key_ || token.size() != launch_key_->size()) return std::nullopt;
  // Every byte pair is compared, with no exit at the first difference.
  if (CRYPTO_memcmp(token.data(), launch_key_->data(), token.size()) != 0) return std::nullopt;
  std::shared_lock principal_lock(principal_mutex_);
  return principal_;
}

}  // namespace tabrix::api
