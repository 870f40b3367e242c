#include "qvr-desktop-core/desktop/library_folders.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "platform/atomic_replace.hpp"
#include "platform/random.hpp"
#include "platform/regular_file.hpp"
#include "qvr-desktop-core/command_error.hpp"
#include "desktop/small_files.hpp"
#include "tabrix-core/text/unicode.hpp"
#include "tabrix-core/text/utf8.hpp"
#include "tabrix-engine/paths.hpp"

namespace qvr::desktop {
namespace {

namespace fs = std::filesystem;

std::error_code last_error() { return {errno, std::system_category()}; }

constexpr std::size_t kMarkerLimit = std::size_t{1} << 20;

// Shared by the processes that make one library at once: the atomic replace locks it, and a name
// beginning with "." does not make the folder look used.
constexpr std::string_view kMarkerTemp = ".library.json.tmp";

std::error_code system_error_of(int err) { return {err, std::system_category()}; }

class Descriptor {
 public:
  Descriptor(platform::FileSystem& fs, std::expected<int, int> opened) noexcept
      : fs_(fs), fd_(opened.value_or(-1)), error_(opened ? 0 : opened.error()) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) (void)fs_.close(fd_);
  }
  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] explicit operator bool() const noexcept { return fd_ >= 0; }
  /// Why the open failed.
  [[nodiscard]] std::error_code error() const { return system_error_of(error_); }
  /// Closes now: the error of the close, where a network file system reports a failed write.
  std::error_code close() {
    const int err = fs_.close(std::exchange(fd_, -1));
    return err == 0 ? std::error_code{} : system_error_of(err);
  }

 private:
  platform::FileSystem& fs_;
  int fd_;
  int error_;
};

constexpr std::array<std::string_view, 10> kCloudSyncWords = {
    "onedrive", "dropbox", "google drive", "googledrive", "my drive",
    "icloud drive", "icloud~", "mobile documents", "box sync", "pcloud"};

constexpr std::array<const char*, 3> kCloudSyncVariables = {"OneDrive", "OneDriveCommercial", "OneDriveConsumer"};

std::string lowered_text(std::string_view text) {
  return tabrix::core::lower_case(tabrix::core::utf8::replace_malformed(text));
}

bool is_sync_component(std::string_view component) {
  for (std::string_view word : kCloudSyncWords) {
    if (!component.starts_with(word)) continue;
    if (component.size() == word.size()) return true;
    if (component.substr(word.size()).starts_with(" -")) return true;
    if (component.find("onedrive") != std::string_view::npos) return true;
  }
  return false;
}

// The components of a path's text for comparison: split at both separators, empty and "."
// components dropped, a drive letter lowered; whether it starts at a root is kept apart.
struct PathComponents {
  bool rooted = false;
  std::vector<std::string> names;
  friend bool operator==(const PathComponents&, const PathComponents&) = default;
};

PathComponents components_of(std::string_view text) {
  PathComponents out;
  out.rooted = !text.empty() && (text.front() == '/' || text.front() == '\\');
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t end = std::min(text.find_first_of("/\\", at), text.size());
    std::string name(text.substr(at, end - at));
    if (!name.empty() && name != ".") out.names.push_back(std::move(name));
    at = end + 1;
  }
  if (!out.names.empty()) {
    std::string& first = out.names.front();
    if (first.size() == 2 && first[1] == ':' && first[0] >= 'A' && first[0] <= 'Z') first[0] += 'a' - 'A';
  }
  return out;
}

bool is_store_scratch(std::string_view name) {
  return name.ends_with(".qvrlock") || name.find(".qvrtmp-") != std::string_view::npos;
}

