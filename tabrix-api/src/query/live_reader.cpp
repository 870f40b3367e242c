/*
 * Answers the engine's reads of live datasets, from a cache of earlier results where one still
 * holds and otherwise by running the query. A read first settles the query text, then looks for an
 * entry of the same reader and parameters, and checks its age, its content stamp and the present
 * state of the datasets it depends on. After a run it stamps those datasets and stores the new
 * table with them. Failures on the way are not passed to the engine: the read yields an empty
 * table, with a trace event when the text or the run failed.
 */
#include "query/live_reader.hpp"

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <utility>

#include "platform/clock.hpp"
#include "query/host_temps.hpp"
#include "query/live_query.hpp"
#include "query/replay_calls.hpp"
#include "tabrix-core/trace.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/live/live.hpp"

namespace tabrix::api {
namespace {

namespace asio = boost::asio;
using core::trace::EventDef;
using core::trace::Level;

// The names pair by position with the values handed to `emit_if_enabled`, so a change here needs
// the same change at the call.
constexpr std::string_view kReplayFields[] = {"tenant", "dataset", "error"};
constexpr std::string_view kLiveFields[] = {"tenant", "dataset", "user", "error"};
constexpr EventDef kReplayDatasetReadAsEmpty{Level::Info, "tabrix_api::routes::query", "a replay dataset read as empty",
                                             kReplayFields, __FILE__, __LINE__};
constexpr EventDef kLiveDatasetReadAsEmpty{Level::Info, "tabrix_api::routes::query", "a live dataset read as empty",
                                           kLiveFields, __FILE__, __LINE__};

// The byte feeds of the stamps and hashes: numbers little-endian, texts closed by 0xFF.
void put_u64(std::string& out, std::uint64_t value) {
  // Low byte first whatever the machine's own order: 258 is fed as 02 01 and six zero bytes.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}
void put_u32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}
// The closing byte keeps neighbouring texts apart: "ab","c" and "a","bc" would otherwise feed the
// same bytes. 0xFF does not occur in UTF-8, so no such text can imitate the close.
void put_text(std::string& out, std::string_view text) {
  out.append(text);
  out.push_back(static_cast<char>(0xFF));
}

std::shared_ptr<const engine::LiveRows> live_table(std::vector<core::Record> rows, std::uint64_t k,
                                                   const qvr::platform::Clock& clock) {
  const core::UtcDateTime now =
      core::UtcDateTime::from_sys_time(std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.wall_now()));
  return std::make_shared<const engine::LiveRows>(engine::add_live_temp_table(std::move(rows), k, now));
}

// The engine's clock, kept apart from the engine so that a read after the engine went still
// stamps its empty table with the time.
std::shared_ptr<const qvr::platform::Clock> reader_clock(const ApiState& state) {
  return state.engine ? state.engine->shared_clock() : qvr::platform::real_clock();
}

// Counting starts at the present Unix time in milliseconds, so a process started later normally
// begins above the numbers of an earlier one. A clock at 0 or 1 gives 1, which leaves 0 to the
// empty tables returned without a run.
std::uint64_t first_table_number(const qvr::platform::Clock& clock) {
  const std::uint64_t millis = qvr::platform::unix_millis(clock.wall_now());
  return millis < 2 ? 1 : millis;
}

// The query text of a live dataset's read: its own text, or the EXEC of its replay query over
// `given`.
asio::awaitable<std::expected<std::string, ApiError>> live_query_text(const ApiState& state, std::uint64_t tenant,
                                                                      const core::QueryDefinition& definition,
                                                                      const LiveParameters& given) {
  // Without a replay binding the stored text is used as it is and `given` has no effect on it.
  if (!definition.replay) co_return definition.text;
  const core::ReplayBinding& binding = *definition.replay;
  auto replay = co_await find_replay_for_run(state, tenant, binding.replay_query_id);
  if (!replay) {
    co_return std::unexpected(
        invalid_error(fmt::format("the replay query [{}] it runs no longer exists", binding.name)));
  }
  auto call = resolve_replay_call_for(*replay, binding);
  if (!call) co_return std::unexpected(std::move(call.error()));
  auto text = replay_call_text(call->params, replay->folder, replay->name, given);
  if (!text) co_return std::unexpected(invalid_error(std::move(text.error())));
  co_return std::move(*text);
}

}  // namespace

