#pragma once
// A column's collation as the server sends it, and the code page its narrow text is in. Five
// bytes on the wire: `info` little-endian (locale id, comparison flags, version), then `sort_id`.

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <expected>
#include <string>

#include "tesmark/error.hpp"
#include "tesmark/tds/codec/text_encoding.hpp"

namespace tesmark {

struct Collation {
  std::uint32_t info = 0;
  /// 0: no SQL sort order, the locale decides.
  std::uint8_t sort_id = 0;

  /// The five wire bytes.
  [[nodiscard]] static Collation from_bytes(const std::array<std::uint8_t, 5>& bytes) noexcept {
    return Collation{static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
                         (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24),
                     bytes[4]};
  }

  /// The locale id the lookup uses: the low 16 bits of `info`. The rest of the locale field, the
  /// flags and the version name no code page.
  [[nodiscard]] std::uint16_t lcid() const noexcept { return static_cast<std::uint16_t>(info & 0xFFFF); }

  /// The code page of narrow text under this collation: by the sort id when it is not 0 (an
  /// unknown sort id fails even where the locale is known), else by the locale. Never UTF-8.
  /// Fails with `Encoding` "encoding: unspported encoding (LCID: 0x409, sort ID: 1)" (the
  /// system's own spelling).
  [[nodiscard]] std::expected<TextEncoding, TdsError> encoding() const;

  friend bool operator==(const Collation&, const Collation&) = default;
};

/// The name of the collation's encoding, or "None" when it has none; collation changes print
/// collations this way.
[[nodiscard]] std::string collation_text(const Collation& collation);

}  // namespace tesmark

template <>
struct fmt::formatter<tesmark::Collation> : fmt::formatter<fmt::string_view> {
  fmt::format_context::iterator format(const tesmark::Collation& c, fmt::format_context& ctx) const {
    return fmt::formatter<fmt::string_view>::format(tesmark::collation_text(c), ctx);
  }
};