// The bytes of `from` into a file at `to` (replacing one there), in the kernel where it can, as
// cp does: the count of bytes copied, or the system's error.
std::expected<std::uint64_t, std::error_code> copy_file_bytes(platform::FileSystem& files, const fs::path& from,
                                                              const fs::path& to) {
  auto opened = platform::open_regular_file(files, from);
  Descriptor in(files, opened ? std::expected<int, int>(opened->fd) : std::unexpected(opened.error()));
  if (!in) return std::unexpected(in.error());
  // For its permission bits, which the copy keeps.
  struct stat info{};
  if (::fstat(in.get(), &info) != 0) return std::unexpected(last_error());
  Descriptor out(files, files.open(to, O_WRONLY | O_CREAT | O_TRUNC, info.st_mode & 07777));
  if (!out) return std::unexpected(out.error());
  auto copied = files.copy_all(in.get(), out.get());
  if (!copied) return std::unexpected(system_error_of(copied.error()));
  if (int err = files.sync(out.get())) return std::unexpected(system_error_of(err));
  // A network file system may report a failed write only at the close.
  if (std::error_code closed = out.close()) return std::unexpected(closed);
  return *copied;
}

constexpr std::string_view kProbePrefix = ".probe-";

// The temporary marker of a writer killed before it removed it (after its link, a second name of
// the marker itself), which no later call would touch once the marker is there. Taken only when no
// writer holds its lock, so a writer still at work keeps its file.
void remove_marker_leftover(platform::FileSystem& files, const fs::path& folder) {
  const fs::path temp = folder / kMarkerTemp;
  auto fd = files.open(temp, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return;
  if (::flock(*fd, LOCK_EX | LOCK_NB) == 0) {
    const auto held = files.status(*fd);
    const auto named = files.status(temp, false);
    if (held && named && held->same_file(*named)) (void)files.unlink(temp);
  }
  (void)files.close(*fd);
}

// Probes of a call stopped before it removed them; a failure leaves the probe for the next call.
void remove_old_probes(platform::FileSystem& files, const fs::path& folder, const platform::Clock& clock) {
  auto names = files.list_folder(folder);
  if (!names) return;
  const auto now = clock.wall_now();
  for (const std::string& name : *names) {
    if (!name.starts_with(kProbePrefix)) continue;
    const auto st = files.status(folder / name, false);
    if (st && st->kind == platform::FileKind::regular && now - st->modified > kProbeLeftoverAge)
      (void)files.unlink(folder / name);
  }
}

// Whether a file (anything but a folder) lies anywhere below `folder`, or it cannot be told: a
// store, however little of one, which a new marker must not adopt.
bool holds_a_file(platform::FileSystem& files, const fs::path& folder) {
  auto names = files.list_folder(folder);
  if (!names) return names.error() != ENOENT;
  for (const std::string& name : *names) {
    const auto st = files.status(folder / name, false);
    if (!st) return st.error() != ENOENT;
    if (st->kind != platform::FileKind::folder || holds_a_file(files, folder / name)) return true;
  }
  return false;
}

}  // namespace

std::expected<LibraryMarker, LibraryFolderError> read_library_marker(const fs::path& folder) {
  auto bytes = read_file_bytes(folder / qvr::connect::kLibraryMarkerFile, kMarkerLimit);
  if (!bytes) return std::unexpected(LibraryFolderError::not_a_library_folder(folder, bytes.error()));
  return qvr::connect::decode_library_marker(folder, *bytes);
}

bool has_library_marker(const fs::path& folder) {
  std::error_code ignored;
  return fs::exists(fs::status(folder / qvr::connect::kLibraryMarkerFile, ignored));
}

