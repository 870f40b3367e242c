/*
 * Tables of cases pin down how a request path becomes a command name, and when a call counts as
 * local rather than remote.
 */
#include "shell-gtk/ipc_scheme.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qvr::shell::gtk {
namespace {

TEST(IpcCommandName, TakesThePathAfterItsSlashPercentDecoded) {
  struct Case {
    std::string_view path;
    std::optional<std::string> name;
  };
  // An escaped slash is refused like a plain one, so "/a%2Fb" gives no name, as "/a/b" does; so do
  // an escaped NUL and a cut or non-hex escape.
  const Case cases[] = {
      {"/host_info", "host_info"},
      {"/plugin:window%7Cclose", "plugin:window|close"},
      {"/plugin:window|close", "plugin:window|close"},
      {"/plugin%3Adialog%7copen", "plugin:dialog|open"},
      {"/", std::nullopt},
      {"", std::nullopt},
      {"host_info", std::nullopt},
      {"/a/b", std::nullopt},
      {"/a%2Fb", std::nullopt},
      {"/a%00b", std::nullopt},
      {"/a%2", std::nullopt},
      {"/a%", std::nullopt},
      {"/a%zz", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ipc_command_name(c.path), c.name) << c.path;
}

TEST(IpcCallOrigin, LocalOnlyForAnOwnPageWithItsOrigin) {
  struct Case {
    std::string_view view;
    std::optional<std::string_view> origin;
    bool local;
  };
  const Case cases[] = {
      {"qvr://localhost/index.html#/x", "qvr://localhost", true},
      {"qvr://localhost/index.html", std::nullopt, false},
      {"qvr://localhost/index.html", "null", false},
      {"qvr://localhost/index.html", "https://example.org", false},
      {"qvr://localhost.evil/index.html", "qvr://localhost", false},
      {"qvr://localhostx/", "qvr://localhost", false},
      {"https://example.org/", "qvr://localhost", false},
  };
  for (const Case& c : cases) {
    const CallOrigin origin = ipc_call_origin(c.view, c.origin);
    EXPECT_EQ(!origin.remote_url.has_value(), c.local) << c.view;
    if (origin.remote_url) {
      EXPECT_EQ(*origin.remote_url, c.view);
    }
  }
}

}  // namespace
}  // namespace qvr::shell::gtk
