#pragma once
// Signing in to the cloud in the system browser, with a proof key (RFC 7636, S256) and a one-shot
// listener on the loopback interface.
//
// A start draws a verifier and a state (32 secret bytes each, base64url without padding), listens
// on 127.0.0.1 at a port the system picks, and opens the site's "/desktop-signin" page with that
// port, the state and the challenge (the verifier's SHA-256 in base64url). The site sends the
// browser back to GET "/callback" with a one-time code and the state; the listener redeems the
// code with the verifier through the cloud proxy's client, whose jar takes the session cookies,
// saves the session file, tells every web view "qvr://signed-in" or "qvr://signin-failed", and
// answers the browser's tab with a small page.
//
// One attempt at a time: a start puts its cancel signal in `App`'s sign-in slot, which drops (and
// so fires) the signal of the attempt before, whose listener then stops at once. A listener also
// stops 2 s after its first callback (so that the answer page reaches the browser) and 600 s after
// it began serving. Its stop is graceful: a callback under way finishes; new connections are
// refused from then on, so a browser that comes back later finds nothing listening.
//
// The first GET of "/callback" that reads its query takes the attempt (the one-time gate, under a
// lock); any later one answers "Already handled" and sends no event. A HEAD of "/callback" answers
// 200 with the page's content type and no body and takes nothing, so that a link scanner or a
// prefetch cannot spend the code. The callback's query (code and state) is never logged.
//
// Threads: everything here runs on `App`'s runtime; `start_browser_signin` may be called from any
// of its threads, or from none.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.hpp"
#include "platform/oneshot.hpp"
#include "platform/random.hpp"
#include "tabrix-api/http/handler.hpp"
#include "tabrix-api/http/message.hpp"

namespace qvr::shell {

class AppHandle;
struct App;

namespace cloud {
struct CloudProxyState;
}  // namespace cloud

/// The events every web view gets when an attempt ends.
inline constexpr std::string_view kSignedInEvent = "qvr://signed-in";
inline constexpr std::string_view kSigninFailedEvent = "qvr://signin-failed";

/// How long a listener waits after its first callback, and at most for one.
inline constexpr std::chrono::seconds kSigninGrace{2};
inline constexpr std::chrono::seconds kSigninTimeLimit{600};

/// Where an attempt draws its secrets, reads its time and picks which of its waits to look at
/// first; shared by the attempt's tasks, so each must be safe across threads (all of the
/// platform's are).
struct SigninSources {
  std::shared_ptr<platform::Clock> clock;
  std::shared_ptr<platform::TokenSource> tokens;
  std::shared_ptr<platform::Random> random;
};

/// The machine's clock, the secure token source and an entropy-seeded generator.
[[nodiscard]] SigninSources program_signin_sources();

/// One attempt's base64url texts: 43 characters each.
struct SigninSecrets {
  std::string verifier;
  std::string state;
};

/// The verifier, then the state, from `tokens`.
[[nodiscard]] SigninSecrets draw_signin_secrets(platform::TokenSource& tokens);

/// The S256 challenge of `verifier`: base64url without padding of the SHA-256 of its bytes.
[[nodiscard]] std::string signin_challenge(std::string_view verifier);

/// The site's sign-in page for one attempt: `site_origin` with every trailing "/" removed, then
/// "/desktop-signin?port=", the port in decimal, "&state=", the state, "&challenge=", the challenge.
[[nodiscard]] std::string signin_page_url(std::string_view site_origin, std::uint16_t port, std::string_view state,
                                          std::string_view challenge);

/// The query of GET "/callback"; an absent key reads as "", others are ignored.
struct CallbackQuery {
  std::string code;
  std::string state;
};

/// What every request of one listener shares.
struct SigninCallbackState {
  /// Where the events go.
  std::shared_ptr<AppHandle> handle;
  /// The bases, the client with its jar, the session file and the pool the save runs on.
  std::shared_ptr<const cloud::CloudProxyState> proxy;
  std::string verifier;
  std::string state;
  /// Held only to take the sender out.
  std::mutex mutex;
  /// The done signal until the first callback takes it.
  std::optional<platform::OneShotSender<bool>> done;
};

/// The callback: takes the attempt, checks the state and the code, redeems the code at `apiBase`
/// joined with "v1/auth/RedeemDesktopSignIn" (POST {"code","codeVerifier"}, "origin" the site
/// origin as given, "referer" it and "/"), saves the session after a 2xx, fires the done signal,
/// sends the event and gives the page (200, "text/html; charset=utf-8"). The failures' sentences:
/// a foreign or incomplete link, an address that does not resolve, a cloud not reached (with one
/// warning, target "quorvia_desktop::cloud", "desktop sign-in redeem failed"), 401, any other
/// status. Without the attempt (taken already): "Already handled", no event, nothing else.
[[nodiscard]] boost::asio::awaitable<tabrix::api::http::Response> redeem_browser_signin(SigninCallbackState& state,
                                                                                      CallbackQuery query);

/// The listener's one route: GET "/callback" (its query read as `CallbackQuery`, a key given
/// twice answered 400 by the query reader with the attempt left waiting), HEAD "/callback" (200,
/// the page's content type, no body, nothing taken), 405 for other methods, 404 elsewhere.
[[nodiscard]] std::shared_ptr<const tabrix::api::http::Handler> make_signin_routes(
    std::shared_ptr<SigninCallbackState> state);

/// Why a listener stopped.
enum class SigninStop : std::uint8_t { cancelled, done, timedOut };

/// Waits for the first of: `cancel` (stop now), `done` and then `kSigninGrace` more, and
/// `kSigninTimeLimit` after `began` on `clock` (stop now). A dropped sender counts as fired. The
/// three are looked at from a starting point `random` draws each time one wakes, so that none is
/// favoured when several are ready together; the others are then cancelled.
[[nodiscard]] boost::asio::awaitable<SigninStop> signin_listener_shutdown(platform::OneShotReceiver<bool> cancel,
                                                                         platform::OneShotReceiver<bool> done,
                                                                         std::shared_ptr<platform::Clock> clock,
                                                                         platform::Clock::time_point began,
                                                                         std::shared_ptr<platform::Random> random);

/// Serves `routes` on `acceptor` until `signin_listener_shutdown` gives, then stops the server
/// gracefully. A listener that is not open, or a server that cannot be started, ends it at once
/// with a warning (target "quorvia_desktop::signin", "the browser sign-in listener stopped", its
/// `error`).
[[nodiscard]] boost::asio::awaitable<void> run_signin_listener(
    boost::asio::ip::tcp::acceptor acceptor, std::shared_ptr<const tabrix::api::http::Handler> routes,
    platform::OneShotReceiver<bool> cancel, platform::OneShotReceiver<bool> done, SigninSources sources);

/// Starts an attempt for `app` (which must have its cloud connection and its runtime) and opens its
/// page through `handle`'s opener. The attempt before, if any, is cancelled first, whatever follows.
/// The error is a text: the cloud connection missing, the bind's or the port's, or the opener's
/// own (this attempt's listener then keeps running until a newer start or its time limit).
[[nodiscard]] std::expected<void, std::string> start_browser_signin(const std::shared_ptr<AppHandle>& handle,
                                                                    const std::shared_ptr<const App>& app,
                                                                    SigninSources sources = program_signin_sources());

}  // namespace qvr::shell