std::expected<LibraryMarker, LibraryFolderError> ensure_library_marker(const fs::path& folder,
                                                                      std::uint64_t workspace_id,
                                                                      std::string_view workspace_name,
                                                                      const platform::Clock& clock,
                                                                      platform::FileSystem* file_system) {
  platform::FileSystem& files = platform::file_system_or_real(file_system);
  const fs::path marker_path = folder / qvr::connect::kLibraryMarkerFile;
  const std::string own_store = tabrix::engine::tenant_path(workspace_id);
  // A second round only follows a marker another process linked in meanwhile (seen in the listing
  // or by the link), which the first check of that round finds.
  for (int round = 0;; ++round) {
    std::error_code error;
    fs::path unmade;
    if (int err = platform::make_durable_folders(files, folder, unmade))
      return std::unexpected(LibraryFolderError::could_not_create(folder, system_error_of(err)));
    if (has_library_marker(folder)) {
      remove_marker_leftover(files, folder);
      auto marker = read_library_marker(folder);
      if (!marker) return marker;
      if (marker->workspace_id != workspace_id)
        return std::unexpected(LibraryFolderError::other_workspace(folder, marker->workspace_name));
      return marker;
    }
    fs::directory_iterator listing(folder, error);
    if (error) return std::unexpected(LibraryFolderError::io(error));
    bool marker_appeared = false;
    for (auto at = fs::begin(listing); at != fs::end(listing); at.increment(error)) {
      if (error) return std::unexpected(LibraryFolderError::io(error));
      const std::string name = at->path().filename().string();
      // Another process linked its marker in after the check above: that marker is the answer.
      if (name == qvr::connect::kLibraryMarkerFile && round == 0) {
        marker_appeared = true;
        break;
      }
      if (name != own_store && name != "events" && !name.starts_with("."))
        return std::unexpected(LibraryFolderError::holds_other_files(folder));
      // The store of a library whose marker is gone (a removal or a move cut short): a marker
      // written now would open what is left of it as a whole library.
      if (name == own_store && holds_a_file(files, folder / name))
        return std::unexpected(LibraryFolderError::holds_other_files(folder));
    }
    if (marker_appeared) continue;
    if (error) return std::unexpected(LibraryFolderError::io(error));
    LibraryMarker marker;
    marker.format_version = 1;
    marker.workspace_id = workspace_id;
    marker.workspace_name = std::string(workspace_name);
    marker.created_at = tabrix::core::UtcDateTime::from_sys_time(
        std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.wall_now()));
    platform::AtomicReplaceOptions options;
    options.create_only = true;
    options.file_system = &files;
    auto written = platform::atomic_replace(marker_path, folder / kMarkerTemp,
                                            qvr::connect::encode_library_marker(marker), options);
    if (written) return marker;
    if (written.error().error == std::errc::file_exists && written.error().path == marker_path && round == 0) continue;
    return std::unexpected(LibraryFolderError::could_not_write(marker_path, written.error().error));
  }
}

std::error_code create_file_exclusively(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return last_error();
  ::close(fd);
  return {};
}

std::expected<void, LibraryFolderError> prepare_library_folder(const fs::path& folder, const platform::Clock& clock,
                                                               const ExclusiveCreate& create,
                                                               platform::FileSystem* file_system) {
  if (is_cloud_sync_folder(folder, platform::process_environment())) return std::unexpected(LibraryFolderError::cloud_synced(folder));
  platform::FileSystem& files = platform::file_system_or_real(file_system);
  fs::path unmade;
  if (int err = platform::make_durable_folders(files, folder, unmade))
    return std::unexpected(LibraryFolderError::could_not_create(folder, system_error_of(err)));
  remove_old_probes(files, folder, clock);
  std::string uuid = platform::secure_uuid(*platform::secure_token_source());
  std::erase(uuid, '-');
  const fs::path probe = folder / (std::string(kProbePrefix) + uuid);
  const ExclusiveCreate through_files = [&files](const fs::path& path) -> std::error_code {
    auto fd = files.open(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!fd) return system_error_of(fd.error());
    (void)files.close(*fd);
    return {};
  };
  const ExclusiveCreate& creates = create ? create : through_files;
  if (std::error_code first = creates(probe))
    return std::unexpected(LibraryFolderError::cannot_be_written(folder, first));
  const std::error_code second = creates(probe);
  (void)files.unlink(probe);
  if (second == std::errc::file_exists) return {};
  return std::unexpected(LibraryFolderError::no_exclusive_creation(folder));
}

bool is_cloud_sync_folder(const fs::path& path, const platform::EnvironmentLookup& environment) {
  const std::string text = lowered_text(path.native());
  for (const fs::path& component : path) {
    if (is_sync_component(lowered_text(component.native()))) return true;
  }
  for (const char* variable : kCloudSyncVariables) {
    const std::optional<std::string> value = environment(variable);
    if (!value || value->empty() || !tabrix::core::utf8::is_well_formed(*value)) continue;
    if (text.starts_with(tabrix::core::lower_case(*value))) return true;
  }
  return false;
}

