#pragma once
// The record the shell starts from: the program's configuration (identity, the main window, the
// pages' content security policy, where the front end comes from, the bundle's icon files), its
// package information, the default window icon, the command permissions of the windows and the
// provider over the embedded front end.
//
// Everything in it is fixed when the program is built; the builder reads no file and no setting.
// The only thing it takes from the running program is the default window icon, drawn from the
// embedded table. The program's start builds it once, on a thread of its own with an 8 MiB stack
// (`build_shell_context_on_thread`), and moves it into the shell, which owns it until the process
// ends and never changes it. A built record may be read from any number of threads at once.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/assets/asset_provider.hpp"
#include "shell/assets/asset_table.hpp"
#include "shell/config/command_permissions.hpp"
#include "shell/config/png_image.hpp"
#include "shell/assets/security_policy.hpp"
#include "tabrix-core/json/value.hpp"

namespace qvr::shell {

/// A semantic version: "MAJOR.MINOR.PATCH", optionally "-PRE" and "+BUILD"; empty texts for
/// none.
struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;
  std::string build;
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

/// The parts of an absolute URL that the shell uses; the port only when the text names one.
struct ShellUrl {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string path;
  friend bool operator==(const ShellUrl&, const ShellUrl&) = default;
};

struct WindowSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const WindowSize&, const WindowSize&) = default;
};

struct WindowPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const WindowPosition&, const WindowPosition&) = default;
};

/// One window of the configuration, in logical pixels. The defaults are the shell's own: a
/// visible, decorated, resizable window that can be maximised, minimised and closed, focused
/// when made, placed by the window system, of any size above its minimum.
struct WindowConfig {
  std::string label;
  /// Whether the shell makes this window when it starts.
  bool create = true;
  /// The page, a key of the embedded front end ("index.html").
  std::string url;
  std::string title;
  WindowSize size;
  std::optional<WindowSize> min_size;
  std::optional<WindowSize> max_size;
  std::optional<WindowPosition> position;
  bool visible = true;
  bool decorated = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool focus = true;
  bool center = false;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  /// Whether the shell takes drops on the window as its own events; off, drops reach the page as
  /// ordinary drag-and-drop events.
  bool drag_drop_enabled = true;
  friend bool operator==(const WindowConfig&, const WindowConfig&) = default;
};

/// Where updates come from and the key that checks their signatures.
struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string public_key;
  friend bool operator==(const UpdaterSettings&, const UpdaterSettings&) = default;
};

struct ShellConfig {
  std::string product_name;
  std::string version;
  /// Names the program's data folder and its runtime folder.
  std::string identifier;
  /// The windows the configuration lists: "main" alone.
  std::vector<WindowConfig> windows;
  SecurityPolicy security_policy;
  /// Where a development build's front end is served from; unused on Linux.
  ShellUrl dev_url;
  /// The built front end's folder, relative to the configuration's folder; unused on Linux,
  /// where the front end is embedded.
  std::string frontend_dist;
  /// The bundle's icon files, relative to the same folder, in the bundle's order.
  std::vector<std::string> bundle_icons;
  /// Plugin name to its settings: none, since the start registers the plugins configured.
  std::map<std::string, tabrix::core::json::Value, std::less<>> plugins;
  /// Absent in this build, so the update commands answer that updates are not configured.
  std::optional<UpdaterSettings> updater;

  /// The window of `label`, or nullptr.
  [[nodiscard]] const WindowConfig* window(std::string_view label) const noexcept;
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
  friend bool operator==(const PackageInfo&, const PackageInfo&) = default;
};

struct ShellContext {
  ShellConfig config;
  PackageInfo package;
  /// The application icon's bytes: none.
  std::optional<std::vector<std::uint8_t>> app_icon;
  /// For windows without an icon of their own, and the tray; none when it could not be read.
  std::optional<RgbaImage> default_window_icon;
  /// None: the tray takes the default window icon.
  std::optional<RgbaImage> tray_icon;
  CommandPermissions permissions;
  /// The provider over the embedded table, shared by everything that serves the front end.
  std::shared_ptr<AssetProvider> assets;
  /// Scripts the plugins add to every page: none.
  std::vector<std::string> plugin_page_scripts;
};

/// The key of the default window icon in the embedded table.
inline constexpr std::string_view kDefaultWindowIconKey = "/icons/quorvia-32.png";
/// The icon size the window system asks for; a size of zero or less stands for this one.
inline constexpr int kDefaultIconSize = 32;
/// The stack of the builder's thread.
inline constexpr std::size_t kShellContextStackBytes = std::size_t{8} << 20;

/// The pages' policy: nine directives, "font-src" and "style-src" followed by the web fonts'
/// file and stylesheet origins when those are not empty (after one space); "style-src" is never
/// modified. The program passes the build's settings, empty in this build (the fonts are
/// bundled).
[[nodiscard]] SecurityPolicy build_security_policy(std::string_view font_files_origin,
                                                   std::string_view font_styles_origin);

/// The default window icon from `png` (the table's file, or nothing when it has none) at
/// `icon_size` pixels square (zero or less: `kDefaultIconSize`). When the file is missing, does
/// not decode or is of another size, one warning (target "qvr_shell::config") and nothing:
/// start-up goes on without a default icon.
[[nodiscard]] std::optional<RgbaImage> load_default_window_icon(const std::optional<std::vector<std::uint8_t>>& png,
                                                                int icon_size);

/// The shell's context over the embedded table. Touches no shared state but the log, so it may run
/// on any thread. Ends the process (a fatal error, after a line on standard error) only if a
/// built-in text does not parse, which the tests rule out.
[[nodiscard]] ShellContext build_shell_context(FrontendAssetTable table);

/// Why `build_shell_context_on_thread` gives no context: its thread could not be made, or the
/// build threw.
inline constexpr std::string_view kShellContextThreadRefused = "unable to create thread with 8MiB stack";
inline constexpr std::string_view kShellContextBuildFailed = "the shell configuration failed while it was built";

/// `build_shell_context` on a thread made for it with a stack of `kShellContextStackBytes`,
/// joined before this returns; the error is one of the two texts above.
[[nodiscard]] std::expected<ShellContext, std::string> build_shell_context_on_thread(FrontendAssetTable table);

}  // namespace qvr::shell
