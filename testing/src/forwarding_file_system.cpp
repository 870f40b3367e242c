/*
 * Passes each file system call on to a wrapped one with the same arguments, and hands back its
 * result or error code unchanged. It adds no locking, checks or state beyond the pointer to the
 * inner file system, so thread safety and the meaning of errors are whatever the inner one gives.
 */
#include "tabrix-testing/forwarding_file_system.hpp"

#include <utility>

namespace qvr::platform::test {

// Shares ownership, so the inner file system lives at least as long as this wrapper. The pointer
// must not be null, because the methods use it without a check.
ForwardingFileSystem::ForwardingFileSystem(std::shared_ptr<FileSystem> inner) : inner_(std::move(inner)) {}

// The descriptor belongs to the inner file system, so later reads, writes and the close have to
// reach that same one, through this wrapper or directly.
std::expected<int, int> ForwardingFileSystem::open(const std::filesystem::path& path, int flags, unsigned mode) {
  return inner_->open(path, flags, mode);
}
int ForwardingFileSystem::close(int fd) noexcept { return inner_->close(fd); }
int ForwardingFileSystem::write_all(int fd, std::string_view bytes) { return inner_->write_all(fd, bytes); }
int ForwardingFileSystem::write_all_at(int fd, std::uint64_t offset, std::string_view bytes) {
  return inner_->write_all_at(fd, offset, bytes);
}
std::expected<std::size_t, int> ForwardingFileSystem::read_at(int fd, std::uint64_t offset, std::span<char> into) {
  return inner_->read_at(fd, offset, into);
}
std::expected<std::uint64_t, int> ForwardingFileSystem::copy_all(int from, int to) { return inner_->copy_all(from, to); }
int ForwardingFileSystem::truncate(int fd, std::uint64_t size) { return inner_->truncate(fd, size); }
int ForwardingFileSystem::sync(int fd) { return inner_->sync(fd); }
int ForwardingFileSystem::sync_data(int fd) { return inner_->sync_data(fd); }
std::expected<FileStatus, int> ForwardingFileSystem::status(int fd) { return inner_->status(fd); }
std::expected<FileStatus, int> ForwardingFileSystem::status(const std::filesystem::path& path, bool follow_links) {
  return inner_->status(path, follow_links);
}
std::expected<std::vector<std::string>, int> ForwardingFileSystem::list_folder(const std::filesystem::path& folder) {
  return inner_->list_folder(folder);
}
int ForwardingFileSystem::make_folder(const std::filesystem::path& folder, unsigned mode) {
  return inner_->make_folder(folder, mode);
}
int ForwardingFileSystem::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  return inner_->rename(from, to);
}
int ForwardingFileSystem::link(const std::filesystem::path& from, const std::filesystem::path& to) {
  return inner_->link(from, to);
}
int ForwardingFileSystem::unlink(const std::filesystem::path& path) { return inner_->unlink(path); }
int ForwardingFileSystem::remove_folder(const std::filesystem::path& folder) { return inner_->remove_folder(folder); }
int ForwardingFileSystem::sync_folder(const std::filesystem::path& folder) { return inner_->sync_folder(folder); }

}  // namespace qvr::platform::test
