#pragma once
// A loopback API stand-in for the desktop core's tests: libraries "open" in a map, and every call
// that changes something recorded in order, so a test can say what the desktop state asked for.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qvr-desktop-core/desktop/library_host.hpp"

namespace qvr::desktop::testing {

class FakeLibraryHost final : public LibraryHost {
 public:
  /// Marks a library open in `folder` without any of the opening's work.
  void put_open(std::uint64_t workspace_id, std::filesystem::path folder) {
    std::lock_guard lock(mutex_);
    open_[workspace_id] = std::move(folder);
  }

  [[nodiscard]] std::vector<std::uint64_t> list_open_libraries() const override {
    std::lock_guard lock(mutex_);
    ++list_calls_;
    std::vector<std::uint64_t> ids;
    for (const auto& [id, folder] : open_) ids.push_back(id);
    return ids;
  }
  [[nodiscard]] std::optional<std::filesystem::path> open_library_folder(std::uint64_t workspace_id) const override {
    std::lock_guard lock(mutex_);
    const auto it = open_.find(workspace_id);
    if (it == open_.end()) return std::nullopt;
    return it->second;
  }
  boost::asio::awaitable<std::expected<qvr::desktop::LibraryLocation, qvr::connect::CmdError>> open_library(
      std::string workspace_name, std::filesystem::path folder, std::uint64_t workspace_id) override {
    put_open(workspace_id, folder);
    qvr::desktop::LibraryLocation location;
    location.workspace_id = workspace_id;
    location.folder = folder.string();
    location.marker.workspace_name = std::move(workspace_name);
    co_return location;
  }
  void close_library(std::uint64_t workspace_id) override {
    std::lock_guard lock(mutex_);
    closed_.push_back(workspace_id);
    open_.erase(workspace_id);
  }
  void set_desktop_identity(tabrix::core::ActingPrincipal acting) override {
    std::lock_guard lock(mutex_);
    identities_.push_back(std::move(acting));
  }
  [[nodiscard]] std::uint16_t port() const override { return port_; }
  [[nodiscard]] std::string launch_key() const override { return launch_key_; }
  [[nodiscard]] std::shared_ptr<tabrix::engine::Engine> engine() const override { return engine_; }

  /// The ids `close_library` was called with, in order.
  [[nodiscard]] std::vector<std::uint64_t> closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  /// The principals `set_desktop_identity` was handed, in order.
  [[nodiscard]] std::vector<tabrix::core::ActingPrincipal> identities() const {
    std::lock_guard lock(mutex_);
    return identities_;
  }
  [[nodiscard]] std::size_t list_calls() const {
    std::lock_guard lock(mutex_);
    return list_calls_;
  }

  std::uint16_t port_ = 41234;
  std::string launch_key_ = "launch-key-1";
  std::shared_ptr<tabrix::engine::Engine> engine_;

 private:
  mutable std::mutex mutex_;
  std::map<std::uint64_t, std::filesystem::path> open_;
  std::vector<std::uint64_t> closed_;
  std::vector<tabrix::core::ActingPrincipal> identities_;
  mutable std::size_t list_calls_ = 0;
};

}  // namespace qvr::desktop::testing
