#pragma once
// A file system that hands every call on to another: the base of a test's file system that
// changes a few calls (holds syncs back, lists a folder in another order) and passes the rest on
// as they are. Safe across threads as far as the one it forwards to is.

#include <memory>

#include "platform/file_system.hpp"

namespace qvr::platform::test {

class ForwardingFileSystem : public FileSystem {
 public:
  /// Forwards to `inner`, which it keeps alive.
  explicit ForwardingFileSystem(std::shared_ptr<FileSystem> inner);

  std::expected<int, int> open(const std::filesystem::path& path, int flags, unsigned mode) override;
  int close(int fd) noexcept override;
  int write_all(int fd, std::string_view bytes) override;
  int write_all_at(int fd, std::uint64_t offset, std::string_view bytes) override;
  std::expected<std::size_t, int> read_at(int fd, std::uint64_t offset, std::span<char> into) override;
  std::expected<std::uint64_t, int> copy_all(int from, int to) override;
  int truncate(int fd, std::uint64_t size) override;
  int sync(int fd) override;
  int sync_data(int fd) override;
  std::expected<FileStatus, int> status(int fd) override;
  std::expected<FileStatus, int> status(const std::filesystem::path& path, bool follow_links) override;
  std::expected<std::vector<std::string>, int> list_folder(const std::filesystem::path& folder) override;
  int make_folder(const std::filesystem::path& folder, unsigned mode) override;
  int rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  int link(const std::filesystem::path& from, const std::filesystem::path& to) override;
  int unlink(const std::filesystem::path& path) override;
  int remove_folder(const std::filesystem::path& folder) override;
  int sync_folder(const std::filesystem::path& folder) override;

 protected:
  [[nodiscard]] FileSystem& inner() const noexcept { return *inner_; }

 private:
  std::shared_ptr<FileSystem> inner_;
};

}  // namespace qvr::platform::test
