#pragma once
// What the desktop core asks of the loopback API that serves its libraries: which libraries are
// open and where, opening and closing one, the identity to serve, and what a client of the API
// needs (port, launch key). The local API implements it; tests use a fake.
//
// Lock order: the desktop state may call `list_open_libraries` and `open_library_folder` while it
// holds its settings lock; an implementation never calls back into the desktop state's settings
// from these, so no cycle arises. Every member is safe to call from any thread.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qvr-desktop-core/desktop/library_location.hpp"
#include "qvr-connect/desktop/command_result.hpp"
#include "tabrix-core/desktop/desktop_principal.hpp"

namespace tabrix::engine {
class Engine;
}  // namespace tabrix::engine

namespace qvr::desktop {

class LibraryHost {
 public:
  virtual ~LibraryHost() = default;

  /// The workspace ids of the libraries open now.
  [[nodiscard]] virtual std::vector<std::uint64_t> list_open_libraries() const = 0;
  /// The folder an open library was opened from, as it was given; none when it is not open.
  [[nodiscard]] virtual std::optional<std::filesystem::path> open_library_folder(
      std::uint64_t workspace_id) const = 0;
  /// Opens the library of workspace `workspace_id` (1 to 8,999,999,999,999) in `folder`, preparing
  /// the folder and its marker, and serves it from then on; its location, or why not.
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<LibraryLocation, qvr::connect::CmdError>>
  open_library(std::string workspace_name, std::filesystem::path folder, std::uint64_t workspace_id) = 0;
  /// Closes that library when it is open (else nothing) and serves the principal without it.
  virtual void close_library(std::uint64_t workspace_id) = 0;
  /// Serves `acting` from now on (the principal is rebuilt with `desktop_api_principal`).
  virtual void set_desktop_identity(tabrix::core::ActingPrincipal acting) = 0;

  /// The loopback port the API listens on.
  [[nodiscard]] virtual std::uint16_t port() const = 0;
  /// This run's launch key, the bearer credential of the desktop's own requests.
  [[nodiscard]] virtual std::string launch_key() const = 0;
  /// The engine behind the API, for what the desktop reads and writes in-process.
  [[nodiscard]] virtual std::shared_ptr<tabrix::engine::Engine> engine() const = 0;
};

}  // namespace qvr::desktop
