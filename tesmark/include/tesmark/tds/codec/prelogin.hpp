#pragma once
// The PRELOGIN message: the client's announcement of its version, wanted encryption and instance,
// and the reader of the server's answer. Its numbers are big-endian.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tesmark/error.hpp"

namespace tesmark {

enum class EncryptionMode : std::uint8_t { Off = 0x00, On = 0x01, NotSupported = 0x02, Required = 0x03, Strict = 0x04 };

[[nodiscard]] std::string_view encryption_mode_name(EncryptionMode mode) noexcept;

struct ActivityId {
  std::array<std::uint8_t, 16> guid{};  // in its standard (RFC 4122) byte order
  std::uint32_t sequence = 0;
  friend bool operator==(const ActivityId&, const ActivityId&) = default;
};

/// The client's version as sent: "0.13.0" read into 8-bit steps.
inline constexpr std::string_view kDriverVersionText = "0.13.0";
[[nodiscard]] std::uint64_t driver_version(std::string_view text = kDriverVersionText) noexcept;

struct PreloginMessage {
  std::uint32_t version = static_cast<std::uint32_t>(driver_version());
  std::uint16_t subbuild = static_cast<std::uint16_t>(driver_version() >> 32);
  EncryptionMode encryption = EncryptionMode::NotSupported;
  std::optional<std::string> instance_name;
  std::uint32_t thread_id = 0;
  bool mars = false;
  std::optional<ActivityId> activity_id;
  bool fed_auth_required = false;
  std::optional<std::array<std::uint8_t, 32>> nonce;

  /// Appends the whole payload (the framing is the caller's).
  [[nodiscard]] std::expected<void, TdsError> encode(std::vector<std::uint8_t>& out) const;
  /// The server's answer, its packets' payloads joined.
  [[nodiscard]] static std::expected<PreloginMessage, TdsError> decode(std::span<const std::uint8_t> payload);

  friend bool operator==(const PreloginMessage&, const PreloginMessage&) = default;
};

}  // namespace tesmark
