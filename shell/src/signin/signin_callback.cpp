// The browser's return to the sign-in listener: the one-time gate, the redeem and the tab's page.

#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <utility>

#include "cloud/cloud_log.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/http_client.hpp"
#include "shell/app_handle.hpp"
#include "cloud/cloud_proxy_state.hpp"
#include "cloud/signin_page.hpp"
#include "cloud/url.hpp"
#include "signin/browser_signin.hpp"
#include "tabrix-api/http/params/form.hpp"
#include "tabrix-api/state/server_settings.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/trace.hpp"

namespace qvr::shell {

namespace {

namespace asio = boost::asio;
namespace http = tabrix::api::http;
namespace trace = tabrix::core::trace;

// Emitted only when no reply comes back; a reply with an error status is told to the user but not
// logged here.
constexpr trace::EventDef kRedeemFailed{trace::Level::Warn, cloud::detail::kCloudLogTarget,
                                        "desktop sign-in redeem failed", cloud::detail::kCloudErrorField, __FILE__,
                                        __LINE__};

constexpr std::string_view kRedeemPath = "v1/auth/RedeemDesktopSignIn";
constexpr std::string_view kForeignLink =
    "This sign-in link doesn't belong to the app's request. Choose Sign in in the app again.";
constexpr std::string_view kBadAddress = "The app's sign-in address is not valid.";
constexpr std::string_view kUnreached = "The app could not reach Quorvia to finish signing in.";
constexpr std::string_view kExpired = "This sign-in has expired or was already used. Choose Sign in in the app again.";

// An absent key is left as "" instead of being rejected, so an incomplete link passes the reader,
// takes the attempt and ends with kForeignLink.
constexpr tabrix::api::ParamForm kCallbackParams[] = {
    tabrix::api::param<&CallbackQuery::code>("code").defaulted(),
    tabrix::api::param<&CallbackQuery::state>("state").defaulted(),
};
constexpr tabrix::api::QueryForm kCallbackQuery{kCallbackParams};

// The status is 200 for failures as well; the page's text carries the outcome.
http::Response page(std::string_view title, std::string_view message) {
  return http::text_response(200, cloud::kSigninPageType, cloud::signin_page(title, message));
}

// write_string adds the quotes and escapes, so a code of a"b goes out as "a\"b". Plain
// concatenation would let text from the query break the JSON.
std::string redeem_body(std::string_view code, std::string_view verifier) {
  std::string body = "{\"code\":";
  tabrix::core::json::write_string(body, code);
  body += ",\"codeVerifier\":";
  tabrix::core::json::write_string(body, verifier);
  body += '}';
  return body;
}

/// The redeem's outcome: none for success, else the failure's sentence.
asio::awaitable<std::optional<std::string>> redeem(const SigninCallbackState& state, std::string_view code) {
  const cloud::CloudProxyState& proxy = *state.proxy;
  auto url = cloud::resolve_url(proxy.bases.api_base, kRedeemPath);
  if (!url) co_return std::string(kBadAddress);
  const std::string& site = proxy.bases.site_origin;
  platform::HttpRequest request("POST", std::string(url->buffer()));
  request.header("origin", site)
      .header("referer", site + "/")
      .header("content-type", "application/json")
      .text_body(redeem_body(code, state.verifier));
  // Only the status counts: the body is dropped unread, which ends the connection.
  auto reply = co_await proxy.http_client->send_streamed(std::move(request), platform::HttpStreamLimits{});
  // No reply at all: the client's own message goes to the log, while the user gets the fixed
  // sentence.
  if (!reply) {
    trace::emit_values(kRedeemFailed, std::string_view(reply.error().message));
    co_return std::string(kUnreached);
  }
  // Copied out before the body is moved away and dropped.
  const unsigned status = reply->status;
  { const auto unread = std::move(reply->body); }
  if (status >= 200 && status <= 299) {
    // The cookies are in the jar already; a save that fails leaves them there for this run.
    if (proxy.session && proxy.cookie_jar && proxy.pool) {
      // The save runs on the blocking pool so that it does not hold up the runtime's threads, and
      // the lambda keeps its own copies of the session and jar pointers. It is awaited, so the
      // save is over before the done signal and the signed-in event go out.
      auto saving = proxy.pool->run([session = proxy.session, jar = proxy.cookie_jar] { session->save(*jar); });
      (void)co_await std::move(saving);
    }
    co_return std::nullopt;
  }
  // Only 401 has a sentence of its own; other failures name their status, so 503 gives "Signing in
  // failed (503)."
  if (status == 401) co_return std::string(kExpired);
  co_return "Signing in failed (" + std::to_string(status) + "). Choose Sign in in the app again.";
}

class SigninRoutes final : public http::Handler {
 public:
  explicit SigninRoutes(std::shared_ptr<SigninCallbackState> state)
      : state_(std::move(state)), settings_(tabrix::api::default_server_settings()) {}