// A dataset that cannot be read now never holds, whatever was stored. A versioned one must have
// the same access and version: stored at 7 and now at 8 fails. An unversioned one is compared by
// kind and access alone, so changes of its rows go unnoticed here and only the entry's lifetime
// limits their age.
bool dependency_holds(const DatasetStamp& stored, const DatasetStamp& now) noexcept {
  if (now.kind == DatasetStamp::Kind::Unreadable || now.kind != stored.kind || now.access != stored.access) return false;
  return now.kind != DatasetStamp::Kind::Versioned || now.version == stored.version;
}

// No parameters and an empty set feed different bytes: the first is a single 0, the second a 1
// followed by the count 0.
std::uint64_t parameters_hash(const std::optional<LiveParameters>& parameters) noexcept {
  std::string bytes;
  if (!parameters) {
    put_u64(bytes, 0);
  } else {
    put_u64(bytes, 1);
    put_u64(bytes, parameters->size());
    for (const auto& [name, value] : *parameters) {
      put_text(bytes, name);
      put_text(bytes, value);
    }
  }
  return siphash_1_3(0, 0, bytes);
}

// Covers the inputs besides the reader and the sources that shape the table, so an edited
// definition makes older entries fail the comparison. Each list is preceded by its count, so a
// name moved from the columns to the fields changes the feed. The schema must carry a query
// definition, which is dereferenced unchecked.
std::uint64_t live_content_stamp(const core::DatasetSchema& schema, std::string_view text) noexcept {
  const core::QueryDefinition& definition = *schema.query_definition;
  std::string bytes;
  put_text(bytes, text);
  put_u32(bytes, definition.result_set);
  put_u64(bytes, definition.columns.size());
  for (const std::string& column : definition.columns) put_text(bytes, column);
  if (const auto& zone = definition.refresh.time_zone) {
    put_u64(bytes, 1);
    put_text(bytes, *zone);
  } else {
    put_u64(bytes, 0);
  }
  put_u64(bytes, schema.fields.size());
  for (const core::FieldDef& field : schema.fields) put_text(bytes, field.name);
  return siphash_1_3(0, 0, bytes);
}

// ---- LiveResultCache ----

std::size_t LiveCacheKeyHash::operator()(const LiveCacheKey& key) const noexcept {
  std::string bytes;
  put_u64(bytes, key.tenant);
  put_u64(bytes, key.dataset);
  put_u64(bytes, key.user_id);
  // The leading 1 or 0 separates a key with a link from one without. A missing group hashes like
  // group 0, which costs at most a collision: equal keys still hash equal, and that is all a hash
  // must promise.
  if (key.link) {
    put_u64(bytes, 1);
    put_u64(bytes, key.link->tenant_id);
    put_u64(bytes, key.link->report_id);
    put_u64(bytes, key.link->group_id.value_or(0));
    put_text(bytes, key.link->cell.value_or(""));
  } else {
    put_u64(bytes, 0);
  }
  put_u64(bytes, parameters_hash(key.parameters));
  return static_cast<std::size_t>(siphash_1_3(k0, k1, bytes));
}

LiveResultCache::LiveResultCache(qvr::platform::Random& random) {
  // Both key halves must be drawn before `entries_` is built from `hash_`. As they are random,
  // hash values mean nothing outside this cache and must not be stored.
  hash_.k0 = random.bits();
  hash_.k1 = random.bits();
  entries_.emplace(hash_);
}

// The entry comes back by value, so a read can hold it across the waits of its dependency checks
// while other reads store theirs.
std::optional<LiveCacheEntry> LiveResultCache::find(const LiveCacheKey& key) const { return entries_->get(key); }

