#include "tabrix-engine/catalog/desktop_connections.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "tabrix-core/source/connection.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-core/text/unicode.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-store/json_document.hpp"

namespace tabrix::engine {
namespace {

std::string connections_folder(std::uint64_t tenant) { return fmt::format("u{}/connections", tenant); }

bool is_id_byte(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

EngineError bad_id() { return EngineError::invalid("a connection id is 1-128 of [A-Za-z0-9_-]"); }

// Both documents are saved the same way: created only when `expected` is none, else replaced only
// at that version; losing either race is the same conflict to the caller, and a saved one announces
// the connection as changed.
template <class Document>
boost::asio::awaitable<std::expected<store::ObjectVersion, EngineError>> save_connection_document(
    Engine& engine, std::uint64_t tenant, const std::string& connection_id, std::string path,
    const Document& document, std::optional<store::ObjectVersion> expected, std::string what) {
  auto saved = co_await store::save_json(engine.store(), path, document, expected);
  if (!saved) {
    if (saved.error().is_conflict() || saved.error().is_already_exists()) {
      co_return std::unexpected(
          EngineError::version_conflict(fmt::format("{} was changed by someone else", what)));
    }
    co_return std::unexpected(EngineError::from_store(std::move(saved.error())));
  }
  broadcast_engine_event(engine.events(), core::events::ConnectionChanged{tenant, connection_id});
  co_return std::move(*saved);
}

}  // namespace

std::string connection_doc_path(std::uint64_t tenant, std::string_view connection_id) {
  return fmt::format("{}/{}.json", connections_folder(tenant), connection_id);
}

std::string connection_approvals_path(std::uint64_t tenant, std::string_view connection_id) {
  return fmt::format("{}/{}.approvals.json", connections_folder(tenant), connection_id);
}

bool is_valid_connection_id(std::string_view id) noexcept {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    if (!is_id_byte(c)) return false;
  }
  return true;
}

void sort_desktop_connections(std::vector<core::Connection>& connections) {
  // Lower-casing may allocate, so each name is lowered once rather than in every comparison.
  struct Keyed {
    std::string name;
    core::Connection* connection;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(connections.size());
  for (auto& c : connections) keyed.push_back(Keyed{core::lower_case(c.name), &c});
  // std::string compares its bytes as unsigned char: UTF-8 in code point order.
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.name != b.name) return a.name < b.name;
    return a.connection->connection_id < b.connection->connection_id;
  });
  std::vector<core::Connection> sorted;
  sorted.reserve(connections.size());
  for (auto& k : keyed) sorted.push_back(std::move(*k.connection));
  connections = std::move(sorted);
}

boost::asio::awaitable<std::expected<std::optional<StoredConnection>, EngineError>> load_desktop_connection(
    const store::DocumentStore& store, std::uint64_t tenant, std::string connection_id) {
  // The id becomes a file name: checking it first keeps every other text out of the path.
  if (!is_valid_connection_id(connection_id)) co_return std::unexpected(bad_id());
  auto read = co_await store::get_json<core::Connection>(store, connection_doc_path(tenant, connection_id));
  if (!read) co_return std::unexpected(EngineError::from_store(std::move(read.error())));
  if (!*read || (*read)->document.connection_id != connection_id) co_return std::nullopt;
  co_return StoredConnection{std::move((*read)->document), std::move((*read)->version)};
}

boost::asio::awaitable<std::expected<StoredConnection, EngineError>> save_desktop_connection(
    Engine& engine, std::uint64_t tenant, std::string connection_id, core::Connection connection,
    std::optional<store::ObjectVersion> expected) {
  if (!is_valid_connection_id(connection_id)) co_return std::unexpected(bad_id());
  connection.connection_id = connection_id;
  connection.name = std::string(core::trim_white_space(connection.name));
  if (connection.name.empty()) co_return std::unexpected(EngineError::invalid("a connection needs a name"));

  auto saved = co_await save_connection_document(engine, tenant, connection_id, connection_doc_path(tenant, connection_id),
                                                 connection, std::move(expected),
                                                 fmt::format("connection {}", connection_id));
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  co_return StoredConnection{std::move(connection), std::move(*saved)};
}

boost::asio::awaitable<std::expected<SavedApprovals, EngineError>> save_connection_approvals(
    Engine& engine, std::uint64_t tenant, std::string connection_id, core::ApprovalsDoc approvals,
    std::optional<store::ObjectVersion> expected) {
  auto connection = co_await load_desktop_connection(engine.store(), tenant, connection_id);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  if (!*connection) co_return std::unexpected(EngineError::not_found(fmt::format("connection {}", connection_id)));

  auto saved = co_await save_connection_document(engine, tenant, connection_id,
                                                 connection_approvals_path(tenant, connection_id), approvals,
                                                 std::move(expected),
                                                 fmt::format("the approvals of connection {}", connection_id));
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  co_return SavedApprovals{std::move(approvals), std::move(*saved)};
}

}  // namespace tabrix::engine
