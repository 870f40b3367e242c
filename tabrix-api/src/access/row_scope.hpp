#pragma once
// The row scope of one caller on one dataset: the dataset's own row-access rules for the caller,
// combined with the row access carried in over the workspace's dataset connections.
//
// Row access travels along connections: when a caller sees only some rows of a dataset O, a
// dataset D connected to it shows the caller only the rows whose matched fields hold the values of
// rows the caller sees in O. A one-to-many connection carries row access from its from-dataset
// into its to-dataset only; a one-to-one carries it both ways (`core::connection_edges` gives the
// directions). The computation recurses into every dataset that carries access into D:
// - a dataset already on the path being followed (the connection chain) carries nothing, so a
//   cycle ends;
// - a dataset reached with 8 datasets on the chain that has connections leading into it is
//   `NoRows`, with the warning "connection chain too deep to carry row access; no rows"
//   (`tabrix_api::access`: tenant, dataset, depth); every dataset on that path up to the one
//   asked for is `NoRows` too;
// - a connected `NoRows` makes the whole scope `NoRows`; a connected `AllRows` adds nothing; any
//   other connected scope adds a `core::KeySet` over this dataset's fields of the direction,
//   holding the keys of the connected rows the caller sees (`connected_row_values`).
// A connected row with a blank matched field adds no key, so it matches no row (not even one that
// is blank there too); a matched field the connected dataset lacks gives no keys at all.
//
// Names: the scope is `core::RowFilter` (its `ValueRules` are a dataset's own rules, `KeySet` the
// carried keys, `AllOf` their conjunction), combined by `core::all_of_filters`.
//
// Everything the computation reads comes through `RowScopeReads`, which the access caches
// implement; `EngineRowScopeReads` reads the engine directly. Connected value sets are kept in an
// optional `ConnectedValuesCache`. One computation runs its directions one after another; any
// number of computations may run at once over the same reads and cache when the reads allow it.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "access/connected_values.hpp"
#include "tabrix-api/error.hpp"
#include "tabrix-core/dataset/row_access.hpp"
#include "tabrix-core/dataset/row_filter.hpp"
#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-core/workspace/principal.hpp"
#include "tabrix-core/trace.hpp"
#include "tabrix-engine/live/read_scope.hpp"

namespace tabrix::engine {
class Engine;
struct GenerationView;
}  // namespace tabrix::engine

namespace tabrix::api {

/// The datasets on the chain beyond which connections carry no row access.
inline constexpr std::size_t kMaxConnectionChain = 8;

/// WARN `tabrix_api::access` "connection chain too deep to carry row access; no rows": tenant,
/// dataset, depth.
extern const core::trace::EventDef kConnectionChainTooDeep;

/// What the row scope reads. Every read may fail with an `ApiError`, which ends the computation.
class RowScopeReads {
 public:
  virtual ~RowScopeReads() = default;
  /// The workspace's catalog.
  virtual boost::asio::awaitable<std::expected<std::shared_ptr<const core::Catalog>, ApiError>> catalog(
      std::uint64_t tenant) = 0;
  /// The dataset's row-access document; the default document (row access off) when none is stored.
  virtual boost::asio::awaitable<std::expected<std::shared_ptr<const core::RowAccessDoc>, ApiError>> row_access(
      std::uint64_t tenant, std::uint64_t dataset) = 0;
  /// The dataset's current generation as the request's reader sees it.
  virtual boost::asio::awaitable<std::expected<std::shared_ptr<engine::GenerationView>, ApiError>> current_view(
      std::uint64_t tenant, std::uint64_t dataset) = 0;
};

/// `RowScopeReads` straight from the engine, for one request: each catalog and row-access document
/// is read once and then kept for the life of the object, so one computation sees one catalog;
/// views are opened in `scope` on every call. Engine errors become `api_error_from_engine`'s. Not
/// safe to share between threads.
class EngineRowScopeReads final : public RowScopeReads {
 public:
  EngineRowScopeReads(std::shared_ptr<engine::Engine> engine, engine::ReadScope scope);

