#pragma once
// Which commands of the shell and its plugins each window may call, and the one scope the table
// carries: the URLs the opener accepts.
//
// A plugin command's identifier is "plugin:" + area + "|" + command ("plugin:dialog|open"). The
// shell runs one only when the table grants it to the calling window, web view and page. The
// program's own commands (identifiers without that prefix) stand outside the table: from a page
// of the program's own front end they always go to the dispatcher, which answers unknown ones
// itself; from any other page they are refused, since the table grants none of them.
//
// The table is built once, on the thread that builds the shell context, and only read afterwards:
// any number of threads may check calls at once. Nothing is compiled or allocated per check
// except the copy of the kept grants.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/config/label_pattern.hpp"
#include "tabrix-core/json/value.hpp"

namespace qvr::shell {

/// Which pages a grant admits: local ones (the program's own front end, as the shell serves it
/// from the embedded table), or remote ones whose whole URL `remote_url` accepts.
struct CallContext {
  /// Absent for the local context.
  std::optional<LabelPattern> remote_url;

  [[nodiscard]] static CallContext local() { return {}; }
  [[nodiscard]] bool is_local() const noexcept { return !remote_url; }
  friend bool operator==(const CallContext&, const CallContext&) = default;
};

/// Where a call comes from: a local page, or a remote one with its URL.
struct CallOrigin {
  /// Absent for a local page.
  std::optional<std::string> remote_url;

  [[nodiscard]] static CallOrigin local() { return {}; }
  [[nodiscard]] static CallOrigin remote(std::string url) { return {std::move(url)}; }
};

/// One grant of one command.
struct CommandGrant {
  /// A key into `CommandPermissions::command_scopes`; no grant of this program has one.
  std::optional<std::uint64_t> scope_id;
  /// Patterns over the calling window's label.
  std::vector<LabelPattern> windows;
  /// Patterns over the calling web view's label.
  std::vector<LabelPattern> webviews;
  CallContext context;
  friend bool operator==(const CommandGrant&, const CommandGrant&) = default;
};

/// The values a scope allows and denies. Each of the opener's is an object {"url": pattern}.
struct ScopeLists {
  std::vector<tabrix::core::json::Value> allow;
  std::vector<tabrix::core::json::Value> deny;
};

/// Where a granted call goes.
enum class CommandRoute : std::uint8_t {
  /// One of the program's own commands: to `dispatch_command`, the table not consulted.
  Dispatcher,
  /// A plugin command: to the plugin that owns the area, with the kept grants.
  Plugin,
};

/// A call that may go on.
struct CommandAccess {
  CommandRoute route = CommandRoute::Plugin;
  /// For a plugin command the grants that admit the call, in their stored order (never empty);
  /// empty for an own command from a local page.
  std::vector<CommandGrant> grants;
};

/// The refusal of a call: "Command {identifier} not allowed by ACL", the text the page receives as
/// the error of its call.
[[nodiscard]] std::string command_not_allowed(std::string_view identifier);

struct CommandPermissions {
  /// Identifier to its grants (never an empty list), in byte order of the identifiers; looked up
  /// by the whole identifier, exactly.
  std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed;
  /// Identifiers refused whatever `allowed` says, of the same shape.
  std::map<std::string, std::vector<CommandGrant>, std::less<>> denied;
  std::map<std::uint64_t, ScopeLists> command_scopes;
  /// Plugin name to the scope that bounds every call of that plugin.
  std::map<std::string, ScopeLists, std::less<>> global_scopes;
  /// Whether the program's own commands have a permission manifest; without one, local calls of
  /// them never consult the table.
  bool has_app_manifest = false;

  /// The decision for one IPC call, taken before the command runs. A plugin command (or an own
  /// command from a remote page) goes on when `denied` has no grant for the origin and `allowed`
  /// has grants whose context matches the origin and whose web-view patterns admit
  /// `webview_label` or whose window patterns admit `window_label`: those grants, with the route
  /// `Plugin` (`Dispatcher` for an own command). An own command from a local page goes to the
  /// dispatcher whatever the labels. Anything else is refused with `command_not_allowed`. No
  /// identifier is exempt: the shell's IPC has no channel-data command.
  [[nodiscard]] std::expected<CommandAccess, std::string> check_command_access(std::string_view identifier,
                                                                               std::string_view window_label,
                                                                               std::string_view webview_label,
                                                                               const CallOrigin& origin) const;

  /// Whether the opener may open `url` (with `application`, when one is named): refused when a
  /// deny entry's "url" pattern accepts it; allowed when an allow entry's "url" pattern accepts the
  /// whole URL and no application is named (no entry names one); refused otherwise.
  [[nodiscard]] bool check_opener_url(std::string_view url, std::optional<std::string_view> application) const;
};

/// The program's table: 105 plugin commands with 107 grants ("plugin:dialog|message" holds three
/// identical ones, one per dialog kind it shows), each grant for the window labels "doc-*",
/// "main", "signin" and "workbench-*" from local pages, with no web-view pattern and no scope;
/// the opener's global scope allows "mailto:*", "tel:*", "http://*" and "https://*". The
/// shell's own-version command is "plugin:app|shell_version".
[[nodiscard]] CommandPermissions build_command_permissions();

}  // namespace qvr::shell
