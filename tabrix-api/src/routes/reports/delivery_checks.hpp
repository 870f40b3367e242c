#pragma once
// Two checks that the routes handing out a report's saved copies and long downloads share.
//
// - `check_delivery_options`: what a request that saves a version of a report may say about the
//   copy's origin and its end, judged against one "now" before anything is saved.
// - `check_download_session`: whether the session a long download was started with still holds,
//   asked between the pieces of the download (before each dataset and report of a workspace
//   export), so that a download ends with its session instead of running on for a credential
//   that expired or was revoked meanwhile.
//
// Neither changes any state. `check_download_session` reads the trust material under its read lock
// and may be called from any task, as often as a download needs; the rest is pure.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <system_error>

#include "tabrix-api/error.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-core/workspace/principal.hpp"

namespace tabrix::auth {
class TrustStore;
}  // namespace tabrix::auth

namespace tabrix::api {

/// The furthest a saved version's `expiresAt` may lie ahead, in days of 86,400 seconds.
inline constexpr std::uint64_t kMaxExpiryDays = 400;

/// The options of a saved version as accepted.
struct DeliveryOptions {
  std::optional<std::string> source;            ///< "delivery" or none
  std::optional<core::UtcDateTime> expires_at;  ///< as given; none: it does not expire
  friend bool operator==(const DeliveryOptions&, const DeliveryOptions&) = default;
};

/// `source` and `expires_at` when they pass against `now`, the first failing check answering:
/// 1. a source other than exactly "delivery" (bytes compared): 400 "invalid" "source is
///    \"delivery\" or absent, not '{source}'";
/// 2. an `expires_at` at or before `now` (to the nanosecond): 400 "invalid" "expiresAt has already
///    passed";
/// 3. one later than `now` plus `kMaxExpiryDays` days (same nanoseconds): 400 "invalid" "expiresAt
///    can be at most 400 days ahead".
/// (Also called `validate_saved_version_options`.)
[[nodiscard]] std::expected<DeliveryOptions, ApiError> check_delivery_options(std::optional<std::string> source,
                                                                              std::optional<core::UtcDateTime> expires_at,
                                                                              core::UtcDateTime now);

/// An I/O failure that ends a download: the download's body stops with it as its last item.
struct DownloadFailure {
  std::errc kind = std::errc::io_error;
  std::string message;
  friend bool operator==(const DownloadFailure&, const DownloadFailure&) = default;
};

/// Whether the session of `session` (the principal of the credential that started the download:
/// its user, `iat` and `exp`) still holds at `now`. It ends, as `std::errc::permission_denied`
/// "the session ended during the download", when `trust` holds a revocation of the user whose
/// `issuedBefore` lies after `iat` (`auth::is_user_revoked`: one at `iat` itself keeps it), or when
/// `exp` is at or before `now` taken in whole seconds (the fraction dropped). `trust` is borrowed
/// for the call.
[[nodiscard]] std::expected<void, DownloadFailure> check_download_session(const auth::TrustStore& trust,
                                                                         const core::Principal& session,
                                                                         core::UtcDateTime now);

}  // namespace tabrix::api