std::size_t LiveResultCache::size() const { return entries_->size(); }

void LiveResultCache::store(LiveCacheKey key, LiveCacheEntry entry) {
  entries_->put_within(kLiveCacheBound, std::move(key), std::move(entry));
}

// ---- ApiLiveReader ----

ApiLiveReader::ApiLiveReader(const ApiState& state)
    : held_(state),
      engine_(state.engine),
      access_(state.access),
      clock_(reader_clock(state)),
      cache_(state.engine ? state.engine->random() : *qvr::platform::entropy_random()),
      next_table_number_(first_table_number(*clock_)) {
  // The copied state gives up its owning pointers, and only the weak ones remain. The engine keeps
  // this reader as its live runner, so an owning pointer back to the engine would keep both alive
  // for good.
  held_.engine.reset();
  held_.access.reset();
}

// The returned state owns the engine and the access service again, which keeps both alive until
// the read that asked for it ends. None when either is already gone.
std::optional<ApiState> ApiLiveReader::live_state() const {
  ApiState state = held_;
  state.engine = engine_.lock();
  state.access = access_.lock();
  if (!state.engine || !state.access) return std::nullopt;
  return state;
}

asio::awaitable<std::expected<std::shared_ptr<const engine::LiveRows>, engine::EngineError>> ApiLiveReader::run(
    engine::ReadScope scope, std::uint64_t tenant, std::uint64_t dataset,
    std::shared_ptr<const core::DatasetSchema> schema) {
  // `read_live_dataset` gives a table in every case, so the error side of this result stays
  // unused.
  co_return co_await read_live_dataset(std::move(scope), tenant, dataset, std::move(schema));
}

asio::awaitable<DatasetStamp> ApiLiveReader::dataset_stamp(ApiState state, core::Principal reader, std::uint64_t tenant,
                                                           std::uint64_t dataset) {
  DatasetStamp stamp;
  engine::Engine& engine = *state.engine;
  auto schema = co_await engine::dataset_schema(engine, tenant, dataset);
  if (!schema) co_return stamp;
  // A live dataset gets no version number, so its manifest is not loaded.
  if (engine::is_live_dataset(**schema)) {
    stamp.kind = DatasetStamp::Kind::Unversioned;
  } else {
    auto manifest = co_await engine::load_current_manifest(engine, tenant, dataset, std::nullopt);
    if (!manifest) co_return stamp;
    stamp.kind = DatasetStamp::Kind::Versioned;
    stamp.version = (*manifest)->version;
  }
  auto access = co_await lookup_item_access(state, reader, tenant, dataset);
  // A new stamp instead of `stamp`, whose kind is already set by now and would make the dataset
  // pass for a readable one.
  if (!access) co_return DatasetStamp{};
  stamp.access = std::move(*access);
  co_return stamp;
}

