#pragma once
// The security package behind an integrated sign-in, as the login sees it. The exchange has three
// legs: the first client token goes in LOGIN7, the server's challenge comes back as an SSPI token,
// and the answer goes out as the whole payload of an SSPI packet (type 0x11).
//
// A context is acquired once per sign-in (`SecurityProvider`, config.hpp) and owned by the login
// for the exchange; destroying it releases the package's handles, exactly once, whether the
// sign-in succeeded, failed at any step or was dropped.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "tesmark/error.hpp"

namespace tesmark {

class SecurityContext {
 public:
  virtual ~SecurityContext() = default;

  /// One step: the first call (no server token) starts the context, later calls continue it.
  /// Nothing when the step produced no bytes; an error for a status that is neither done nor
  /// continue-needed.
  [[nodiscard]] virtual std::expected<std::optional<std::vector<std::uint8_t>>, TdsError> next_token(
      std::optional<std::span<const std::uint8_t>> server_token) = 0;
};

inline constexpr std::string_view kNeverGotSspiToken = "Never got SSPI token.";
inline constexpr std::string_view kNoChallengeResponse = "NTLM handshake produced no response to the server challenge";

}  // namespace tesmark
