#pragma once
// The API's live reader: what the engine calls (as its `engine::LiveRunner`) whenever a read needs
// the rows of a live dataset, that is of a dataset whose rows are the result of its own QVQL text
// or of an EXEC of the replay query its definition names. `build_api_state` installs one per API
// state (`install_live_runner`, below).
//
// One read (`read_live_dataset`) never fails: every failure is logged and reads as an empty table.
//   1. A schema without a query definition reads as an empty table numbered 0, silently.
//   2. The text is the definition's, or for a replay binding the EXEC text of its replay query
//      (`find_replay_for_run`, `replay_call_text`) over the read's parameters (the read scope's
//      `ReadParameters` for this dataset). Each value becomes a literal of its parameter's type, so
//      outside values can never add statements. A lookup that fails is "the replay query [{name}]
//      it runs no longer exists"; that, or a call text that cannot be built, is logged at INFO
//      (`tabrix_api::routes::query` "a replay dataset read as empty": tenant, dataset, error) and
//      reads as an empty table numbered 0, not cached.
//   3. A cached result is handed out again, the same shared table, while it is younger than 60 s on
//      the monotonic clock (or stored "ahead" of it), its content stamp is unchanged (text, result
//      set, declared columns, zone, field names) and every dataset it was read from still has the
//      stamp it had: same kind, for a versioned one the version the run read it at (not the one a
//      change during the run made), and the very same row scope of the reader, compared as a
//      value.
//   4. Otherwise the query runs (`run_live_query`) in the scope the engine gave, under the next
//      table number. A failure is logged at INFO ("a live dataset read as empty": tenant, dataset,
//      user, error) and cached as an empty table whose dependencies are the definition's sources,
//      so it is retried after 60 s or as soon as a source changes.
//
// Cache keys: the reader's link scope (none outside a public link), the workspace, the dataset,
// the reader's user id and the parameter map itself. Keys and dependencies are compared by value;
// hashes only pick a shard and a bucket, so two readers can never share an entry by a collision.
// Storing into a cache that holds 2,000 entries or more empties it first.
//
// Table numbers start at the engine's wall-clock time in Unix milliseconds when the reader is
// built (1 if that is below 2) and grow by one per run, so they differ from an earlier program's.
//
// Lifetime: the reader keeps the API state without the members that hold the engine (the engine
// and the access caches), which it holds weakly, so installing it makes no cycle: the engine and
// the reader go with the last copy of the state. A read while either is already gone reads as
// empty, a table made at the current time of the engine's clock, which the reader keeps. Clearing
// the slot (`clear_live_runner`) at shutdown still drops the reader at once.
//
// Threads: safe for any number of reads at a time. Each shard's lock is held for one copy, count,
// clearing or store, never across a wait; reads of one dataset may run its query at the same
// time, and the last store wins.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.hpp"
#include "platform/random.hpp"
#include "access/authorize.hpp"
#include "access/caches.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/workspace/principal.hpp"
#include "tabrix-engine/caches/sharded_map.hpp"
#include "tabrix-engine/live/live_runner.hpp"
#include "tabrix-engine/live/read_scope.hpp"

namespace tabrix::api {

/// How long a live result is handed out again.
inline constexpr std::chrono::seconds kLiveResultLifetime{60};
/// A store into a cache holding this many entries or more empties it first.
inline constexpr std::size_t kLiveCacheBound = 2000;

/// A read's parameter values by name.
using LiveParameters = std::map<std::string, std::string>;

/// What a dataset's stored rows and the reader's access to them were when a result was read.
struct DatasetStamp {
  enum class Kind : std::uint8_t {
    Versioned,    ///< stored generations: `version` is the current one
    Unversioned,  ///< a live dataset, whose rows have no version
    Unreadable,   ///< no schema, no manifest or no row scope for the reader
  };
  Kind kind = Kind::Unreadable;
  std::uint64_t version = 0;
  /// The reader's row scope on the dataset, kept whole.
  ItemAccess access;
  friend bool operator==(const DatasetStamp&, const DatasetStamp&) = default;
};

/// Whether a dependency stored as `stored` still holds now that the dataset stamps as `now`: `now`
/// is readable, of the same kind with the same row scope, and for a versioned one of the same
/// version.
[[nodiscard]] bool dependency_holds(const DatasetStamp& stored, const DatasetStamp& now) noexcept;

/// A dataset a cached result was read from, as it was then.
struct LiveDependency {
  std::uint64_t dataset = 0;
  DatasetStamp stamp;
  friend bool operator==(const LiveDependency&, const LiveDependency&) = default;
};

/// Whose result an entry is: compared member by member.
struct LiveCacheKey {
  /// The reader's public link; none outside one.
  std::optional<core::LinkScope> link;
  std::uint64_t tenant = 0;
  std::uint64_t dataset = 0;
  std::uint64_t user_id = 0;
  /// The read's parameters for this dataset; none when it carries none.
  std::optional<LiveParameters> parameters;
  friend bool operator==(const LiveCacheKey&, const LiveCacheKey&) = default;
};

/// SipHash-1-3 under the zero key of the parameters: the little-endian u64 0 without any, else the
/// u64 1, the entry count as a u64, then each name and value (byte order of names), each text as
/// its bytes followed by 0xFF.
[[nodiscard]] std::uint64_t parameters_hash(const std::optional<LiveParameters>& parameters) noexcept;

/// SipHash-1-3 under the zero key of what decides a result's content: `text` (bytes, 0xFF), the
/// result set as 4 little-endian bytes, the count of declared columns as a u64 then each name
/// (bytes, 0xFF), the refresh zone (u64 0, or u64 1 then its bytes and 0xFF), the count of the
/// schema's fields as a u64 then each field name (bytes, 0xFF). `schema` has a query definition.
[[nodiscard]] std::uint64_t live_content_stamp(const core::DatasetSchema& schema, std::string_view text) noexcept;

/// SipHash-1-3 of a key's members under the random key (`k0`, `k1`); it picks a shard and a bucket
/// only.
struct LiveCacheKeyHash {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
  std::size_t operator()(const LiveCacheKey& key) const noexcept;
};

/// One cached result.
struct LiveCacheEntry {
  /// In the order the run reported the datasets it read.
  std::vector<LiveDependency> dependencies;
  /// The monotonic clock when stored.
  std::chrono::steady_clock::time_point stored_at;
  std::shared_ptr<const engine::LiveRows> table;
  std::uint64_t content_stamp = 0;
};

/// The live reader's results: a sharded map of hash tables, hashed with keys drawn from `random`
/// when the cache is made. Safe from any thread.
class LiveResultCache {
 public:
  explicit LiveResultCache(qvr::platform::Random& random);

