#pragma once
// A temporary folder that only this user can enter, for files a client library must read from a
// path (a CA bundle, a pinned certificate, a wallet): made exclusively with mode 0700 under a name
// no other process chose, its files created exclusively with mode 0600, so that no other account
// can read them or slip its own file in their place. The folder and everything in it are removed
// when it is dropped.
//
// One owner at a time; its files may be read from any thread while it lives.

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace qvr::platform {

class PrivateFolder {
 public:
  /// A new folder in `parent` named `prefix` and six random characters. The error of the system
  /// call when it cannot be made.
  [[nodiscard]] static std::expected<PrivateFolder, std::error_code> create(
      std::string_view prefix, const std::filesystem::path& parent = std::filesystem::temp_directory_path());

  /// A new folder `name` in `parent`, made with mode 0700 by a `mkdir` that fails (`EEXIST`) when
  /// anything stands under that name already, a link included, which is never followed: for a
  /// name of a fixed form whose random part the caller drew. The error of the system call when it
  /// cannot be made.
  [[nodiscard]] static std::expected<PrivateFolder, std::error_code> create_named(
      std::string_view name, const std::filesystem::path& parent = std::filesystem::temp_directory_path());

  /// Removes the folder and everything in it; a failure is ignored, as nothing can be done then.
  ~PrivateFolder();
  PrivateFolder(PrivateFolder&& other) noexcept;
  PrivateFolder& operator=(PrivateFolder&& other) noexcept;
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

  /// Creates the file `name` in the folder, mode 0600, and writes `content` to it; its path. Fails
  /// when the file exists already (also as a link) or `name` is not a plain file name.
  [[nodiscard]] std::expected<std::filesystem::path, std::error_code> write_file(std::string_view name,
                                                                                std::string_view content) const;

 private:
  explicit PrivateFolder(std::filesystem::path path) : path_(std::move(path)) {}

  std::filesystem::path path_;  // empty once moved from
};

}  // namespace qvr::platform