  boost::asio::awaitable<std::expected<std::shared_ptr<const core::Catalog>, ApiError>> catalog(
      std::uint64_t tenant) override;
  boost::asio::awaitable<std::expected<std::shared_ptr<const core::RowAccessDoc>, ApiError>> row_access(
      std::uint64_t tenant, std::uint64_t dataset) override;
  boost::asio::awaitable<std::expected<std::shared_ptr<engine::GenerationView>, ApiError>> current_view(
      std::uint64_t tenant, std::uint64_t dataset) override;

 private:
  std::shared_ptr<engine::Engine> engine_;
  engine::ReadScope scope_;
  std::map<std::uint64_t, std::shared_ptr<const core::Catalog>> catalogs_;
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::shared_ptr<const core::RowAccessDoc>> documents_;
};

/// The caller's scope on `dataset` of `tenant`: a caller with no role there is refused with 403
/// "forbidden" "not a member of this tenant"; an admin or owner sees every row (`AllRows`, nothing
/// read); anyone else gets `row_scope_for` with an empty chain. A principal with an embed scope is
/// never let through by its role: an embedded report is judged by its group's or its person's
/// rules, whatever role the person holds.
///
/// `reads`, `cache` (null for none) and `principal` are borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<core::RowFilter, ApiError>> dataset_row_scope(
    RowScopeReads& reads, ConnectedValuesCache* cache, const core::Principal& principal, std::uint64_t tenant,
    std::uint64_t dataset);

/// The caller's scope on `dataset` over the datasets not on `chain` (see the header comment). The
/// chain holds the datasets whose connections are being followed; every id this call appends it
/// removes again before it returns a scope. After an error the chain may still hold ids: discard it.
///
/// `reads`, `cache`, `principal` and `chain` are borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<core::RowFilter, ApiError>> row_scope_for(
    RowScopeReads& reads, ConnectedValuesCache* cache, const core::Principal& principal, std::uint64_t tenant,
    std::uint64_t dataset, std::vector<std::uint64_t>& chain);

/// The dataset's own rules for the caller (`core::resolve_row_access`): `AllRows` while its row
/// access is off; otherwise judged as
/// - a public link: by the group the linked report's public link names now in the catalog (when
///   the catalog has that group), never by the group in the link's own claim; no user;
/// - an embed naming a group: by that group alone (when the catalog has it); no user;
/// - anyone else, an embed without a group included: by the person's user id and every group of
///   the catalog listing the person.
///
/// `reads` and `principal` are borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<core::RowFilter, ApiError>> own_row_scope(
    RowScopeReads& reads, const core::Principal& principal, std::uint64_t tenant, std::uint64_t dataset);

/// The keys (cell texts of `fields` in order, joined by `core::kKeySeparator`) of every live row of
/// `dataset`'s current generation that `scope` lets by, leaving out rows with a blank part. Empty
/// when `fields` is empty, `scope` is `NoRows` or a name of `fields` is not a field of the dataset.
/// The rows are those the indexes name when they can answer `scope` (checked again one by one),
/// else every row, tested. `rule_fields` (the dataset's row-access field names) is part of the
/// cache key. A fresh cached set answers without any read; a computed set is stored; an error
/// stores nothing.
///
/// `reads`, `cache`, `fields`, `scope` and `rule_fields` are borrowed until the returned coroutine
/// ends.
[[nodiscard]] boost::asio::awaitable<std::expected<ConnectedValues, ApiError>> connected_row_values(
    RowScopeReads& reads, ConnectedValuesCache* cache, std::span<const std::string> fields, std::uint64_t tenant,
    std::uint64_t dataset, const core::RowFilter& scope, std::span<const std::string> rule_fields);

}  // namespace tabrix::api
