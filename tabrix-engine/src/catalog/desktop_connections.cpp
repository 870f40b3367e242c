/*
 * Keeps a tenant's connections as JSON documents in the document store: a record and, when saved,
 * a separate approvals document, both named after the connection id. Both saves end in one shared
 * versioned write, which turns a lost race into a version conflict and broadcasts the change once
 * the document is stored. Loads hand back the document with its version, and a caller passes that
 * version to the next save to replace exactly what it read. Approvals are saved only after the
 * connection's record has been found.
 */
#include "tabrix-engine/catalog/desktop_connections.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "tabrix-core/source/connection.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-core/text/unicode.hpp"
#include "tabrix-engine/catalog/naming.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-store/json_document.hpp"
#include "tabrix-engine/paths.hpp"

namespace tabrix::engine {
namespace {


// The ranges are spelled out so that the answer does not depend on the locale. Leaving out the dot
// and the slash matters to the paths: an id "a.approvals" would give its record the file name that
// the approvals of "a" have, and a slash would lead into another folder.
bool is_id_byte(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

EngineError bad_id() { return EngineError::invalid("a connection id is 1-128 of [A-Za-z0-9_-]"); }

// Every driver encrypts whatever the mode says, so a mode that asks for a connection without TLS
// (or with TLS only when the server offers it) would be kept and never honoured: the person would
// learn it only when the first refresh met the server's certificate.
bool asks_for_optional_tls(std::string_view mode) {
  // The words are compared whole, with case and outer white space ignored: " Prefer " is caught,
  // while "require" and an empty mode pass. The trimmed view serves the comparison only.
  constexpr std::string_view kOptional[] = {"disable", "allow", "prefer"};
  const std::string_view trimmed = core::trim_white_space(mode);
  return std::ranges::any_of(kOptional, [&](std::string_view m) { return core::equal_ignoring_ascii_case(trimmed, m); });
}

// Lower-casing may allocate, so each name is lowered once rather than in every comparison.
template <class Item, class Record>
void sort_by_name_then_id(std::vector<Item>& items, Record record) {
  // Each key points back at its item instead of holding it, so `items` must not grow, shrink or
  // reorder until the sorted items have been moved out.
  struct Keyed {
    std::string name;
    Item* item;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(items.size());
  for (auto& item : items) keyed.push_back(Keyed{core::lower_case(record(item).name), &item});
  // std::string compares its bytes as unsigned char: UTF-8 in code point order.
  std::stable_sort(keyed.begin(), keyed.end(), [&](const Keyed& a, const Keyed& b) {
    // Names that differ only in case tie here and fall to the id: "Sales" with id b2 comes after
    // "sales" with id a1.
    if (a.name != b.name) return a.name < b.name;
    return record(*a.item).connection_id < record(*b.item).connection_id;
  });
  std::vector<Item> sorted;
  sorted.reserve(items.size());
  for (auto& k : keyed) sorted.push_back(std::move(*k.item));
  items = std::move(sorted);
}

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

// The id goes into the path as it stands, so it must have passed is_valid_connection_id first; the
// loads, saves and delete here see to that.
std::string connection_doc_path(std::uint64_t tenant, std::string_view connection_id) {
  return fmt::format("{}/{}.json", connections_folder(tenant), connection_id);
}

// This name ends in ".json" too: the approvals of a1 are "a1.approvals.json" beside the record
// "a1.json", so a listing has to tell them apart by the longer suffix.
std::string connection_approvals_path(std::uint64_t tenant, std::string_view connection_id) {
  return fmt::format("{}/{}.approvals.json", connections_folder(tenant), connection_id);
}

bool is_valid_connection_id(std::string_view id) noexcept {
  // An empty id would name the file ".json". The limit counts bytes, which equal characters
  // because only ASCII passes the loop below.
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    if (!is_id_byte(c)) return false;
  }
  return true;
}

void sort_desktop_connections(std::vector<core::Connection>& connections) {
  sort_by_name_then_id(connections, [](core::Connection& c) -> core::Connection& { return c; });
}

void sort_desktop_connections(std::vector<StoredConnection>& connections) {
  sort_by_name_then_id(connections, [](StoredConnection& c) -> core::Connection& { return c.connection; });
}

// Reads the records one after another and sorts them at the end, by lower-cased name and then id.
// The first read that fails ends the listing with its error, so a caller never takes a partial
// list for the full one.
boost::asio::awaitable<std::expected<std::vector<StoredConnection>, EngineError>> list_desktop_connections(
    const store::DocumentStore& store, std::uint64_t tenant) {
  auto listed = co_await store.list_objects(connections_folder(tenant));
  if (!listed) co_return std::unexpected(EngineError::from_store(std::move(listed.error())));
  std::vector<StoredConnection> out;
  for (const store::ObjectEntry& entry : *listed) {
    if (!entry.path.ends_with(".json") || entry.path.ends_with(".approvals.json")) continue;
    auto read = co_await store::get_json<core::Connection>(store, entry.path);
    if (!read) co_return std::unexpected(EngineError::from_store(std::move(read.error())));
    // A record that was listed but is no longer there when read is left out rather than reported
    // as an error.
    if (!*read) continue;
    out.push_back(StoredConnection{std::move((*read)->document), std::move((*read)->version)});
  }
  sort_desktop_connections(out);
  co_return out;
}

boost::asio::awaitable<std::expected<void, EngineError>> delete_desktop_connection(Engine& engine,
                                                                                   std::uint64_t tenant,
                                                                                   std::string connection_id) {
  if (!is_valid_connection_id(connection_id)) co_return std::unexpected(bad_id());
  // The record goes first: approvals left behind by a failure are removed by a repeat, and never
  // stand for a connection that is still listed without them.
  for (std::string path : {connection_doc_path(tenant, connection_id), connection_approvals_path(tenant, connection_id)}) {
    auto deleted = co_await engine.store().delete_object(std::move(path));
    if (!deleted) co_return std::unexpected(EngineError::from_store(std::move(deleted.error())));
  }
  // Announced only once both deletes have gone through; an earlier failure returns before this
  // line.
  notify_connection_changed(engine, tenant, connection_id);
  co_return std::expected<void, EngineError>{};
}

boost::asio::awaitable<std::expected<std::optional<StoredConnection>, EngineError>> load_desktop_connection(
    const store::DocumentStore& store, std::uint64_t tenant, std::string connection_id) {
  // The id becomes a file name: checking it first keeps every other text out of the path.
  if (!is_valid_connection_id(connection_id)) co_return std::unexpected(bad_id());
  auto read = co_await store::get_json<core::Connection>(store, connection_doc_path(tenant, connection_id));
  if (!read) co_return std::unexpected(EngineError::from_store(std::move(read.error())));
  // A document that records another id than the one asked for counts as absent, so a caller asking
  // for a1 never receives a different connection. Absence is an empty optional; the error side is
  // for bad ids and store failures.
  if (!*read || (*read)->document.connection_id != connection_id) co_return std::nullopt;
  co_return StoredConnection{std::move((*read)->document), std::move((*read)->version)};
}

boost::asio::awaitable<std::expected<StoredConnection, EngineError>> save_desktop_connection(
    Engine& engine, std::uint64_t tenant, std::string connection_id, core::Connection connection,
    std::optional<store::ObjectVersion> expected) {
  if (!is_valid_connection_id(connection_id)) co_return std::unexpected(bad_id());
  // The id from the call overrides whatever the record carries; load_desktop_connection later
  // compares the two and would treat a mismatch as absent.
  connection.connection_id = connection_id;
  // Trimmed before the test for emptiness, so a name of spaces alone is refused and the stored
  // name has no outer white space.
  connection.name = std::string(core::trim_white_space(connection.name));
  if (connection.name.empty()) co_return std::unexpected(EngineError::invalid("a connection needs a name"));
  if (asks_for_optional_tls(connection.settings.tls.mode))
    co_return std::unexpected(EngineError::invalid(
        fmt::format("tls.mode '{}' is not available: source connections are always encrypted", connection.settings.tls.mode)));

  // The helper takes the connection by reference and is awaited within this statement, so the
  // value is still whole afterwards and can be moved into the result beside its new version.
  auto saved = co_await save_connection_document(engine, tenant, connection_id, connection_doc_path(tenant, connection_id),
                                                 connection, std::move(expected),
                                                 fmt::format("connection {}", connection_id));
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  co_return StoredConnection{std::move(connection), std::move(*saved)};
}

boost::asio::awaitable<std::expected<std::optional<SavedApprovals>, EngineError>> load_connection_approvals(
    const store::DocumentStore& store, std::uint64_t tenant, std::string connection_id) {
  if (!is_valid_connection_id(connection_id)) co_return std::unexpected(bad_id());
  auto read = co_await store::get_json<core::ApprovalsDoc>(store, connection_approvals_path(tenant, connection_id));
  if (!read) co_return std::unexpected(EngineError::from_store(std::move(read.error())));
  if (!*read || (*read)->document.connection_id != connection_id) co_return std::nullopt;
  co_return SavedApprovals{std::move((*read)->document), std::move((*read)->version)};
}

boost::asio::awaitable<std::expected<SavedApprovals, EngineError>> save_connection_approvals(
    Engine& engine, std::uint64_t tenant, std::string connection_id, core::ApprovalsDoc approvals,
    std::optional<store::ObjectVersion> expected) {
  // Loading the connection checks the id as well and refuses approvals for a connection that is
  // not there. The approvals are stored as given: their own connection_id must already equal this
  // id, or load_connection_approvals will find nothing.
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
