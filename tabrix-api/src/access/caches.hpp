#pragma once
// The access caches: what access decisions, socket deliveries and query scripts read over and over
// (a workspace's catalog, a dataset's row-access document, the datasets a report uses, a reader's
// row-filtered view of a dataset generation, the per-dataset text lists of other subsystems), kept
// in memory for a short time so that a burst of requests loads each of them once. One object,
// held by the API state and shared by every handler.
//
// Staleness is bounded twice: an entry stored at least `ttl` ago (the setting `access_cache_ttl`)
// is stale and loaded again on its next use (an entry exactly `ttl` old is stale; a clock reading
// earlier than an entry's counts as age zero), and the bus relay drops what a change makes stale
// as soon as it hears of it (the `forget_*` calls). A catalog is also stale as soon as this
// process's engine has written it, before its `catalogChanged` has come round the bus: a grant
// taken away refuses the very next request here. Stale entries are not swept; they are replaced
// on their next use.
//
// Maps and their keys:
// - catalogs: workspace → the shared catalog; loaded under the workspace's own load lock, so
//   concurrent misses of one workspace read the store once while other workspaces go on;
// - report datasets: (workspace, report) → the report's dataset ids, shared;
// - current reports: (workspace, report) → the report's current version, or its absence (a report
//   without one, or deleted), so that a list asking after every report reads each once;
// - row rules: (workspace, dataset) → the shared row-access document (no lock: two concurrent
//   misses both read, the later store wins, the values are equal);
// - reader views: (workspace, dataset, generation, the reader's rule) → the shared view of the rows
//   the rule lets by. The rule itself is part of the key and compared by equality; its 64-bit hash
//   only picks the bucket, so two rules that hash alike never share a view (a view found by hash
//   alone would show one reader another's rows). No lifetime: a new generation is a new key. The
//   whole map is emptied before an insert that finds 20,000 entries or more;
// - dataset lists: (workspace, dataset, a further key part) → a shared list of texts;
// - connected values (the row scope's, `ConnectedValuesCache`), on the same lifetime and clock.
//
// Values are immutable and shared: a caller keeps its copy valid when the entry is replaced or
// dropped. Every map is split into shards, each under its own reader-writer lock held for one get,
// insert or remove, never across a store read. Safe to use from any number of threads and tasks.
//
// The caches also serve as the row scope's reads (`RowScopeReads`): catalogs and row rules come
// through them, and a dataset's current generation is opened in a request's read scope.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "platform/keyed_mutex.hpp"
#include "access/authorize.hpp"
#include "access/connected_values.hpp"
#include "access/row_scope.hpp"
#include "tabrix-api/error.hpp"
#include "tabrix-core/dataset/row_access.hpp"
#include "tabrix-core/dataset/row_filter.hpp"
#include "tabrix-core/dataset/row_filter_hash.hpp"
#include "tabrix-core/storage/record_id_set.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-core/workspace/principal.hpp"
#include "tabrix-engine/caches/sharded_map.hpp"

namespace tabrix::engine {
class Engine;
struct GenerationView;
struct ReportVersion;
}  // namespace tabrix::engine

namespace tabrix::api {

/// One reader's view of one dataset generation: the generation and the ids of the live records
/// the reader's rule lets by (none: every row).
struct ReaderView {
  std::shared_ptr<engine::GenerationView> generation;
  std::optional<core::RecordIdSet> rows;
};
using SharedReaderView = std::shared_ptr<const ReaderView>;

/// A report's dataset ids, shared (borrowed from a catalog or held by the cache).
using DatasetIds = std::shared_ptr<const std::vector<std::uint64_t>>;

/// A list of texts that another subsystem keeps per dataset.
using DatasetList = std::shared_ptr<const std::vector<std::string>>;

/// A report's current version (manifest and definition), shared; null when the report has none.
using CurrentReport = std::shared_ptr<const engine::ReportVersion>;

class AccessCaches final : public RowScopeReads {
 public:
  using RuleHash = std::function<std::uint64_t(const core::RowFilter&)>;

  /// At this many reader views the next insert empties the map first.
  static constexpr std::size_t kMaxReaderViews = 20'000;

  /// Empty caches over `engine` with entries fresh for `ttl`, measured on `clock`'s monotonic
  /// reading (the engine's clock when null), whose wall reading is also the "now" of link expiry
  /// and grant ends. `rule_hash` picks the reader views' buckets (tests give every rule one hash).
  AccessCaches(std::shared_ptr<engine::Engine> engine, std::chrono::nanoseconds ttl,
               std::shared_ptr<const qvr::platform::Clock> clock = nullptr, RuleHash rule_hash = &core::row_filter_hash);

