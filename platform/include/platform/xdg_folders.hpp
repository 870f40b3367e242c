#pragma once
// The user's folders as the XDG base directory rules name them: data, state, config and runtime.
// A variable counts only when it holds an absolute path; an empty or relative value is ignored,
// as the rules say, and the documented default is taken instead. The home folder is $HOME when it
// is set and not empty, else the user's entry in the password database.
//
// The runtime folder has no documented default. Without an absolute $XDG_RUNTIME_DIR, a folder of
// this user's own is used under the temporary folder ($TMPDIR when absolute, else "/tmp"), named
// "quorvia-runtime-{uid}": made with mode 0700 when missing, and refused when it is a link, not a
// folder, owned by another user or writable by the group or others, since no other account may
// put or replace a socket or file there.
//
// The environment is read through the lookup handed in, so that a caller (a test) chooses it;
// `process_environment()` reads the process's own. Safe from any thread as long as the lookup is.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qvr::platform {

class FileSystem;

/// The value of an environment variable, or none when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

/// The process's own environment (getenv).
[[nodiscard]] EnvironmentLookup process_environment();

/// $HOME, else the password database's home folder of the real user; why not when neither gives
/// one.
[[nodiscard]] std::expected<std::filesystem::path, std::string> home_folder(const EnvironmentLookup& env);

/// $XDG_DATA_HOME, else {home}/.local/share.
[[nodiscard]] std::expected<std::filesystem::path, std::string> xdg_data_home(const EnvironmentLookup& env);
/// $XDG_STATE_HOME, else {home}/.local/state.
[[nodiscard]] std::expected<std::filesystem::path, std::string> xdg_state_home(const EnvironmentLookup& env);
/// $XDG_CONFIG_HOME, else {home}/.config.
[[nodiscard]] std::expected<std::filesystem::path, std::string> xdg_config_home(const EnvironmentLookup& env);

/// $XDG_RUNTIME_DIR, else the private fallback of the header, made when missing; why not when the
/// fallback cannot be made or is refused. A folder named by $XDG_RUNTIME_DIR is taken as it is:
/// the session manager made it, and what is kept there checks its own subfolder.
[[nodiscard]] std::expected<std::filesystem::path, std::string> xdg_runtime_dir(const EnvironmentLookup& env);

/// Makes `folder` with mode 0700 when it is missing (its parent must exist; the new folder's entry
/// is synced into it, so that what is later made durable inside does not vanish with the folder on
/// a power loss) and checks that it is a folder, not a link, owned by the real user and writable by
/// nobody else; why not. The folder is made through `file_system` (null: the machine's own).
[[nodiscard]] std::expected<void, std::string> ensure_private_folder(const std::filesystem::path& folder,
                                                                     FileSystem* file_system = nullptr);

}  // namespace qvr::platform
