#pragma once
// Authentication: what credential a request presents. `parse_credentials` runs for every request
// that reaches a route and never answers one itself: a credential that fails becomes the outcome's
// refusal, which only a route that needs a credential answers with (route_check.hpp), so routes
// that authenticate themselves are never refused here.
//
// In this order, the first rule that applies deciding:
// 1. Bearer token: the "authorization" token (`bearer_token`); an empty token is no token. Without
//    one, go to 4.
// 2. Launch key: a token that is the desktop's launch key (`match_desktop_launch_key`) acts as the
//    desktop principal: with "x-qvr-ask" (present at all; it wins over the other) a local Ask
//    (`local_ask_scope`, `AskToken`), else with "x-qvr-writeback" a local write-back run
//    (`local_writeback_claim`, `WritebackDelegation`), else a service grant (`ServiceGrant`),
//    whatever cookie comes too. A narrowing check's refusal is the outcome.
// 3. Typed tokens, by the payload's "typ" (`peek_token_typ`, as the verifiers compare it):
//    "embed": the embed path below; "service", "zororud-delegation", "writeback-delegation":
//    refused, since this listener takes none of them (403 "grant", "delegation" and "writeback",
//    "… is accepted only on the internal listener (/internal/v1/…)"); anything else, or no typ:
//    go on to 4.
// 4. Report session: the bearer token when `report_session_from_header` (also called
//    `accept_bearer_sessions`) is set and there is one, else the "lle_dvicqh" cookie; with neither,
//    nothing was presented. The token is verified as a report token: a person (`Person`), or a
//    public link (`PublicLink`) when its principal has a link scope; a failure is its token error.
// Embed path: the allowed-origin rule (`check_origin`) must accept the request, else 403 "origin"
// with its text; then the token is verified as an embed token: a public link (`PublicLink`) when its
// principal has a link scope, else an embedded report (`EmbeddedReport`). A token signed by a key this process
// does not know may make it read the trust blob again (`reload_trust_blob_on_demand`) and verify
// once more; any failure is its token error.
//
// Nothing is logged but a failed on-demand reload; no header value reaches a log record.
//
// Threads: any number of requests at once. The launch key and desktop principal, the trust keys and
// the throttle guard themselves; a request holds no lock across a suspension.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/clock.hpp"
#include "tabrix-api/credentials/credential.hpp"
#include "tabrix-api/http/message.hpp"
#include "tabrix-api/state/desktop_state.hpp"
#include "tabrix-api/state/server_settings.hpp"
#include "tabrix-auth/claims.hpp"
#include "tabrix-auth/trust.hpp"
#include "tabrix-bus/bus.hpp"
#include "tabrix-core/trace.hpp"

namespace tabrix::api {

/// The report-session cookie's name.
inline constexpr std::string_view kSessionCookie = "lle_dvicqh";

/// The shortest time between two trust-blob reads that callers without a credential can cause.
inline constexpr std::chrono::seconds kTrustReloadSpacing{5};

/// The throttle of on-demand trust-blob reads: at most one allowed attempt per
/// `kTrustReloadSpacing`, however many callers ask at once. The program has one
/// (`process_trust_reload_throttle`); tests make their own over a manual clock. Thread-safe.
class TrustReloadThrottle {
 public:
  explicit TrustReloadThrottle(std::shared_ptr<qvr::platform::Clock> clock) : clock_(std::move(clock)) {}

  /// Whether the caller may read the blob now (`trust_reload_allowed`): no while fewer than
  /// `kTrustReloadSpacing` have passed since the last allowed attempt (in whole seconds of the
  /// clock); otherwise yes for the one caller whose compare-and-swap of the stored second succeeds.
  /// The first call ever is allowed.
  [[nodiscard]] bool allowed();

 private:
  static constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::min();
  std::shared_ptr<qvr::platform::Clock> clock_;
  std::atomic<std::int64_t> last_second_{kNever};
};

/// The process's throttle, on the machine's monotonic clock.
[[nodiscard]] std::shared_ptr<TrustReloadThrottle> process_trust_reload_throttle();

/// The one trust-blob read that a caller without a credential can cause (an unknown key on the
/// embed path here; the socket upgrade, a socket's "auth" and the session exchange too). When
/// `throttle` allows it: `reload_trust_blob`; a failed read is logged as the caller's
/// `failed_read` event (its one field: `error`; the embed path's is
/// `log_events::kMachineTrustBlobReadFailed`) and the keys in place stay; what an installation
/// changed is published on `bus` (`publish_api_event`) before this returns. Gives whether a read
/// was attempted. Every referenced object must outlive the call.
[[nodiscard]] boost::asio::awaitable<bool> reload_trust_blob_on_demand(auth::TrustStore& trust,
                                                                       TrustReloadThrottle& throttle,
                                                                       const bus::Bus& bus,
                                                                       const core::trace::EventDef& failed_read);

/// What authentication and the route check read of the server state. Shared, read-only once built.
struct CredentialServices {
  std::shared_ptr<const ServerSettings> settings;
  /// The launch key and the desktop principal; null on a server without a desktop.
  std::shared_ptr<const DesktopState> desktop;
  std::shared_ptr<auth::TrustStore> trust;
  /// The served cell (from `served_cell`).
  auth::ClaimSettings claims;
  /// The wall clock that token expiry is checked against.
  std::shared_ptr<const qvr::platform::Clock> wall_clock;
  std::shared_ptr<TrustReloadThrottle> reload_throttle;
  /// Where a reload's notices go.
  bus::Bus bus = bus::new_local_bus();
};

/// The desktop principal when `request`'s bearer token (rule 1's reading) is the launch key (rule
/// 2's match); nothing otherwise, narrowing headers not looked at. The one key check of the API and
/// of the servers beside it that serve only the desktop's own front end.
[[nodiscard]] std::optional<core::Principal> launch_key_principal(const DesktopState& desktop,
                                                                  const http::Request& request);

/// The outcome of `request`'s credentials, as the header describes. `services` and `request` are
/// borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<CredentialOutcome> parse_credentials(const CredentialServices& services,
                                                                          const http::Request& request);

}  // namespace tabrix::api