asio::awaitable<std::shared_ptr<const engine::LiveRows>> ApiLiveReader::read_live_dataset(
    engine::ReadScope scope, std::uint64_t tenant, std::uint64_t dataset,
    std::shared_ptr<const core::DatasetSchema> schema) {
  std::optional<ApiState> live = live_state();
  const std::shared_ptr<const core::Principal> reader = scope.reader ? scope.reader->get() : nullptr;
  if (!live || !reader) {
    // Only while the server goes away (or for a read on nobody's behalf, which the engine never
    // sends here): nothing to run for.
    co_return live_table({}, 0, *clock_);
  }
  const ApiState& state = *live;
  const engine::Engine& engine = *state.engine;
  if (!schema || !schema->query_definition) co_return live_table({}, 0, *clock_);
  const core::QueryDefinition& definition = *schema->query_definition;

  // Kept optional for the cache key, where no parameters and an empty set are different. The query
  // text treats both as an empty set.
  std::optional<LiveParameters> parameters;
  if (auto given = scope.read_parameters_for(dataset)) parameters = *given;
  const LiveParameters given = parameters ? *parameters : LiveParameters{};
  // Settled before the cache is asked, because a replay query may have been changed since the
  // entry was stored: its new call text gives another content stamp. If the text cannot be made,
  // the cache is neither read nor written.
  auto text = co_await live_query_text(state, tenant, definition, given);
  if (!text) {
    core::trace::emit_if_enabled(kReplayDatasetReadAsEmpty, tenant, dataset, std::string_view(text.error().message));
    co_return live_table({}, 0, *clock_);
  }

  const std::uint64_t content = live_content_stamp(*schema, *text);
  // The reader's user id and link are part of the key, so a result computed under one reader's
  // rights is not handed to another. `parameters` is moved from here on; `given` is the copy made
  // earlier.
  LiveCacheKey key{reader->link, tenant, dataset, reader->user_id, std::move(parameters)};
  if (std::optional<LiveCacheEntry> cached = cache_.find(key)) {
    const auto now = engine.clock().now();
    // An entry stamped later than `now` counts as young. One whose age equals the lifetime exactly
    // is already too old.
    const bool young = cached->stored_at > now || now - cached->stored_at < kLiveResultLifetime;
    if (young && cached->content_stamp == content) {
      bool holds = true;
      for (const LiveDependency& dependency : cached->dependencies) {
        // Stamped with the present reader's access, so a changed right counts against the entry
        // just like a new version. The first mismatch ends the checks and leads to a new run.
        const DatasetStamp fresh = co_await dataset_stamp(state, *reader, tenant, dependency.dataset);
        if (!dependency_holds(dependency.stamp, fresh)) {
          holds = false;
          break;
        }
      }
      // A hit does not renew `stored_at`: the lifetime runs from when the result was stored,
      // however often it is read.
      if (holds) co_return std::move(cached->table);
    }
  }

  const std::uint64_t k = next_table_number_.fetch_add(1);
  auto ran = co_await run_live_query(state, *reader, schema, *text, tenant, scope);
  std::vector<core::Record> rows;
  std::vector<std::uint64_t> read;
  std::map<std::uint64_t, std::uint64_t> read_at;
  if (ran) {
    rows = std::move(ran->rows);
    read = std::move(ran->datasets_read);
    read_at = std::move(ran->versions_read);
  } else {
    core::trace::emit_if_enabled(kLiveDatasetReadAsEmpty, tenant, dataset, reader->user_id,
                                 std::string_view(ran.error().message));
    // A failed run is cached too, as an empty table. It has no list of datasets read, so the
    // declared sources stand in, and a change to one of those lets the query run again before the
    // lifetime ends.
    read = definition.sources;
  }
  std::shared_ptr<const engine::LiveRows> table = live_table(std::move(rows), k, *clock_);

  LiveCacheEntry entry{{}, {}, table, content};
  for (const std::uint64_t source : read) {
    // With the run having read version 4 and the source now at 5, the stamp arrives with 5 and is
    // set back to 4. The next read compares 4 with 5 and runs the query again.
    DatasetStamp stamp = co_await dataset_stamp(state, *reader, tenant, source);
    if (stamp.kind == DatasetStamp::Kind::Unreadable) continue;
    // A source that changed while the run went on holds the rows of the version the run read: the
    // entry must not pass for the version made since.
    if (const auto at = read_at.find(source); at != read_at.end() && stamp.kind == DatasetStamp::Kind::Versioned)
      stamp.version = at->second;
    entry.dependencies.push_back({source, std::move(stamp)});
  }
  entry.stored_at = engine.clock().now();
  // The cache and the caller share one table, which works without copying because its rows are
  // const.
  cache_.store(std::move(key), std::move(entry));
  co_return table;
}

// Needs a state whose engine and access are already set: the reader copies the state here and does
// not see later assignments. Without an engine nothing is installed; without access every read
// gives an empty table.
void install_live_runner(ApiState& state) {
  if (state.engine) state.engine->set_live_runner(std::make_shared<ApiLiveReader>(state));
}

}  // namespace tabrix::api
