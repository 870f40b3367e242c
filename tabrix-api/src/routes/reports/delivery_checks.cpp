/*
 * Decides both checks against a `now` the caller passes in, so neither reads a clock. One accepts
 * or refuses a saved version's source and expiry; the other asks whether a download's session
 * still stands. The first failing test answers.
 */
#include "routes/reports/delivery_checks.hpp"

#include <fmt/format.h>

#include <utility>

#include "tabrix-auth/trust.hpp"

namespace tabrix::api {

std::expected<DeliveryOptions, ApiError> check_delivery_options(std::optional<std::string> source,
                                                                std::optional<core::UtcDateTime> expires_at,
                                                                core::UtcDateTime now) {
  if (source && *source != "delivery")
    return std::unexpected(invalid_error(fmt::format("source is \"delivery\" or absent, not '{}'", *source)));
  if (expires_at) {
    if (*expires_at <= now) return std::unexpected(invalid_error("expiresAt has already passed"));
    // 400 days of 86,400 seconds make 34,560,000 seconds; an expiry exactly that far ahead passes,
    // one a nanosecond later is refused.
    constexpr std::int64_t kMaxAheadSeconds = static_cast<std::int64_t>(kMaxExpiryDays) * 86'400;
    // Past the last supported year nothing given can lie beyond the limit.
    const std::optional<core::NaiveDateTime> latest = now.wall().add_seconds(kMaxAheadSeconds);
    if (latest && *expires_at > core::UtcDateTime(*latest))
      return std::unexpected(invalid_error(fmt::format("expiresAt can be at most {} days ahead", kMaxExpiryDays)));
  }
  return DeliveryOptions{std::move(source), expires_at};
}

std::expected<void, DownloadFailure> check_download_session(const auth::TrustStore& trust,
                                                            const core::Principal& session, core::UtcDateTime now) {
  // With `exp` 1000 the session holds at 999.9, which counts as 999, and has ended from 1000.0 on.
  if (auth::is_user_revoked(trust, session.user_id, session.iat) || session.exp <= now.unix_seconds())
    return std::unexpected(DownloadFailure{std::errc::permission_denied, "the session ended during the download"});
  return {};
}

}  // namespace tabrix::api
