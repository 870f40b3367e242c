// Adding a report file that the page sends as bytes to an open library of this computer.

#include <memory>
#include <span>
#include <utility>

#include "commands/command_bodies.hpp"
#include "commands/file_request.hpp"
#include "qvr-desktop-core/desktop/desktop_state.hpp"
#include "qvr-desktop-core/desktop/document_add.hpp"

namespace qvr::shell::detail {

namespace {

boost::asio::awaitable<BodyResult> document_add_to_library(std::shared_ptr<const App> app, IpcCall& call) {
  auto adding = desktop::document_add_to_library(*app->desktop, file_request(call));
  auto added = co_await std::move(adding);
  if (!added) co_return std::unexpected(std::move(added.error()));
  co_return json_answer(*added);
}

constexpr AsyncBinding kDocumentAddBindings[] = {
    {"document_add_to_library", document_add_to_library},
};

}  // namespace

std::span<const AsyncBinding> document_add_bindings() noexcept { return kDocumentAddBindings; }

}  // namespace qvr::shell::detail
