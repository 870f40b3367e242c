/*
 * Builds the shell's fixed description at start: configuration, package data, command permissions,
 * front-end assets and the default window icon. build_shell_context_on_thread runs
 * build_shell_context on a thread with a stack size of its own and waits for it, so the caller
 * sees an ordinary blocking call. Built-in text that does not parse ends the process, a throw
 * during the build comes back as an error, and an unusable icon is only logged and leaves the icon
 * empty.
 */
#include "shell/state/shell_context.hpp"

#include <pthread.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "tabrix-core/desktop/version_status.hpp"
#include "tabrix-core/trace.hpp"

// The web fonts' origins are settings of the build (QVR_FONT_FILES_ORIGIN and
// QVR_FONT_STYLES_ORIGIN, defined by shell/CMakeLists.txt); this build bundles its fonts and leaves
// them empty.

namespace qvr::shell {

namespace {

namespace trace = tabrix::core::trace;

// The names pair by position with the values given to emit_if_enabled: the icon's key, then the
// error.
constexpr std::string_view kDefaultIconFields[] = {"key", "error"};
constexpr trace::EventDef kDefaultIconUnreadable{trace::Level::Warn,
                                                 "qvr_shell::config",
                                                 "the default window icon could not be read; windows go without one",
                                                 kDefaultIconFields,
                                                 __FILE__,
                                                 __LINE__};

constexpr std::string_view kShellProductName = "Quorvia";
// Must parse as a semantic version, or build_shell_context aborts.
constexpr std::string_view kShellVersion = tabrix::core::kDesktopVersion;
constexpr std::string_view kShellIdentifier = "com.quorvia.desktop";
constexpr std::string_view kShellDevUrl = "https://localhost:4210/";

// Aborts instead of throwing: build_context_thread catches every exception, so a throw would come
// back as an ordinary failed build. The lengths are passed as precisions because a string_view
// need not end in a null character.
[[noreturn]] void context_fatal(std::string_view what, std::string_view text) {
  std::fprintf(stderr, "quorvia-desktop: the built-in %.*s \"%.*s\" does not parse\n", static_cast<int>(what.size()),
               what.data(), static_cast<int>(text.size()), text.data());
  std::abort();
}

// A whole decimal number of at most `max`, without sign or leading zeros (other than "0").
std::optional<std::uint64_t> context_number(std::string_view text, std::uint64_t max) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing text such as "12a"; a value too large for 64 bits already shows
  // as an error from from_chars.
  if (error != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion version;
  // The build part is cut off first because it may itself hold a dash: "1.2.3+a-b" has build "a-b"
  // and no pre-release.
  if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    version.build = text.substr(plus + 1);
    if (version.build.empty()) return std::nullopt;
    text = text.substr(0, plus);
  }
  if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    version.pre_release = text.substr(dash + 1);
    if (version.pre_release.empty()) return std::nullopt;
    text = text.substr(0, dash);
  }
  std::uint64_t* const parts[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t dot = i < 2 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    const auto number = context_number(text.substr(0, dot), UINT64_MAX);
    if (!number) return std::nullopt;
    *parts[i] = *number;
    // After the last part dot + 1 is one past the end, where substr would throw; min keeps it at
    // the end.
    text = text.substr(std::min(dot + 1, text.size()));
  }
  return version;
}

// "scheme://host[:port][path]": enough for the one built-in URL, whose text the tests check.
std::optional<ShellUrl> parse_shell_url(std::string_view text) {
  // For kShellDevUrl the parts are scheme "https", host "localhost", port 4210 and path "/"; a URL
  // with no slash after its authority gets the path "/" too.
  const std::size_t colon = text.find("://");
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  ShellUrl url{std::string(text.substr(0, colon)), {}, std::nullopt, {}};
  std::string_view rest = text.substr(colon + 3);
  const std::size_t path = std::min(rest.find('/'), rest.size());
  std::string_view authority = rest.substr(0, path);
  url.path = path < rest.size() ? rest.substr(path) : "/";
  // A colon promises a port: an empty one, 0 or one above 65535 refuses the whole URL, while no
  // colon leaves the port unset.
  if (const std::size_t port = authority.rfind(':'); port != std::string_view::npos) {
    const auto number = context_number(authority.substr(port + 1), 65535);
    if (!number || *number == 0) return std::nullopt;
    url.port = static_cast<std::uint16_t>(*number);
    authority = authority.substr(0, port);
  }
  if (authority.empty()) return std::nullopt;
  url.host = authority;
  return url;
}

std::string policy_sources_with(std::string_view sources, std::string_view origin) {
  std::string text(sources);
  if (!origin.empty()) text.append(" ").append(origin);
  return text;
}

WindowConfig main_window_config() {
  WindowConfig window;
  window.label = "main";
  window.create = true;
  window.url = "index.html";
  window.title = kShellProductName;
  window.size = {1440, 900};
  window.min_size = WindowSize{1024, 640};
  window.drag_drop_enabled = false;
  return window;
}

