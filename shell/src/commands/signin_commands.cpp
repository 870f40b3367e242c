// The browser sign-in command: it starts an attempt and answers as soon as the browser was asked
// to open the site; the outcome reaches the web views later as an event.

#include <memory>
#include <utility>

#include "commands/command_bodies.hpp"
#include "signin/browser_signin.hpp"

namespace qvr::shell::detail {

namespace {

namespace asio = boost::asio;

}  // namespace

asio::awaitable<BodyResult> signin_browser(std::shared_ptr<const App> app, IpcCall&) {
  auto started = start_browser_signin(app->handle, app);
  if (!started) co_return std::unexpected(connect::CmdError{"signin", std::move(started.error()), {}, {}, {}});
  co_return null_answer();
}

}  // namespace qvr::shell::detail
