// The start of a browser sign-in: the attempt's secrets, its listener and the site's page.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "platform/sha256.hpp"
#include "shell/app_handle.hpp"
#include "cloud/cloud_proxy_state.hpp"
#include "shell/config/command_permissions.hpp"
#include "signin/browser_signin.hpp"
#include "shell/state/app.hpp"
#include "state/app_runtime.hpp"
#include "shell/state/signin_slot.hpp"
#include "tabrix-core/text/base64url.hpp"

namespace qvr::shell {

namespace {

namespace asio = boost::asio;

std::string secret_text(platform::TokenSource& tokens) {
  std::array<std::uint8_t, 32> bytes{};
  tokens.fill(bytes);
  return tabrix::core::encode_base64url(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

/// The loopback listener on a port the system picks, and that port; the socket's error text else.
std::expected<std::pair<asio::ip::tcp::acceptor, std::uint16_t>, std::string> listen_on_loopback(
    const asio::any_io_executor& executor) {
  asio::ip::tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  const asio::ip::tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  acceptor.open(loopback.protocol(), ec);
  if (!ec) acceptor.bind(loopback, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec.message());
  const std::uint16_t port = acceptor.local_endpoint(ec).port();
  if (ec) return std::unexpected(ec.message());
  return std::pair{std::move(acceptor), port};
}

/// The opener's own rule, as the window system applies it to every page's request.
bool opener_admits(const std::string& url) {
  static const CommandPermissions permissions = build_command_permissions();
  return permissions.check_opener_url(url, std::nullopt);
}

}  // namespace

SigninSources program_signin_sources() {
  return {platform::real_clock(), platform::secure_token_source(), platform::entropy_random()};
}

SigninSecrets draw_signin_secrets(platform::TokenSource& tokens) {
  SigninSecrets secrets;
  secrets.verifier = secret_text(tokens);
  secrets.state = secret_text(tokens);
  return secrets;
}

std::string signin_challenge(std::string_view verifier) {
  const std::array<std::uint8_t, 32> digest = platform::sha256_digest(verifier);
  return tabrix::core::encode_base64url(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string signin_page_url(std::string_view site_origin, std::uint16_t port, std::string_view state,
                            std::string_view challenge) {
  while (site_origin.ends_with('/')) site_origin.remove_suffix(1);
  std::string url(site_origin);
  url += "/desktop-signin?port=";
  url += std::to_string(port);
  url += "&state=";
  url += state;
  url += "&challenge=";
  url += challenge;
  return url;
}

std::expected<void, std::string> start_browser_signin(const std::shared_ptr<AppHandle>& handle,
                                                      const std::shared_ptr<const App>& app, SigninSources sources) {
  // Without its proxy the program has no client to redeem with, so no attempt could end well.
  if (!app->cloud || !app->cloud->http_client || !app->runtime || !app->signin_slot)
    return std::unexpected(std::string("the cloud connection is not running"));
  // The earlier attempt stops before anything of this one is tried, so that a bind that fails
  // leaves no listener waiting either.
  if (std::optional<platform::OneShotSender<bool>> earlier = app->signin_slot->take()) (void)earlier->send(true);
  SigninSecrets secrets = draw_signin_secrets(*sources.tokens);
  auto listening = listen_on_loopback(app->runtime->executor);
  if (!listening) return std::unexpected(std::move(listening.error()));
  auto [acceptor, port] = std::move(*listening);
  const std::string url =
      signin_page_url(app->cloud->bases.site_origin, port, secrets.state, signin_challenge(secrets.verifier));

  auto [cancel_sender, cancel_receiver] = platform::make_oneshot<bool>(app->runtime->executor);
  auto [done_sender, done_receiver] = platform::make_oneshot<bool>(app->runtime->executor);
  // A start that overlapped this one may have put its signal in meanwhile: it is dropped, which
  // its attempt reads as fired.
  app->signin_slot->put(std::move(cancel_sender));

  auto state = std::make_shared<SigninCallbackState>();
  state->handle = handle;
  state->proxy = app->cloud;
  state->verifier = std::move(secrets.verifier);
  state->state = std::move(secrets.state);
  state->done.emplace(std::move(done_sender));
  asio::co_spawn(app->runtime->executor,
                 run_signin_listener(std::move(acceptor), make_signin_routes(std::move(state)),
                                     std::move(cancel_receiver), std::move(done_receiver), std::move(sources)),
                 asio::detached);

  if (!opener_admits(url)) return std::unexpected(std::string("the sign-in address is not one the opener may open"));
  if (auto opened = handle->open_url(url); !opened) return std::unexpected(std::move(opened.error()));
  return {};
}

}  // namespace qvr::shell