// The icon size the window system asks for. Linux has no system metric for it; the default
// icon is drawn at this size.
int system_icon_size() noexcept { return kDefaultIconSize; }

// Lives on the waiting caller's stack: the thread reads table and fills context, and the caller
// looks at context only after the join.
struct ContextThread {
  FrontendAssetTable table;
  std::optional<ShellContext> context;
};

void* build_context_thread(void* argument) {
  auto* work = static_cast<ContextThread*>(argument);
  try {
    work->context.emplace(build_shell_context(work->table));
  } catch (...) {
    // Left empty: the caller reports the failed build rather than the process ending here.
  }
  return nullptr;
}

}  // namespace

// The pointer leads into windows, so it holds only until that list changes; an unknown label gives
// null.
const WindowConfig* ShellConfig::window(std::string_view label) const noexcept {
  for (const WindowConfig& w : windows)
    if (w.label == label) return &w;
  return nullptr;
}

SecurityPolicy build_security_policy(std::string_view font_files_origin, std::string_view font_styles_origin) {
  SecurityPolicy policy;
  const std::pair<std::string_view, std::string> directives[] = {
      {"connect-src", "'self' ipc: http://ipc.localhost http://127.0.0.1:* ws://127.0.0.1:*"},
      {"default-src", "'self'"},
      {"font-src", policy_sources_with("'self' data:", font_files_origin)},
      {"frame-ancestors", "'none'"},
      {"img-src", "'self' data: blob:"},
      {"object-src", "'none'"},
      {"script-src", "'self'"},
      {"style-src", policy_sources_with("'self' 'unsafe-inline'", font_styles_origin)},
      {"worker-src", "'self' blob:"},
  };
  for (const auto& [name, sources] : directives) policy.directives.insert_or_assign(std::string(name), sources);
  // Browsers ignore 'unsafe-inline' in a directive that also carries a nonce or a hash, so adding
  // either to style-src would block inline styles.
  policy.never_modified = {"style-src"};
  return policy;
}

std::optional<RgbaImage> load_default_window_icon(const std::optional<std::vector<std::uint8_t>>& png, int icon_size) {
  const auto size = static_cast<std::uint32_t>(icon_size > 0 ? icon_size : kDefaultIconSize);
  const auto unreadable = [](std::string_view error) {
    trace::emit_if_enabled(kDefaultIconUnreadable, kDefaultWindowIconKey, error);
    return std::nullopt;
  };
  if (!png) return unreadable("no such file in the embedded front end");
  std::optional<RgbaImage> icon = decode_png_rgba(*png);
  if (!icon) return unreadable("not an 8-bit RGB or RGBA PNG image");
  // Both sides must match exactly, as nothing here scales the image.
  if (icon->width != size || icon->height != size) return unreadable("not of the system's icon size");
  return icon;
}

ShellContext build_shell_context(FrontendAssetTable table) {
  const std::optional<SemanticVersion> version = parse_semantic_version(kShellVersion);
  if (!version) context_fatal("version", kShellVersion);
  std::optional<ShellUrl> dev_url = parse_shell_url(kShellDevUrl);
  if (!dev_url) context_fatal("development URL", kShellDevUrl);

  ShellContext context;
  ShellConfig& config = context.config;
  config.product_name = kShellProductName;
  config.version = kShellVersion;
  config.identifier = kShellIdentifier;
  config.windows.push_back(main_window_config());
  config.security_policy = build_security_policy(QVR_FONT_FILES_ORIGIN, QVR_FONT_STYLES_ORIGIN);
  config.dev_url = std::move(*dev_url);
  config.frontend_dist = "../../frontend/dist/desktop/browser";
  config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                         "icons/icon.ico"};

  context.package =
      PackageInfo{std::string(kShellProductName), *version, "",
                  "Quorvia on the desktop: reports over the data of this computer, in a window", "quorvia-desktop"};
  context.permissions = build_command_permissions();
  context.assets = std::make_shared<AssetProvider>(table);
  // Read through the provider just made, so assets must be set first.
  context.default_window_icon =
      load_default_window_icon(context.assets->find_asset(kDefaultWindowIconKey), system_icon_size());
  return context;
}

std::expected<ShellContext, std::string> build_shell_context_on_thread(FrontendAssetTable table) {
  ContextThread work{table, std::nullopt};
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return std::unexpected(std::string(kShellContextThreadRefused));
  int error = ::pthread_attr_setstacksize(&attributes, kShellContextStackBytes);
  pthread_t thread;
  // These calls return their error instead of setting errno. A failed step skips the next, and the
  // attributes are destroyed either way; the thread is joined only if it was made.
  if (error == 0) error = ::pthread_create(&thread, &attributes, build_context_thread, &work);
  ::pthread_attr_destroy(&attributes);
  if (error != 0) return std::unexpected(std::string(kShellContextThreadRefused));
  ::pthread_join(thread, nullptr);
  if (!work.context) return std::unexpected(std::string(kShellContextBuildFailed));
  return std::move(*work.context);
}

}  // namespace qvr::shell
