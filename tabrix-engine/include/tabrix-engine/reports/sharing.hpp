#pragma once
// The ids that open a report without signing in, and the view of a report's public link that the
// sharing routes hand back.
//
// A public link token (43 characters) and a tracked-link recipient's tag (12) are drawn from the
// URL-safe alphabet below. Each character is one secure random byte with its top two bits cleared:
// 64 divides 256, so every character is uniform over the alphabet and independent of the others,
// and a token of 43 holds 258 random bits. The bytes come from the engine's `TokenSource`, never
// from its `Random`, whose seeded draws others get to see.
//
// Every function here is safe to call from any thread; only `random_url_safe_id` has an effect
// (it draws from the token source).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "tabrix-core/text/base64url.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-core/workspace/catalog.hpp"

namespace tabrix::core::json {
struct RecordForm;
}

namespace qvr::platform {
class TokenSource;
}

namespace tabrix::engine {

class Engine;

/// The 64 characters of URL-safe ids; a random index 0-63 picks the character at that position.
using core::kUrlSafeAlphabet;
/// A report's public link token; delivery-file tokens are checked against this length too.
inline constexpr std::size_t kPublicLinkTokenLength = 43;
/// The tag of a tracked-link recipient.
inline constexpr std::size_t kTrackedLinkTagLength = 12;

/// A new random text of `length` alphabet characters, one byte of `tokens` per character (empty for
/// 0). Never fails.
[[nodiscard]] std::string random_url_safe_id(qvr::platform::TokenSource& tokens, std::size_t length);
/// As above, from `engine.token_source()`.
[[nodiscard]] std::string random_url_safe_id(const Engine& engine, std::size_t length);

/// Whether `text` is exactly `length` alphabet characters.
using core::is_url_safe_token;

/// A report's public link as the API shows it to the link's managers. JSON form: every member
/// always, in this order, absent ones as null: `tenantId`, `reportId`, `token`, `enabled`,
/// `groupId`, `expiresAt`, `expired`, `createdBy`, `createdAt`, `openedAt`.
struct PublicLinkView {
  std::uint64_t tenant_id = 0;
  std::uint64_t report_id = 0;
  std::string token;  ///< empty when the stored link has none
  bool enabled = false;
  std::optional<std::uint64_t> group_id;
  std::optional<core::UtcDateTime> expires_at;
  bool expired = false;  ///< `expires_at` is present and not after the time the view was built for
  std::uint64_t created_by = 0;
  std::optional<core::UtcDateTime> created_at;
  std::optional<core::UtcDateTime> opened_at;
  friend bool operator==(const PublicLinkView&, const PublicLinkView&) = default;
};

const core::json::RecordForm& json_form(std::type_identity<PublicLinkView>);

/// The view of `link`, report `report_id` of `tenant_id`, as of `now`: who set it, when, and its
/// recipients stay out. A link expiring at `now` exactly is expired.
[[nodiscard]] PublicLinkView public_link_view(const core::PublicLink& link, std::uint64_t tenant_id,
                                              std::uint64_t report_id, const core::UtcDateTime& now);

}  // namespace tabrix::engine
