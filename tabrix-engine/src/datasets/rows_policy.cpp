/*
 * Changes how a dataset treats its rows: the date-time mode and the snapshot column with its
 * settings. `set_rows_policy` checks the request against the stored schema, rewrites the rows
 * first if the mode changes, stores the policy, and then brings the connections of the dataset
 * into line with a changed snapshot column. Every schema write goes through `apply_rows_policy`,
 * which works on the schema it is handed and not on the one read at the start. The steps are
 * separate writes, so an error in a later one leaves the earlier ones stored.
 */
#include "tabrix-engine/datasets/rows_policy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/row_access/connected_datasets.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "datasets/date_time_mode.hpp"
#include "tabrix-engine/engine.hpp"
#include "access/link_filters.hpp"

namespace tabrix::engine {

namespace log_events {
namespace {
constexpr std::string_view kNotingSettingsFields[] = {"tenant", "dataset", "error"};
}  // namespace

constexpr core::trace::EventDef kNotingSettingsChangeFailed{core::trace::Level::Warn, "tabrix_engine::snapshot_dates",
                                                            "noting the settings change on the catalog failed",
                                                            kNotingSettingsFields, __FILE__, __LINE__};
}  // namespace log_events

namespace {

namespace asio = boost::asio;

constexpr core::json::FieldForm kRowsPolicyChangeFields[] = {
    core::json::field<&RowsPolicyChange::schema>("schema"),
    core::json::field<&RowsPolicyChange::rewritten>("rewritten"),
};
constexpr core::json::RecordForm kRowsPolicyChange{"struct RowsPolicyChange", kRowsPolicyChangeFields};

// The pointer leads into `rows` and is valid only as long as that policy is alive and unchanged;
// null means no snapshot column.
const std::string* snapshot_column_name(const core::RowsPolicy& rows) {
  return rows.snapshot ? &rows.snapshot->field : nullptr;
}

bool same_snapshot_column(const core::RowsPolicy& a, const core::RowsPolicy& b) {
  const std::string* x = snapshot_column_name(a);
  const std::string* y = snapshot_column_name(b);
  // With at least one null, the pointers are equal only when both are null: two policies without a
  // snapshot column count as the same.
  if (x == nullptr || y == nullptr) return x == y;
  return *x == *y;
}

// The pair (from's column, to's column) of a connection, and the pair `previous` made.
struct SnapshotPairs {
  core::ConnectionField wanted;
  // Empty when the dataset had no snapshot column before, as there is then no earlier pair to
  // remove.
  std::optional<core::ConnectionField> stale;
};

// Works out which field pair a connection should carry now that `dataset` has its new snapshot
// column. Say dataset 7 moves from "Day" to "Month" and is connected to dataset 9 with column
// "Date": with 7 as the from end, `wanted` is (Month, Date) and `stale` is (Day, Date); with 7 as
// the to end, both pairs are the other way round.
std::optional<SnapshotPairs> snapshot_pairs(const core::DatasetConnectionSummary& connection, std::uint64_t dataset,
                                            const std::map<std::uint64_t, core::DatasetSchema>& schemas,
                                            const std::optional<std::string>& previous) {
  const auto from = schemas.find(connection.from_dataset_id);
  const auto to = schemas.find(connection.to_dataset_id);
  // A schema that could not be loaded gives no pair, so the caller leaves that connection as it
  // is.
  if (from == schemas.end() || to == schemas.end()) return std::nullopt;
  const auto& from_snapshot = from->second.rows.snapshot;
  const auto& to_snapshot = to->second.rows.snapshot;
  // A pair needs a snapshot column at both ends. When the dataset has just given its column up,
  // this ends here and the connection keeps its fields.
  if (!from_snapshot || !to_snapshot) return std::nullopt;
  SnapshotPairs pairs{{from_snapshot->field, to_snapshot->field}, std::nullopt};
  if (previous) {
    // Only the side of `dataset` takes the previous name; the other end's column has not changed
    // and is used as it stands.
    pairs.stale = connection.from_dataset_id == dataset ? core::ConnectionField{*previous, to_snapshot->field}
                                                        : core::ConnectionField{from_snapshot->field, *previous};
  }
  return pairs;
}

}  // namespace

// Builds the policy to store from the request instead of passing the request through, so only
// checked values get on. Nothing is written here; the schema is needed for its fields and its
// current policy.
std::expected<core::RowsPolicy, EngineError> check_rows_policy(const core::DatasetSchema& stored,
                                                               const core::RowsPolicyInput& input) {
  const core::RowsPolicy& asked = input.policy;
  if (asked.input != stored.rows.input)
    return std::unexpected(EngineError::invalid("an input dataset's keys are fixed when it is created"));
  // An input dataset may send its policy back unchanged, but neither a snapshot column nor another
  // date-time mode.
  if (stored.rows.input && (asked.snapshot || asked.date_time_mode != stored.rows.date_time_mode))
    return std::unexpected(EngineError::invalid("the snapshot column and date-time settings are for source datasets"));
  core::RowsPolicy wanted;
  wanted.input = stored.rows.input;
  wanted.date_time_mode = asked.date_time_mode;
  // Asking for no snapshot column is valid and drops the current one, so the field checks below
  // are skipped.
  if (!asked.snapshot) return wanted;
  // The trimmed name is looked up and also stored, so " Day " ends up as "Day" and later
  // comparisons by name hold.
  const std::string name(core::trim_white_space(asked.snapshot->field));
  const core::FieldDef* field = core::find_field(stored, name);
  if (field == nullptr) return std::unexpected(EngineError::invalid(core::not_a_field_text(name, stored.name)));
  if (field->type != core::FieldType::Date)
    return std::unexpected(EngineError::invalid(fmt::format("the snapshot column must be a date field; '{}' is {}",
                                                            name, core::field_type_label(field->type))));
  if (asked.snapshot->retention) {
    auto checked = core::check_retention(*asked.snapshot->retention);
    if (!checked) return std::unexpected(EngineError::invalid(std::move(checked.error())));
  }
  // The false is only a placeholder for `stamped`: a request has no say in it, and
  // `apply_rows_policy` sets it from the schema being edited.
  wanted.snapshot = core::SnapshotSettings{name, false, asked.snapshot->lock_older, asked.snapshot->retention};
  return wanted;
}

void apply_rows_policy(core::DatasetSchema& schema, const core::RowsPolicy& wanted) {
  schema.rows.date_time_mode = wanted.date_time_mode;
  std::optional<core::SnapshotSettings> snapshot = wanted.snapshot;
  if (snapshot) {
    const auto& before = schema.rows.snapshot;
    // `stamped` belongs to the column: changing only the retention of a stamped "Day" keeps it,
    // while moving to "Month" starts at false. `before` refers to the schema's own settings, so
    // this must be read before they are replaced below.
    snapshot->stamped = before && before->field == snapshot->field && before->stamped;
  }
  schema.rows.snapshot = std::move(snapshot);

  std::vector<std::vector<std::uint32_t>> kept;
  // The lookup runs after the new settings are in place and so finds the new column. Its field id
  // goes into `kept`, which spares its filter when the SnapshotField source is released from the
  // others.
  if (const core::FieldDef* column = core::snapshot_field_entry(schema)) kept.push_back({column->field_id});
  // The call needs this flag, but its result is not used here.
  bool changed = false;
  core::release_filter_source(schema, core::FilterSource::SnapshotField, kept, changed);
  // Comes after the release, so a new snapshot column gets its filter even if it had none before;
  // without a snapshot column no filter is asked for.
  if (schema.rows.snapshot)
    core::ensure_field_filter(schema, schema.rows.snapshot->field, core::FilterSource::SnapshotField);
}

asio::awaitable<std::expected<RowsPolicyChange, EngineError>> set_rows_policy(std::shared_ptr<Engine> engine,
                                                                               std::uint64_t tenant,
                                                                               std::uint64_t dataset,
                                                                               core::RowsPolicyInput input,
                                                                               std::uint64_t by,
                                                                               DatasetJobsSync sync_jobs) {
  auto stored = co_await load_dataset_schema(*engine, tenant, dataset);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  auto wanted = check_rows_policy(*stored, input);
  if (!wanted) co_return std::unexpected(std::move(wanted.error()));

  const core::RowsPolicy policy = *wanted;
  // The policy is captured by value because the edit is copied into the mode change and used again
  // for the write below.
  SchemaEdit edit = [policy](core::DatasetSchema& schema) -> std::expected<void, EngineError> {
    apply_rows_policy(schema, policy);
    return {};
  };
  RowsPolicyChange change;
  if (policy.date_time_mode != stored->rows.date_time_mode) {
    // The whole policy goes in with the mode, under the lease; the write below then finds it stored.
    DateTimeModeChange mode{policy.date_time_mode, std::nullopt, input.time_zone,
                            input.on_collision == core::CollisionMode::Add, by};
    // The rewrite needs the new snapshot column, not the stored one, to find snapshot dates that
    // would fall together.
    if (policy.snapshot) mode.snapshot_field = policy.snapshot->field;
    auto changed = co_await rewrite_date_time_mode(engine, tenant, dataset, std::move(mode), edit, sync_jobs);
    if (!changed) co_return std::unexpected(std::move(changed.error()));
    // Stays empty when the mode did not change, and also when it changed on a dataset without
    // rows.
    change.rewritten = changed->rows;
  }
  // Without a mode change this is the write that stores the policy. After one it applies the same
  // policy again, and its result is the schema returned to the caller.
  auto written = co_await update_dataset_schema(*engine, tenant, dataset, std::move(edit), sync_jobs);
  if (!written) co_return std::unexpected(std::move(written.error()));
  change.schema = std::move(*written);

  // `stored` is still the schema read before any write, so it tells the old column from the new
  // one and supplies the name that the old connection pairs used.
  if (!same_snapshot_column(stored->rows, policy)) {
    std::optional<std::string> previous;
    if (stored->rows.snapshot) previous = stored->rows.snapshot->field;
    auto repaired = co_await repair_connection_snapshot_pairs(*engine, tenant, dataset, std::move(previous));
    if (!repaired) co_return std::unexpected(std::move(repaired.error()));
  }

  auto noted = co_await note_dataset_on_catalog(*engine, tenant, dataset);
  // The policy is stored by now, so a failed note on the catalog is logged and the change still
  // succeeds. The text made for the event lives until the end of this statement, long enough for
  // the view passed to it.
  if (!noted)
    core::trace::emit_if_enabled(log_events::kNotingSettingsChangeFailed, tenant, dataset,
                                 std::string_view(noted.error().to_string()));
  co_return change;
}

// Replaces the snapshot pair in each connection that touches `dataset`. The schemas are loaded
// first because the catalog edit is a plain function that cannot await reads; it then works on the
// catalog it is handed, not on the copy loaded here.
asio::awaitable<std::expected<void, EngineError>> repair_connection_snapshot_pairs(Engine& engine,
                                                                                   std::uint64_t tenant,
                                                                                   std::uint64_t dataset,
                                                                                   std::optional<std::string> previous) {
  auto catalog = co_await load_catalog(engine, tenant);
  if (!catalog) co_return std::unexpected(std::move(catalog.error()));
  std::map<std::uint64_t, core::DatasetSchema> schemas;
  std::set<std::uint64_t> tried;
  for (const auto& [id, connection] : catalog->connections) {
    if (connection.from_dataset_id != dataset && connection.to_dataset_id != dataset) continue;
    for (const std::uint64_t end : {connection.from_dataset_id, connection.to_dataset_id}) {
      // `tried` remembers failed loads too, so a dataset shared by several connections is read
      // once at most.
      if (!tried.insert(end).second) continue;
      auto schema = co_await load_dataset_schema(engine, tenant, end);
      // A failed load does not stop the repair: the dataset stays out of `schemas`, and
      // connections that need it are passed over.
      if (schema) schemas.emplace(end, std::move(*schema));
    }
  }

  const core::UtcDateTime now = utc_now(engine);
  std::set<std::uint64_t> touched;
  CatalogChange repair = [&](core::Catalog& fresh) -> std::expected<void, EngineError> {
    // `touched` lives outside the edit and is read after the update, so each run starts it empty;
    // otherwise ids from an earlier run could remain.
    touched.clear();
    for (auto& [id, connection] : fresh.connections) {
      if (connection.from_dataset_id != dataset && connection.to_dataset_id != dataset) continue;
      const auto pairs = snapshot_pairs(connection, dataset, schemas, previous);
      if (!pairs) continue;
      const std::vector<core::ConnectionField> before = connection.fields;
      auto& fields = connection.fields;
      // The stale pair goes before the wanted one is looked for. Fields {(Day, Date), (Region,
      // Region)} become {(Region, Region), (Month, Date)}; pairs on other columns stay, and a
      // wanted pair already there is not added twice.
      if (pairs->stale) std::erase(fields, *pairs->stale);
      if (std::find(fields.begin(), fields.end(), pairs->wanted) == fields.end()) fields.push_back(pairs->wanted);
      // A connection whose fields end up the same keeps its `updated_at` and causes no
      // announcement.
      if (fields == before) continue;
      connection.updated_at = now;
      touched.insert(connection.from_dataset_id);
      touched.insert(connection.to_dataset_id);
    }
    return {};
  };
  auto updated = co_await update_catalog(engine, tenant, std::move(repair));
  if (!updated) co_return std::unexpected(std::move(updated.error()));
  // With no connection changed, the link filters and connected row access need no update.
  if (touched.empty()) co_return std::expected<void, EngineError>{};

  // Runs once for the tenant after the catalog is stored, while the announcements below go out per
  // dataset.
  auto filters = co_await sync_link_filters(engine, tenant);
  if (!filters) co_return std::unexpected(std::move(filters.error()));
  // Both ends of each changed connection are told, and the set makes that once per dataset even
  // when several of its connections changed. The first error ends the loop, with the repaired
  // catalog already stored.
  for (const std::uint64_t id : touched) {
    auto told = co_await announce_connected_row_access(engine, tenant, id);
    if (!told) co_return std::unexpected(std::move(told.error()));
  }
  co_return std::expected<void, EngineError>{};
}

const core::json::RecordForm& json_form(std::type_identity<RowsPolicyChange>) { return kRowsPolicyChange; }

}  // namespace tabrix::engine
