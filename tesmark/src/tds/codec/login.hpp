#pragma once
// The LOGIN7 message. The password and a federated token live only in secret buffers, and the
// encoded message, which holds the scrambled password, is one too: it is written into a buffer
// sized in advance, so no growth leaves a copy behind.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/secret_bytes.hpp"
#include "tesmark/error.hpp"

namespace tesmark {

/// The first label of the machine's name, at most 15 characters; empty (and one ERROR event)
/// when `host_name` fails. `host_name` is gethostname's shape, given for tests.
[[nodiscard]] std::string computer_name(int (*host_name)(char*, std::size_t) = nullptr);

/// Appends `utf8` as UTF-16LE bytes (invalid sequences as U+FFFD) to anything with `push_back(char)`.
template <typename Sink>
void append_utf16le(std::string_view utf8, Sink& out);
/// UTF-16 code units of `utf8`.
[[nodiscard]] std::size_t utf16_length(std::string_view utf8) noexcept;

struct FedAuth {
  qvr::platform::SecretBytes token;
  bool echo = false;
  std::optional<std::array<std::uint8_t, 32>> nonce;
};

struct LoginMessage {
  std::uint32_t tds_version = 0x74000004;
  std::uint32_t packet_size = 4096;
  std::uint32_t client_prog_ver = 0;
  std::uint32_t client_pid = 0;
  std::uint32_t connection_id = 0;
  std::uint8_t option_flags_1 = 0x60;
  std::uint8_t option_flags_2 = 0x03;
  std::uint8_t type_flags = 0x00;
  std::uint8_t option_flags_3 = 0x08;
  std::int32_t client_timezone = 0;
  std::uint32_t client_lcid = 0;
  std::string hostname;
  std::string user_name;
  qvr::platform::SecretBytes password;
  std::string app_name = "tesmark";
  std::string server_name;
  std::string db_name;
  std::optional<std::vector<std::uint8_t>> integrated_security;
  std::optional<FedAuth> fed_auth;

  /// The defaults, with the computer's name.
  [[nodiscard]] static LoginMessage create();

  void set_user_name(std::string name) { user_name = std::move(name); }
  void set_password(std::string_view bytes) { password = qvr::platform::SecretBytes(bytes); }
  void set_integrated_security(std::optional<std::vector<std::uint8_t>> token);
  void set_fed_auth_token(std::string_view token, bool echo, std::optional<std::array<std::uint8_t, 32>> nonce);
  void set_read_only(bool read_only) { type_flags = read_only ? 0x20 : static_cast<std::uint8_t>(type_flags & 0x11); }

  [[nodiscard]] std::size_t encoded_len() const noexcept;
  /// The whole message; the record's secrets are wiped.
  [[nodiscard]] qvr::platform::SecretBytes encode() &&;
};

template <typename Sink>
void append_utf16le(std::string_view utf8, Sink& out) {
  auto unit = [&](std::uint32_t u) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  };
  std::size_t i = 0;
  while (i < utf8.size()) {
    const auto b = static_cast<std::uint8_t>(utf8[i]);
    std::uint32_t cp = 0xFFFD;
    std::size_t n = 1;
    if (b < 0x80) cp = b;
    else if ((b >> 5) == 0x6 && i + 1 < utf8.size()) { cp = ((b & 0x1F) << 6) | (utf8[i + 1] & 0x3F); n = 2; }
    else if ((b >> 4) == 0xE && i + 2 < utf8.size()) {
      cp = ((b & 0x0F) << 12) | ((utf8[i + 1] & 0x3F) << 6) | (utf8[i + 2] & 0x3F);
      n = 3;
    } else if ((b >> 3) == 0x1E && i + 3 < utf8.size()) {
      cp = ((b & 0x07) << 18) | ((utf8[i + 1] & 0x3F) << 12) | ((utf8[i + 2] & 0x3F) << 6) | (utf8[i + 3] & 0x3F);
      n = 4;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(0xD800 | (cp >> 10));
      unit(0xDC00 | (cp & 0x3FF));
    } else {
      unit(cp);
    }
    i += n;
  }
}

}  // namespace tesmark