  [[nodiscard]] std::chrono::nanoseconds ttl() const noexcept { return ttl_; }
  [[nodiscard]] engine::Engine& engine() const noexcept { return *engine_; }
  /// The current UTC instant on the caches' clock.
  [[nodiscard]] core::UtcDateTime utc_now() const;

  /// The workspace's catalog with its keep marks: a fresh entry, else loaded through the engine
  /// (`load_catalog_with_keep_marks`) under the workspace's load lock, looking again once the lock
  /// is held. An entry is fresh within `ttl` and only while neither this engine has written the
  /// workspace's catalog nor `forget_catalog` was called since its load began, so this process's
  /// own catalog writes are seen by the next lookup. A failed load (mapped by
  /// `api_error_from_engine`) stores nothing and leaves a stale entry in place.
  [[nodiscard]] boost::asio::awaitable<std::expected<std::shared_ptr<const core::Catalog>, ApiError>>
  cached_catalog(std::uint64_t workspace);

  /// The dataset's row-access document (the default, row access off, when none is stored): a
  /// fresh entry, else read through the engine and stored. Errors mapped; nothing stored then.
  [[nodiscard]] boost::asio::awaitable<std::expected<std::shared_ptr<const core::RowAccessDoc>, ApiError>>
  lookup_reader_rows(std::uint64_t workspace, std::uint64_t dataset);

  /// The view of generation `generation` of the dataset for readers bound to `rule`: `AllRows`
  /// gives `unrestricted` itself (nothing cached), `NoRows` gives none; any other rule a cached
  /// view under an equal key, else the rows it lets by (planned by the indexes as the row query
  /// plans, each row checked) stored through `keep_reader_view`. `unrestricted` is the
  /// generation's view; `rule` is borrowed until the returned coroutine ends.
  [[nodiscard]] boost::asio::awaitable<std::expected<std::optional<SharedReaderView>, ApiError>> reader_dataset_view(
      const core::RowFilter& rule, std::uint64_t workspace, std::uint64_t dataset, std::uint64_t generation,
      std::shared_ptr<engine::GenerationView> unrestricted);

  /// Stores `view` under (workspace, dataset, generation, rule), replacing an equal key's; with
  /// `kMaxReaderViews` or more held, the map is emptied first. The count takes each shard's lock in
  /// turn, so under concurrent inserts the bound holds only approximately.
  void keep_reader_view(std::uint64_t workspace, std::uint64_t dataset, std::uint64_t generation,
                        core::RowFilter rule, SharedReaderView view);
  /// The reader views held.
  [[nodiscard]] std::size_t reader_view_count() const;

  /// Whether row access is switched on for a dataset that a connection of the catalog links to
  /// `dataset` (in the catalog's order, stopping at the first); false without connections, with
  /// no document read.
  [[nodiscard]] boost::asio::awaitable<std::expected<bool, ApiError>> authorize_dataset_rows(std::uint64_t workspace,
                                                                                            std::uint64_t dataset);

  /// The rows of `dataset` that `principal` reads: `dataset_row_scope` over these caches. An
  /// admin or owner is unrestricted; an embed never is by its role (its scope carries none), so an
  /// admin's embedded report is judged by row access. No role: 403 "not a member of this tenant".
  [[nodiscard]] boost::asio::awaitable<std::expected<ItemAccess, ApiError>> lookup_item_access(
      const core::Principal& principal, std::uint64_t workspace, std::uint64_t dataset);

  /// The report's dataset ids while the entry is fresh.
  [[nodiscard]] std::optional<DatasetIds> cached_report_datasets(std::uint64_t workspace, std::uint64_t report) const;
  void keep_report_datasets(std::uint64_t workspace, std::uint64_t report, DatasetIds ids);

  /// The report's current version while a fresh entry holds it, else read through the engine
  /// (`load_current_report`) and kept: NotFound (no version, or the current one deleted) is kept
  /// as null; any other error is mapped by `api_error_from_engine` and keeps nothing.
  [[nodiscard]] boost::asio::awaitable<std::expected<CurrentReport, ApiError>> cached_current_report(
      std::uint64_t workspace, std::uint64_t report);

  /// The list kept under (workspace, dataset, part); none when there is none.
  [[nodiscard]] std::optional<DatasetList> dataset_list(std::uint64_t workspace, std::uint64_t dataset,
                                                        const std::string& part) const;
  void keep_dataset_list(std::uint64_t workspace, std::uint64_t dataset, std::string part, DatasetList list);

