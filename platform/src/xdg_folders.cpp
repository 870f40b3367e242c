/*
 * Finds the user's data, state, configuration and runtime folders from environment variables, with
 * fallbacks below the home folder or the temporary folder. Variables are read through an
 * EnvironmentLookup, so a caller can supply its own in place of process_environment. The data,
 * state and configuration lookups only compute a path, while the runtime fallback also creates its
 * folder and checks it with ensure_private_folder.
 */
#include "platform/xdg_folders.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/file_system.hpp"

namespace qvr::platform {
namespace {

/// The variable's value when it is an absolute path; the rules ignore every other value.
std::optional<std::filesystem::path> absolute_variable(const EnvironmentLookup& env, std::string_view name) {
  std::optional<std::string> value = env(name);
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  return std::filesystem::path(*value);
}

std::expected<std::filesystem::path, std::string> folder_or_home(const EnvironmentLookup& env, std::string_view name,
                                                                 std::string_view below_home) {
  if (auto set = absolute_variable(env, name)) return *set;
  auto home = home_folder(env);
  if (!home) return std::unexpected(home.error());
  return *home / below_home;
}

}  // namespace

// A variable that is set but empty comes back as an empty string; the lookups here treat that like
// one that is not set.
EnvironmentLookup process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

std::expected<std::filesystem::path, std::string> home_folder(const EnvironmentLookup& env) {
  if (std::optional<std::string> home = env("HOME"); home && !home->empty()) return std::filesystem::path(*home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no limit, hence the fallback size. The strings in
  // entry point into this buffer, so it has to live until the path is built.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  const int err = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
  // A user without an entry is no error to getpwuid_r: it returns 0 and leaves found null.
  if (err != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0')
    return std::unexpected(std::string("the home folder is unknown: HOME is not set and the user has no entry"));
  return std::filesystem::path(found->pw_dir);
}

std::expected<std::filesystem::path, std::string> xdg_data_home(const EnvironmentLookup& env) {
  return folder_or_home(env, "XDG_DATA_HOME", ".local/share");
}

std::expected<std::filesystem::path, std::string> xdg_state_home(const EnvironmentLookup& env) {
  return folder_or_home(env, "XDG_STATE_HOME", ".local/state");
}

std::expected<std::filesystem::path, std::string> xdg_config_home(const EnvironmentLookup& env) {
  return folder_or_home(env, "XDG_CONFIG_HOME", ".config");
}

// A folder named by the variable is returned unchecked. The fallback carries the user id so that
// users sharing a temporary folder do not collide: for user 1000 with neither variable set, it
// lies in /tmp and ends in "-1000".
std::expected<std::filesystem::path, std::string> xdg_runtime_dir(const EnvironmentLookup& env) {
  if (auto set = absolute_variable(env, "XDG_RUNTIME_DIR")) return *set;
  const std::filesystem::path temp = absolute_variable(env, "TMPDIR").value_or("/tmp");
  const std::filesystem::path folder = temp / fmt::format("quorvia-runtime-{}", ::getuid());
  auto made = ensure_private_folder(folder);
  if (!made) return std::unexpected(made.error());
  return folder;
}

// An existing folder is accepted if it passes the same checks as a new one. Those checks read the
// real file system, so a FileSystem passed in must create real folders.
std::expected<void, std::string> ensure_private_folder(const std::filesystem::path& folder, FileSystem* file_system) {
  FileSystem& files = file_system_or_real(file_system);
  const int err = files.make_folder(folder, 0700);
  if (err != 0 && err != EEXIST)
    return std::unexpected(fmt::format("could not create {}: {}", folder.string(), std::strerror(err)));
  // A new folder is an entry in its parent, so the parent is synced, and only when something was
  // created.
  if (err == 0 && folder.has_parent_path()) {
    if (const int unsynced = files.sync_folder(folder.parent_path()))
      return std::unexpected(fmt::format("could not sync {}: {}", folder.parent_path().string(), std::strerror(unsynced)));
  }
  struct stat info {};
  // lstat does not follow links, so a symbolic link at this path is refused as no folder, even if
  // it leads to one.
  if (::lstat(folder.c_str(), &info) != 0)
    return std::unexpected(fmt::format("could not read {}: {}", folder.string(), std::strerror(errno)));
  if (!S_ISDIR(info.st_mode)) return std::unexpected(fmt::format("{} is not a folder", folder.string()));
  if (info.st_uid != ::getuid()) return std::unexpected(fmt::format("{} belongs to another user", folder.string()));
  // 022 covers the write bits of group and others: 0755 passes, while 0775 leaves 020 and is
  // refused.
  if ((info.st_mode & 022) != 0)
    return std::unexpected(
        fmt::format("{} is writable by other users (mode {:o})", folder.string(), info.st_mode & 0777));
  return {};
}

}  // namespace qvr::platform