  [[nodiscard]] const tabrix::api::ServerSettings& settings() const override { return settings_; }

  // The path is checked before the method, so a POST to another path gets 404 and only "/callback"
  // can answer 405.
  asio::awaitable<http::Response> serve(const http::Request& request, http::RequestBody&) const override {
    if (request.path() != "/callback") co_return http::empty_response(404);
    // A prefetch or a link scanner asks with HEAD: it learns the page's type and spends nothing.
    if (request.method == "HEAD") co_return http::text_response(200, cloud::kSigninPageType, "");
    if (request.method != "GET") {
      http::Response refused = http::empty_response(405);
      refused.fields.add("allow", "GET,HEAD");
      co_return refused;
    }
    // Read before the gate is touched: a query the reader rejects returns here with the done
    // sender still in place, so a later callback can take the attempt.
    auto query = read_callback_query(request.target);
    if (!query) co_return http::text_response(query.error().kStatus, query.error().kContentType, query.error().body());
    auto redeeming = redeem_browser_signin(*state_, std::move(*query));
    co_return co_await std::move(redeeming);
  }

 private:
  static std::expected<CallbackQuery, tabrix::api::QueryRejection> read_callback_query(std::string_view target) {
    const std::vector<tabrix::api::QueryPair> pairs = tabrix::api::decode_query_pairs(tabrix::api::target_query(target));
    CallbackQuery query;
    if (auto read = tabrix::api::read_query_form(pairs, &query, kCallbackQuery); !read)
      return std::unexpected(std::move(read.error()));
    return query;
  }

  // Shared by the listener's requests. serve is const, but what it points to changes: the done
  // sender is taken out under the state's mutex.
  std::shared_ptr<SigninCallbackState> state_;
  tabrix::api::ServerSettings settings_;
};

}  // namespace

// Runs in a fixed order: take the sender, check the link, redeem, signal done, send the event,
// give the page. Whoever takes the sender owns the attempt and reports its end exactly once, as
// success or failure.
asio::awaitable<http::Response> redeem_browser_signin(SigninCallbackState& state, CallbackQuery query) {
  std::optional<platform::OneShotSender<bool>> done;
  {
    // The block ends the lock before the first co_await, so it is not held while the cloud is
    // asked. The exchange matters: moving from an optional leaves it engaged, so with a plain move
    // a second callback would find a sender and redeem again.
    std::lock_guard lock(state.mutex);
    done = std::exchange(state.done, std::nullopt);
  }
  if (!done) co_return page("Already handled", "This sign-in was already used. You can close this tab.");

  std::optional<std::string> failure;
  // A link that fails this check never reaches the cloud, so its code is not sent anywhere.
  if (query.state.empty() || query.state != state.state || query.code.empty()) {
    failure = std::string(kForeignLink);
  } else {
    // redeem only views the code; query lives in this coroutine's frame and so outlasts the wait.
    auto redeeming = redeem(state, query.code);
    failure = co_await std::move(redeeming);
  }
  // Sent on failure too, since the attempt is over either way. It starts the listener's 2 s grace,
  // which therefore counts from the end of the redeem and not from the browser's arrival.
  done->send(true);

  if (!failure) {
    (void)state.handle->emit_event(kSignedInEvent, "null");
    co_return page("Signed in", "Quorvia Desktop is signed in. You can close this tab and go back to the app.");
  }
  // The failure event carries the same sentence as the page, as a JSON string; the success event
  // carries null.
  std::string payload;
  tabrix::core::json::write_string(payload, *failure);
  (void)state.handle->emit_event(kSigninFailedEvent, std::move(payload));
  co_return page("Not signed in", *failure);
}

std::shared_ptr<const http::Handler> make_signin_routes(std::shared_ptr<SigninCallbackState> state) {
  return std::make_shared<const SigninRoutes>(std::move(state));
}

}  // namespace qvr::shell