  /// The connected-values cache of the row scope.
  [[nodiscard]] ConnectedValuesCache& connected_values() noexcept { return connected_; }

  // Invalidations: they never fail; dropping an absent entry does nothing.
  /// Also makes stale what a load under way when it is called will store.
  void forget_catalog(std::uint64_t workspace);
  void forget_report_datasets(std::uint64_t workspace, std::uint64_t report);
  void forget_current_report(std::uint64_t workspace, std::uint64_t report);
  /// The row rules of (workspace, dataset) and every dataset list of it.
  void forget_row_rules(std::uint64_t workspace, std::uint64_t dataset);
  /// Every dataset list of (workspace, dataset), whatever its further key part.
  void forget_dataset_lists(std::uint64_t workspace, std::uint64_t dataset);
  /// Has the engine drop its caches of the workspace (`invalidate_tenant_caches`), then drops every
  /// entry of the workspace from every map here. The workspace's load lock goes by itself once
  /// nobody holds or waits for it.
  void forget_workspace_caches(std::uint64_t workspace);

  // RowScopeReads: through the caches; a view is opened in a request's read scope.
  boost::asio::awaitable<std::expected<std::shared_ptr<const core::Catalog>, ApiError>> catalog(
      std::uint64_t tenant) override;
  boost::asio::awaitable<std::expected<std::shared_ptr<const core::RowAccessDoc>, ApiError>> row_access(
      std::uint64_t tenant, std::uint64_t dataset) override;
  boost::asio::awaitable<std::expected<std::shared_ptr<engine::GenerationView>, ApiError>> current_view(
      std::uint64_t tenant, std::uint64_t dataset) override;

 private:
  using Instant = std::chrono::steady_clock::time_point;
  template <class T>
  struct Timed {
    Instant stored_at;
    T value;
  };

  struct ReaderViewKey {
    std::uint64_t workspace = 0;
    std::uint64_t dataset = 0;
    std::uint64_t generation = 0;
    core::RowFilter rule;
    friend bool operator==(const ReaderViewKey&, const ReaderViewKey&) = default;
  };
  /// The key's stable hash, its rule hashed by the caches' rule hash; keys sharing a hash are told
  /// apart by their equality.
  struct ReaderViewHash {
    RuleHash rule;
    std::size_t operator()(const ReaderViewKey& key) const;
  };

  [[nodiscard]] Instant monotonic_now() const;
  [[nodiscard]] bool fresh(Instant stored_at) const;

  std::shared_ptr<engine::Engine> engine_;
  std::chrono::nanoseconds ttl_;
  std::shared_ptr<const qvr::platform::Clock> clock_;

  /// What a catalog entry was loaded after: the engine's count of its own catalog writes and the
  /// forgets of the workspace here, both taken before the load. An entry whose mark no longer
  /// matches is stale, so a load that overlapped a write or a forget stores nothing that lasts.
  using CatalogMark = std::pair<std::uint64_t, std::uint64_t>;
  struct KeptCatalog {
    Instant stored_at;
    CatalogMark mark;
    std::shared_ptr<const core::Catalog> value;
  };
  [[nodiscard]] CatalogMark catalog_mark(std::uint64_t workspace) const;
  [[nodiscard]] std::optional<std::shared_ptr<const core::Catalog>> fresh_catalog(std::uint64_t workspace) const;

  /// Keyed (workspace, 0).
  engine::ShardedMap<KeptCatalog> catalogs_;
  /// Keyed (workspace, 0): how many times the workspace's catalog was forgotten; never emptied.
  engine::ShardedMap<std::uint64_t> catalog_forgets_;
  engine::ShardedMap<Timed<DatasetIds>> report_datasets_;
  engine::ShardedMap<Timed<CurrentReport>> current_reports_;
  engine::ShardedMap<Timed<std::shared_ptr<const core::RowAccessDoc>>> row_rules_;
  engine::ShardedMap<SharedReaderView, ReaderViewKey, ReaderViewHash> reader_views_;
  /// By (workspace, dataset), the lists by further key part; replaced whole on every change.
  engine::ShardedMap<std::shared_ptr<const std::map<std::string, DatasetList>>> dataset_lists_;
  qvr::platform::KeyedAsyncMutex catalog_loads_;
  /// The loads of `row_rules_` and `current_reports_` after a miss, one per key at a time: the
  /// entries of a whole list go stale together, and the lists running then wait for one read.
  qvr::platform::KeyedAsyncMutex row_rule_loads_;
  qvr::platform::KeyedAsyncMutex current_report_loads_;
  ConnectedValuesCache connected_;
};

}  // namespace tabrix::api