bool is_network_or_mounted_path(std::string_view path) {
  if (path.size() < 2) return false;
  if (path.starts_with("\\\\") || path.starts_with("//")) return true;
  for (std::string_view prefix : {"/Volumes/", "/mnt/", "/media/", "/net/"})
    if (path.starts_with(prefix)) return true;
  return false;
}

bool same_folder(const fs::path& a, const fs::path& b) {
  std::error_code error_a;
  std::error_code error_b;
  const fs::path canonical_a = fs::canonical(a, error_a);
  const fs::path canonical_b = fs::canonical(b, error_b);
  if (!error_a && !error_b) return components_of(canonical_a.native()) == components_of(canonical_b.native());
  return components_of(a.native()) == components_of(b.native());
}

std::expected<void, LibraryFolderError> copy_library_tree(const fs::path& source, const fs::path& target,
                                                          const fs::path& root, std::vector<CopiedFile>& copied,
                                                          platform::FileSystem* file_system) {
  platform::FileSystem& files = platform::file_system_or_real(file_system);
  std::error_code error;
  fs::directory_iterator listing(source, error);
  if (error) return std::unexpected(LibraryFolderError::io(error));
  for (auto at = fs::begin(listing); at != fs::end(listing); at.increment(error)) {
    if (error) return std::unexpected(LibraryFolderError::io(error));
    const fs::directory_entry& entry = *at;
    const fs::path relative = entry.path().lexically_relative(root);
    if (is_store_scratch(entry.path().filename().native())) continue;
    if (!relative.empty() && *relative.begin() == "events") continue;
    std::error_code kind_error;
    if (entry.is_directory(kind_error) && !entry.is_symlink(kind_error)) {
      fs::path unmade;
      if (int err = platform::make_durable_folders(files, target / relative, unmade))
        return std::unexpected(LibraryFolderError::io(system_error_of(err)));
      if (auto inner = copy_library_tree(entry.path(), target, root, copied, &files); !inner) return inner;
      continue;
    }
    auto bytes = copy_file_bytes(files, entry.path(), target / relative);
    if (!bytes) return std::unexpected(LibraryFolderError::could_not_copy(relative, bytes.error()));
    copied.push_back(CopiedFile{relative, *bytes});
  }
  if (error) return std::unexpected(LibraryFolderError::io(error));
  // The copies' names, like their bytes, must outlive a power loss.
  if (int err = files.sync_folder(target / source.lexically_relative(root)))
    return std::unexpected(LibraryFolderError::io(system_error_of(err)));
  return {};
}

std::expected<void, qvr::connect::CmdError> remove_library_folder(const fs::path& folder,
                                                                 std::span<const fs::path> open_folders,
                                                                 platform::FileSystem* file_system) {
  for (const fs::path& open : open_folders) {
    if (same_folder(open, folder))
      return std::unexpected(qvr::connect::CmdError{"inUse", "That library is open; close it first.", std::nullopt,
                                                    std::nullopt, std::nullopt});
  }
  platform::FileSystem& files = platform::file_system_or_real(file_system);
  const auto failed = [&folder](int err) {
    return std::unexpected(command_error_failed(LibraryFolderError::could_not_remove(folder, system_error_of(err))));
  };
  // A folder left empty is what a removal stopped between its marker and its folder leaves: the
  // next removal finishes it. Any other folder without a marker that reads is no library.
  if (auto marker = read_library_marker(folder); !marker) {
    const auto names = files.list_folder(folder);
    if (!names || !names->empty()) return std::unexpected(command_error_failed(marker.error()));
  }
  std::error_code error;
  fs::path resolved = fs::canonical(folder, error);
  if (error) return std::unexpected(command_error_failed(LibraryFolderError::could_not_remove(folder, error)));
  // The marker goes last, once the removal of everything else is durable: until then the folder
  // stays a library, which a second removal takes whole and no open mistakes for an empty folder.
  auto entries = files.list_folder(resolved);
  if (!entries) return failed(entries.error());
  for (const std::string& name : *entries) {
    if (name == qvr::connect::kLibraryMarkerFile) continue;
    if (int err = platform::remove_durably(files, resolved / name)) return failed(err);
  }
  if (int err = platform::remove_durably(files, resolved)) return failed(err);
  return {};
}

}  // namespace qvr::desktop
