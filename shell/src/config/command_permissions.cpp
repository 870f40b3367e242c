/*
 * Builds the table of plugin commands the front end may call and from which windows, and answers
 * checks against it. The constant lists are expanded into grants keyed by "plugin:area|command",
 * and an access check looks up that same string, so a spelling slip in a list refuses the command.
 * Denials are consulted before grants, so a denial whose context fits wins over any grant.
 * Addresses to open pass a second gate with its own deny and allow patterns.
 */
#include "shell/config/command_permissions.hpp"

#include <array>
#include <span>

namespace qvr::shell {

namespace {

// The operations the front end may reach, by area. Of the window area only `close`, `set_title`
// and `internal_toggle_maximize` change a window; nothing that moves, sizes, shows or hides one
// is granted, and nothing of the file-system, updater or start-at-sign-in plugins.
namespace granted {
constexpr std::string_view kApp[] = {"bundle_type",       "identifier",      "name",
                                     "register_listener", "remove_listener", "supports_multiple_windows",
                                     "version",           "shell_version"};
constexpr std::string_view kDialog[] = {"message", "open", "save"};
constexpr std::string_view kEvent[] = {"emit", "emit_to", "listen", "unlisten"};
constexpr std::string_view kImage[] = {"from_bytes", "from_path", "new", "rgba", "size"};
constexpr std::string_view kLog[] = {"log"};
constexpr std::string_view kMenu[] = {"append",
                                      "create_default",
                                      "get",
                                      "insert",
                                      "is_checked",
                                      "is_enabled",
                                      "items",
                                      "new",
                                      "popup",
                                      "prepend",
                                      "remove",
                                      "remove_at",
                                      "set_accelerator",
                                      "set_as_app_menu",
                                      "set_as_help_menu_for_nsapp",
                                      "set_as_window_menu",
                                      "set_as_windows_menu_for_nsapp",
                                      "set_checked",
                                      "set_enabled",
                                      "set_icon",
                                      "set_text",
                                      "text"};
// Granting the command does not settle which addresses may be opened; `check_opener_url` judges
// those against the opener scope.
constexpr std::string_view kOpener[] = {"open_url"};
constexpr std::string_view kPath[] = {"basename", "dirname",   "extname", "is_absolute",
                                      "join",     "normalize", "resolve", "resolve_directory"};
constexpr std::string_view kProcess[] = {"restart"};
// The same command name may stand in several areas, since the area is part of the key:
// "plugin:resources|close" and "plugin:window|close" are separate grants.
constexpr std::string_view kResources[] = {"close"};
constexpr std::string_view kTray[] = {"get_by_id",
                                      "new",
                                      "remove_by_id",
                                      "set_icon",
                                      "set_icon_as_template",
                                      "set_icon_with_as_template",
                                      "set_menu",
                                      "set_show_menu_on_left_click",
                                      "set_temp_dir_path",
                                      "set_title",
                                      "set_tooltip",
                                      "set_visible"};
constexpr std::string_view kWebview[] = {"create_webview_window", "get_all_webviews", "internal_toggle_devtools",
                                         "set_webview_zoom",      "webview_position", "webview_size"};
constexpr std::string_view kWindowState[] = {"filename", "restore_state", "save_window_state"};
constexpr std::string_view kWindow[] = {"activity_name",
                                        "available_monitors",
                                        "close",
                                        "current_monitor",
                                        "cursor_position",
                                        "get_all_windows",
                                        "inner_position",
                                        "inner_size",
                                        "internal_toggle_maximize",
                                        "is_always_on_top",
                                        "is_closable",
                                        "is_decorated",
                                        "is_enabled",
                                        "is_focused",
                                        "is_fullscreen",
                                        "is_maximizable",
                                        "is_maximized",
                                        "is_minimizable",
                                        "is_minimized",
                                        "is_resizable",
                                        "is_visible",
                                        "monitor_from_point",
                                        "outer_position",
                                        "outer_size",
                                        "primary_monitor",
                                        "scale_factor",
                                        "scene_identifier",
                                        "set_title",
                                        "theme",
                                        "title"};
}  // namespace granted

// `commands` only views one of the arrays above, which have static storage, so an entry stays
// valid for the whole run.
struct GrantedArea {
  std::string_view area;
  std::span<const std::string_view> commands;
};

// A list in `granted` has no effect until it is named here. `area` goes into the identifier
// exactly as written, hyphen included: the first entry of `kWindowState` becomes
// "plugin:window-state|filename".
constexpr GrantedArea kGrantedAreas[] = {
    {"app", granted::kApp},
    {"dialog", granted::kDialog},
    {"event", granted::kEvent},
    {"image", granted::kImage},
    {"log", granted::kLog},
    {"menu", granted::kMenu},
    {"opener", granted::kOpener},
    {"path", granted::kPath},
    {"process", granted::kProcess},
    {"resources", granted::kResources},
    {"tray", granted::kTray},
    {"webview", granted::kWebview},
    {"window-state", granted::kWindowState},
    {"window", granted::kWindow},
};

constexpr std::string_view kPluginPrefix = "plugin:";
// The message, question and confirmation dialogs are each granted through this one command.
constexpr std::string_view kDialogMessage = "plugin:dialog|message";
constexpr std::size_t kDialogMessageGrants = 3;
// A pattern without a star must equal the whole label. "doc-3f" fits "doc-*", while "signin-2"
// fits none of these and so gets no grant.
constexpr std::array<std::string_view, 4> kWindowPatterns{"doc-*", "main", "signin", "workbench-*"};
constexpr std::array<std::string_view, 4> kOpenerUrls{"mailto:*", "tel:*", "http://*", "https://*"};

// Only window patterns are added, with no webview pattern, so these grants are won through the
// window's label.
CommandGrant front_end_grant() {
  CommandGrant grant;
  for (std::string_view pattern : kWindowPatterns) grant.windows.push_back(LabelPattern::compile(pattern));
  return grant;
}

bool context_admits(const CallContext& context, const CallOrigin& origin) {
  // If either side is local, both must be: a local context refuses a call with a remote URL, and a
  // remote context refuses a call without one. The URL match below is reached only when neither
  // side is local.
  if (context.is_local() || !origin.remote_url) return context.is_local() && !origin.remote_url;
  return context.remote_url->matches(*origin.remote_url);
}

// An empty list matches nothing, so a grant with neither webview nor window patterns admits no
// caller.
bool any_label_matches(const std::vector<LabelPattern>& patterns, std::string_view label) {
  for (const LabelPattern& pattern : patterns)
    if (pattern.matches(label)) return true;
  return false;
}

// A scope value's "url" pattern accepts `url`. Scope values are few and checked once per opener
// call, so their patterns are compiled where they are used.
bool url_entry_accepts(const tabrix::core::json::Value& entry, std::string_view url) {
  // An entry that is not an object, or has no text under "url", accepts nothing: it blocks no
  // address in a deny list and opens none in an allow list.
  const auto* object = entry.if_object();
  if (object == nullptr) return false;
  const std::optional<std::string_view> pattern = object->find_text("url");
  return pattern && LabelPattern::compile(*pattern).matches(url);
}

}  // namespace

// A denied command and one that was simply not granted get this same text, so a caller cannot tell
// the two apart.
std::string command_not_allowed(std::string_view identifier) {
  return "Command " + std::string(identifier) + " not allowed by ACL";
}

std::expected<CommandAccess, std::string> CommandPermissions::check_command_access(std::string_view identifier,
                                                                                   std::string_view window_label,
                                                                                   std::string_view webview_label,
                                                                                   const CallOrigin& origin) const {
  const bool own_command = !identifier.starts_with(kPluginPrefix);
  const CommandRoute route = own_command ? CommandRoute::Dispatcher : CommandRoute::Plugin;
  // Without an app manifest, the app's own commands called locally skip both lists. This is the
  // one success that carries no grants, so an empty `grants` does not mean refusal.
  if (own_command && !origin.remote_url && !has_app_manifest) return CommandAccess{route, {}};

  // Labels play no part in a denial: once its context admits the origin, the command is refused
  // whichever window asked.
  if (const auto refused = denied.find(identifier); refused != denied.end())
    for (const CommandGrant& grant : refused->second)
      if (context_admits(grant.context, origin)) return std::unexpected(command_not_allowed(identifier));

  CommandAccess access{route, {}};
  // Either label is enough, the webview's or the window's. The search goes on past the first
  // match, because the answer carries each grant that applies.
  if (const auto granted = allowed.find(identifier); granted != allowed.end())
    for (const CommandGrant& grant : granted->second)
      if (context_admits(grant.context, origin) &&
          (any_label_matches(grant.webviews, webview_label) || any_label_matches(grant.windows, window_label)))
        access.grants.push_back(grant);
  // Reached empty both for an identifier with no entry, such as "plugin:window|minimize" in the
  // table built below, and for a known one called from a window or origin that no grant covers.
  if (access.grants.empty()) return std::unexpected(command_not_allowed(identifier));
  return access;
}

// Refusal is the default: with no opener scope, or no allow entry that fits, the answer is false.
// Deny entries come first so that an address fitting both lists is refused.
bool CommandPermissions::check_opener_url(std::string_view url, std::optional<std::string_view> application) const {
  const auto scope = global_scopes.find("opener");
  if (scope == global_scopes.end()) return false;
  for (const tabrix::core::json::Value& entry : scope->second.deny)
    if (url_entry_accepts(entry, url)) return false;
  // Naming an application to open the address with is refused outright, so the allow list matters
  // only for calls that leave it unset.
  if (application) return false;
  for (const tabrix::core::json::Value& entry : scope->second.allow)
    if (url_entry_accepts(entry, url)) return true;
  return false;
}

// Fills in grants and the opener's allow list only; no denial is added here.
CommandPermissions build_command_permissions() {
  CommandPermissions permissions;
  for (const GrantedArea& area : kGrantedAreas) {
    for (std::string_view command : area.commands) {
      std::string identifier = std::string(kPluginPrefix) + std::string(area.area) + "|" + std::string(command);
      // This comparison has to come before the next statement, which moves `identifier` into the
      // map. The message dialog gets three equal grants, and an admitted check returns all three.
      const std::size_t grants = identifier == kDialogMessage ? kDialogMessageGrants : 1;
      // A command listed twice in an area would reuse its list and gain a further grant, not
      // replace the first.
      std::vector<CommandGrant>& list = permissions.allowed[std::move(identifier)];
      for (std::size_t i = 0; i < grants; ++i) list.push_back(front_end_grant());
    }
  }
  ScopeLists opener;
  // Each pattern is wrapped as an object with a "url" member, the shape `url_entry_accepts` reads;
  // a bare string would match nothing.
  for (std::string_view url : kOpenerUrls) opener.allow.emplace_back(tabrix::core::json::Object{{"url", url}});
  permissions.global_scopes.emplace("opener", std::move(opener));
  return permissions;
}

}  // namespace qvr::shell