  /// A copy of the entry of `key`, if any.
  [[nodiscard]] std::optional<LiveCacheEntry> find(const LiveCacheKey& key) const;
  /// Stores `entry` under `key`, replacing the key's entry; when the cache holds `kLiveCacheBound`
  /// entries or more (each shard counted under its lock in turn) it is emptied first.
  void store(LiveCacheKey key, LiveCacheEntry entry);
  /// The entries held, each shard counted under its lock in turn.
  [[nodiscard]] std::size_t size() const;

 private:
  using Entries = engine::ShardedMap<LiveCacheEntry, LiveCacheKey, LiveCacheKeyHash, 8>;

  LiveCacheKeyHash hash_;
  /// Made once the hash keys are drawn.
  std::optional<Entries> entries_;
};

/// The engine's live runner of one API state (see the header comment).
class ApiLiveReader final : public engine::LiveRunner {
 public:
  /// A reader over `state`, its first table number taken from the engine's wall clock.
  explicit ApiLiveReader(const ApiState& state);

  /// `read_live_dataset`: never an error.
  boost::asio::awaitable<std::expected<std::shared_ptr<const engine::LiveRows>, engine::EngineError>> run(
      engine::ReadScope scope, std::uint64_t tenant, std::uint64_t dataset,
      std::shared_ptr<const core::DatasetSchema> schema) override;

  /// The rows of live dataset `dataset` of `tenant` for the reader of `scope` (see the header
  /// comment). `scope` is the one the query runs in, already one level deeper than the read.
  [[nodiscard]] boost::asio::awaitable<std::shared_ptr<const engine::LiveRows>> read_live_dataset(
      engine::ReadScope scope, std::uint64_t tenant, std::uint64_t dataset,
      std::shared_ptr<const core::DatasetSchema> schema);

  /// The dataset's stamp for `reader`: unreadable without a schema; unversioned for a live
  /// dataset; else versioned at its current manifest's version, unreadable without one; and in
  /// every readable case the reader's row scope (`lookup_item_access`), unreadable on its refusal.
  [[nodiscard]] static boost::asio::awaitable<DatasetStamp> dataset_stamp(ApiState state, core::Principal reader,
                                                                          std::uint64_t tenant, std::uint64_t dataset);

  [[nodiscard]] const LiveResultCache& cache() const noexcept { return cache_; }
  [[nodiscard]] LiveResultCache& cache() noexcept { return cache_; }
  /// The number the next run takes.
  [[nodiscard]] std::uint64_t next_table_number() const noexcept { return next_table_number_.load(); }

 private:
  /// The state with its engine and access caches, or none once either is gone.
  [[nodiscard]] std::optional<ApiState> live_state() const;

  ApiState held_;
  std::weak_ptr<engine::Engine> engine_;
  std::weak_ptr<AccessCaches> access_;
  /// The engine's clock (the machine's for a state without an engine): what an empty table is
  /// made at even once the engine is gone.
  std::shared_ptr<const qvr::platform::Clock> clock_;
  LiveResultCache cache_;
  std::atomic<std::uint64_t> next_table_number_;
};

/// Installs a new `ApiLiveReader` of `state` in its engine's live-runner slot, replacing the runner
/// there; nothing without an engine.
void install_live_runner(ApiState& state);

}  // namespace tabrix::api
