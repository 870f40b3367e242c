/*
 * Profiles the columns of one dataset for one caller: it checks access, pins the current manifest
 * version, binds the optional table filter, and looks in the profile cache before reading rows. On
 * a miss, `read_profile_rows` streams the needed columns through `ProfileRowSink` into a shared
 * `ProfileBuilder`, and only after that read ends are the columns described in parallel on the
 * blocking pool. Column positions are those of the full query view throughout, hidden columns
 * included. One deadline bounds both the run limits and the sink. The finished answer is cached
 * under a key that includes the caller's row access and column restrictions.
 */
#include "routes/datasets/profile.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/blocking_pool.hpp"
#include "platform/bounded.hpp"
#include "profile/profile_builder.hpp"
#include "query/workbench_access.hpp"
#include "routes/route_handlers.hpp"
#include "access/authorize.hpp"
#include "access/caches.hpp"
#include "engine_errors.hpp"
#include "profile/profile_cache.hpp"
#include "query/context.hpp"
#include "query/workbench_run.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-query/calc/calculated_columns.hpp"
#include "tabrix-query/select/bind/table_filters.hpp"
#include "tabrix-query/select/rows/row_sink.hpp"
#include "tabrix-query/select/run/condition_tests.hpp"
#include "tabrix-query/syntax/parser.hpp"

namespace tabrix::api {

namespace asio = boost::asio;

// Named rather than anonymous: the sources of the library compile in batches.
namespace dataset_profile_route {

using query::ScriptError;

// Rows between two looks at the clock: the sink checks at 4096, 8192 and so on, so a read can
// overrun its deadline by up to one such stretch.
constexpr std::uint64_t kDeadlineCheckRows = 4096;
constexpr std::string_view kOutOfTime = "The profile ran out of time. Narrow it with a table filter";

// The run limits of the profile read: the Workbench's, but 100,000 rows shown and no Ask limits.
query::QueryLimits profile_limits(std::chrono::steady_clock::time_point deadline) {
  query::QueryLimits limits;
  limits.max_statement_rows_read = 50'000'000;
  limits.max_memory_bytes = 536'870'912;
  limits.max_result_rows = 100'000;
  limits.deadline = deadline;
  return limits;
}

// Gives the moment the budget runs out, held within the clock's range. A zero or negative budget
// gives `now` itself, so the first check after the clock has moved on fails.
std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point now,
                                                     std::chrono::nanoseconds budget) {
  if (budget <= std::chrono::nanoseconds::zero()) return now;
  // The budget is subtracted from the maximum rather than added to `now`, because the sum could
  // overflow before it could be compared.
  if (now > std::chrono::steady_clock::time_point::max() - budget) return std::chrono::steady_clock::time_point::max();
  return now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(budget);
}

// A hidden column and one that does not exist get this same answer, because `view_columns` drops
// hidden columns before names are looked up.
ApiError unknown_field_error(std::string_view dataset_name, std::string_view field) {
  return ApiError{404, "notFound", fmt::format("{} has no field '{}' that you can read", dataset_name, field), {}};
}

// A column of the query view, in view order: stored columns, then calculated fields.
struct ViewColumn {
  std::string name;
  // Position in the full view, counting the hidden columns left out of the list: with A, hidden B
  // and C, column C has index 2.
  std::size_t index = 0;
  formula::FormulaType type = formula::FormulaType::Blank;
  // Set for personal columns: the column is still listed, but the profile does not ask for its
  // values and refuses examples of it.
  bool withheld = false;
};

// Ignores ASCII case, so a request may spell a column differently from the view.
bool named_in(const std::vector<std::string>& names, std::string_view name) {
  return std::ranges::any_of(names, [&](const std::string& n) { return core::equal_ignoring_ascii_case(n, name); });
}

std::vector<ViewColumn> view_columns(const query::DatasetTableView& view) {
  std::vector<ViewColumn> columns;
  std::size_t index = 0;
  const auto add = [&](const std::string& name, formula::FormulaType type) {
    // Advances even for a column that is then skipped; otherwise later positions would no longer
    // match `table.columns` and its used marks.
    const std::size_t at = index++;
    // Hidden columns are invisible to the caller's queries; the profile shows nothing of them.
    if (named_in(view.hidden_columns, name) && !named_in(view.personal_columns, name)) return;
    columns.push_back({name, at, type, named_in(view.personal_columns, name)});
  };
  // Stored columns must come first: `read_profile_rows` expects calculated field j at position
  // stored + j.
  for (const query::StoredColumn& column : view.stored_columns) add(column.name, column.type);
  for (const query::CalculatedField& field : view.calculated_fields) add(field.name, field.type);
  return columns;
}

// Returns a pointer into `columns`, or null when no name matches. The pointer holds only while the
// vector is neither changed nor destroyed.
const ViewColumn* find_column(const std::vector<ViewColumn>& columns, std::string_view name) {
  const auto found = std::ranges::find_if(
      columns, [&](const ViewColumn& column) { return core::equal_ignoring_ascii_case(column.name, name); });
  return found == columns.end() ? nullptr : &*found;
}

// Sorting comes first because `std::unique` removes only neighbouring duplicates. A request for
// "b,a,b" and one for "a,b" thus give the same cache key part.
std::vector<std::string> sorted_unique(std::vector<std::string> names) {
  std::ranges::sort(names);
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// Feeds every row of the read into the builder, and ends the read once the deadline has passed.
class ProfileRowSink final : public query::RowSink {
 public:
  ProfileRowSink(std::shared_ptr<std::mutex> mutex, std::shared_ptr<ProfileBuilder> builder,
                 std::shared_ptr<const qvr::platform::Clock> clock, std::chrono::steady_clock::time_point deadline)
      : mutex_(std::move(mutex)), builder_(std::move(builder)), clock_(std::move(clock)), deadline_(deadline) {}

  // The lock covers both feeding the builder and reading its row count, so the deadline test sees
  // the count that belongs to this row.
  std::expected<void, query::QueryError> add(std::span<const formula::FormulaValue> row) override {
    const std::lock_guard lock(*mutex_);
    return observe(row);
  }
  // The run's values are read where the run holds them, with no row built for each. A run is
  // shorter than the check's stretch, so it passes at most one multiple of it.
  std::expected<void, query::QueryError> add_columns(const query::ColumnRun& run) override {
    const std::lock_guard lock(*mutex_);
    // Compares whole stretches before and after the run, since a run can jump over a multiple.
    // Going from 4000 to 4200 rows changes the quotient from 0 to 1 and triggers a check, while
    // 4200 % 4096 would not be zero.
    const std::uint64_t before = builder_->rows() / kDeadlineCheckRows;
    builder_->observe_rows(run);
    return builder_->rows() / kDeadlineCheckRows != before ? check_deadline() : std::expected<void, query::QueryError>{};
  }

 private:
  // Expects the caller to hold the mutex. Single rows reach each multiple exactly, so a remainder
  // test is enough here.
  std::expected<void, query::QueryError> observe(std::span<const formula::FormulaValue> row) {
    builder_->observe_row(row);
    return builder_->rows() % kDeadlineCheckRows == 0 ? check_deadline() : std::expected<void, query::QueryError>{};
  }
  std::expected<void, query::QueryError> check_deadline() const {
    // Reaching the deadline exactly still passes. The error goes back to the read through `add` or
    // `add_columns`, and its code marks it as a timeout.
    if (clock_->now() > deadline_)
      return std::unexpected(query::QueryError::make(std::string(kOutOfTime), query::kScriptTimedOut));
    return {};
  }

  std::shared_ptr<std::mutex> mutex_;
  std::shared_ptr<ProfileBuilder> builder_;
  std::shared_ptr<const qvr::platform::Clock> clock_;
  std::chrono::steady_clock::time_point deadline_;
};

// The read of the dataset's table as a scan of the run reads it (the table filter's conditions and
// their index conditions, calculated fields, the caller's row access inside the read), with only
// the columns the profile or the filter reads loaded, and every row handed to `sink`. Unlike a
// query's scan it charges no memory for the rows: none of them is held beyond the bounded sample.
asio::awaitable<std::expected<query::DatasetReadResult, ScriptError>> read_profile_rows(
    QueryContext& context, const query::TableInScope& table, std::span<const std::size_t> wanted,
    query::RowSink& sink) {
  const query::DatasetTableView& view = *table.dataset();
  const std::size_t stored = view.stored_columns.size();
  // Starts from the columns marked while the table filter was bound, so the filter's inputs are
  // read even when the profile does not show them. The snapshot is a copy; the table's own marks
  // stay as they are.
  std::vector<std::uint8_t> used = table.used.snapshot();
  used.resize(table.columns.size(), 0);
  for (const std::size_t position : wanted)
    if (position < used.size()) used[position] = 1;

  auto builder = std::make_shared<query::ScanRowBuilder>();
  auto plan = std::make_shared<const query::CalcPlan>(query::compile_calculated_columns(view, context.clock_texts()));
  std::vector<std::uint8_t> load(stored, 0);
  // `used` holds the columns asked for, `load` the stored ones to fetch. With stored A and B and
  // calculated C at position 2 needing A, asking for C alone leaves B unloaded, puts 0 in
  // `calc_wanted` and loads A.
  for (std::size_t p = 0; p < stored; ++p) load[p] = used[p];
  for (std::size_t j = 0; j < view.calculated_fields.size(); ++j) {
    if (used[stored + j] == 0) continue;
    builder->calc_wanted.push_back(j);
    // The plan's needs are view positions; those at or past `stored` have no stored column to
    // load.
    for (const std::size_t p : plan->needs[j])
      if (p < stored) load[p] = 1;
  }
  auto request = std::make_shared<query::DatasetReadRequest>();
  // Both lists grow together, so entry k of `needed` is the view position of entry k of the
  // request's stored columns.
  for (std::size_t p = 0; p < stored; ++p) {
    if (load[p] == 0) continue;
    builder->needed.push_back(p);
    request->stored_columns.push_back(view.stored_columns[p].name);
  }
  // The full column count, not the number loaded, since row positions are view positions.
  builder->width = table.columns.size();
  builder->filter.clock = context.clock_texts();
  // The conditions are copied into shared storage, which the prepared form below is built on.
  // Without a filter the list is empty and nothing is prepared.
  builder->filter.conditions = std::make_shared<const std::vector<query::BoundExpr>>(table.conditions);
  if (!builder->filter.conditions->empty())
    builder->filter.prepared = std::make_shared<const query::PreparedConditions>(builder->filter.conditions);
  // Moved only now, because the loop above still reads the plan's needs.
  builder->calc = std::move(plan);
  // The feed is built on the caller's sink, which must stay alive until the read has ended.
  builder->feed = std::make_shared<query::ScanFeed>(sink);
  request->index_conditions = table.index_conditions;
  request->view_handle = view.handle;
  // Hands the builder over, so all its fields must be set before this line.
  request->row_builder = std::move(builder);
  co_return co_await context.read_dataset_rows(std::move(request));
}

using DescribedColumn = std::pair<std::size_t, core::json::Value>;

asio::awaitable<std::expected<DescribedColumn, ApiError>> describe_column(qvr::platform::BlockingPool& pool,
                                                                         std::shared_ptr<const ProfileBuilder> builder,
                                                                         std::size_t column) {
  // Named before the wait: a temporary in a co_await expression is not safe with this compiler.
  auto job = [builder, column] { return builder->column_profile(column); };
  // The job holds its own share of the builder, which keeps it alive on the pool thread.
  auto profiled = co_await pool.run(std::move(job));
  if (!profiled)
    co_return std::unexpected(ApiError{500, "internal", fmt::format("profiling failed: {}", profiled.error().message), {}});
  // The column number travels with the profile so that the caller can restore column order
  // whatever order the results come in.
  DescribedColumn described{column, std::move(*profiled)};
  co_return described;
}

// One `column_profile` per column of the builder, in column order, at most one per pool thread at
// a time.
asio::awaitable<std::expected<core::json::Array, ApiError>> describe_columns(
    engine::Engine& engine, std::shared_ptr<const ProfileBuilder> builder) {
  qvr::platform::BlockingPool& pool = engine.blocking_pool();
  // Captures locals of this coroutine by reference, which holds because the bounded run is awaited
  // here before they go out of scope.
  const auto describe = [&pool, &builder](std::size_t column) { return describe_column(pool, builder, column); };
  const std::size_t count = builder->columns().size();
  // The lower bound of 1 keeps the run going should the pool report no threads.
  auto described = co_await qvr::platform::run_bounded<DescribedColumn, ApiError>(
      count, std::max<std::size_t>(1, pool.threads()), describe);
  if (!described) co_return std::unexpected(std::move(described.error()));
  // Each result goes to the slot of its own column number, and the array is then filled in that
  // order.
  std::vector<core::json::Value> ordered(count);
  for (DescribedColumn& column : *described) ordered[column.first] = std::move(column.second);
  core::json::Array columns;
  for (core::json::Value& column : ordered) columns.push_back(std::move(column));
  co_return columns;
}

// Runs the whole request. Membership, view access and the catalog come before anything of the
// dataset is read, and every name in the query is checked before the cache or the rows are
// touched.
asio::awaitable<OperationAnswer> profile_dataset_steps(const ApiState& state, const ProfileCall& call) {
  const std::uint64_t workspace = call.workspace;
  const std::uint64_t dataset = call.id;
  const core::Principal& person = call.person;
  if (auto id = check_dataset_id(dataset); !id) co_return std::unexpected(std::move(id.error()));
  const AccessRequest membership = workspace_target_request();
  if (auto member = co_await authorize_dataset_access(state, person, workspace, membership); !member)
    co_return std::unexpected(std::move(member.error()));
  // For an Ask caller a dataset outside the allowed set is answered as not found, just like a
  // missing one, and before the view check could answer differently.
  if (person.ask) {
    if (!person.ask->datasets.contains(dataset)) co_return std::unexpected(dataset_not_found_error(dataset));
    if (auto gate = require_workbench_member_of(person, workspace, WorkbenchUse::Read); !gate)
      co_return std::unexpected(std::move(gate.error()));
  }
  const AccessRequest viewing = dataset_target_request(dataset, core::AccessLevel::View);
  if (auto viewer = co_await authorize_dataset_access(state, person, workspace, viewing); !viewer)
    co_return std::unexpected(std::move(viewer.error()));
  auto catalog = co_await cached_catalog(state, workspace);
  if (!catalog) co_return std::unexpected(std::move(catalog.error()));
  const auto summary = (*catalog)->datasets.find(dataset);
  // A deleted dataset may still have a catalog entry; it gets the same answer as one without an
  // entry.
  if (summary == (*catalog)->datasets.end() || summary->second.deleted)
    co_return std::unexpected(dataset_not_found_error(dataset));
  const std::string dataset_name = summary->second.name;
  const std::optional<std::string> folder = summary->second.folder;
  const std::optional<std::uint64_t> current;
  auto manifest = co_await engine::load_current_manifest(*state.engine, workspace, dataset, current);
  if (!manifest) co_return std::unexpected(api_error_from_engine(std::move(manifest.error())));
  const std::uint64_t manifest_version = (*manifest)->version;
  auto rows = co_await lookup_item_access(state, person, workspace, dataset);
  if (!rows) co_return std::unexpected(std::move(rows.error()));

  // The budget starts here, after the access checks and the manifest load, so their time does not
  // count against it.
  const std::chrono::steady_clock::time_point deadline =
      deadline_after(state.clock->now(), state.settings->query.query_text_time_limit);
  std::unique_ptr<QueryContext> context = new_query_context(
      clone_api_state(state), person, workspace, std::string(), std::make_shared<std::atomic<bool>>(false),
      profile_limits(deadline), query_clock(std::nullopt, state.engine->clock().wall_now()), state.clock);
  // Must precede the resolution below: it ties the query view to the manifest version that the
  // cache key and the answer name.
  context->versions().pin(dataset, manifest_version);
  auto view = co_await resolve_query_dataset(*context, dataset);
  if (!view) co_return std::unexpected(api_error_from_script_error(std::move(view.error())));

  query::TableInScope table;
  table.source = *view;
  table.restricted = query::dataset_restricted_columns(*view);
  table.display_name = view->name;
  table.columns = query::dataset_scope_columns(*view);
  table.column_count = table.columns.size();
  // Starts with a mark for each column; binding the table filter works on this table before the
  // read takes its snapshot.
  table.used = query::UsedColumns(table.columns.size());
  // A blank filter becomes the same empty text as an absent one, so both skip the binding and
  // share a cache key.
  const std::string filter_text(core::trim_white_space(call.query.table_filter.value_or("")));
  if (!filter_text.empty()) {
    auto parsed = query::parse_query_formula(filter_text);
    if (!parsed) co_return std::unexpected(table_filter_failure(parsed.error().message));
    if (auto bound = query::compile_table_filters(*context, *view, *parsed); !bound)
      co_return std::unexpected(table_filter_failure(bound.error().message));
    const query::QueryVariables no_variables;
    // These counters serve the binding environment alone; nothing later reads them.
    std::atomic<std::uint64_t> memory{0};
    std::atomic<std::uint64_t> statement_rows{0};
    std::atomic<std::uint64_t> run_rows{0};
    const query::QueryEnv env{context->clock_texts(), *context, no_variables, memory, statement_rows, run_rows};
    if (auto bound = query::bind_table_filter(env, table, *parsed); !bound)
      co_return std::unexpected(table_filter_failure(bound.error().message));
    // The parsed filter is moved into the context last, since compiling and binding both read it
    // first.
    TableFilters filters;
    filters.insert_or_assign(dataset, std::move(*parsed));
    context->set_table_filters(std::move(filters));
  }

  const std::vector<ViewColumn> columns = view_columns(*view);
  const std::vector<std::string> field_names = split_list_param(call.query.fields.value_or(""));
  for (const std::string& name : field_names)
    if (find_column(columns, name) == nullptr) co_return std::unexpected(unknown_field_error(dataset_name, name));
  std::vector<ProfileColumn> profiled;
  for (const ViewColumn& column : columns) {
    // An empty list means all columns. Walking the view instead of the request gives view order
    // without repeats: fields "b,a,b" over a, b, c profile a and then b.
    if (!field_names.empty() && !named_in(field_names, column.name)) continue;
    profiled.push_back({column.name, column.index, column.withheld, profile_type_of(column.type)});
  }
  // Points into `columns`, which is const and lives as long as this coroutine.
  std::vector<const ViewColumn*> example_columns;
  for (const std::string& name : split_list_param(call.query.examples.value_or(""))) {
    const ViewColumn* column = find_column(columns, name);
    if (column == nullptr) co_return std::unexpected(unknown_field_error(dataset_name, name));
    // Naming a withheld column in `fields` only lists it, but asking for examples would show its
    // values, so that is refused outright.
    if (column->withheld)
      co_return std::unexpected(forbidden_error(fmt::format("'{}' is withheld from Ask as personal data", column->name)));
    // Compares pointers, so two spellings of one column count as one.
    if (std::ranges::find(example_columns, column) == example_columns.end()) example_columns.push_back(column);
  }

  // Holds what shapes the answer for this caller: the data version, the filter, the requested
  // columns, the row access and the restricted columns. Leaving one out would let a profile be
  // reused where a different one is due.
  ProfileKey key{.workspace = workspace,
                 .dataset = dataset,
                 .manifest_version = manifest_version,
                 .rows = *rows,
                 .table_filter = filter_text,
                 .fields = sorted_unique(field_names),
                 .examples = {},
                 .personal_columns = sorted_unique(view->personal_columns),
                 .hidden_columns = sorted_unique(view->hidden_columns)};
  // Uses the view's spelling, so "Amount" and "amount" in `examples` lead to the same key.
  for (const ViewColumn* column : example_columns) key.examples.push_back(column->name);
  key.examples = sorted_unique(std::move(key.examples));
  // The lookup comes after every access check and name check, so a cached answer goes only to a
  // caller who has passed them.
  if (ProfileCache::Answer cached = state.profiles->cached_profile(key, state.clock->now())) co_return *cached;

  std::vector<std::size_t> example_positions;
  for (const ViewColumn* column : example_columns) example_positions.push_back(column->index);
  // Example columns are read even when `fields` leaves them out of the profile. Repeated positions
  // do no harm, as the read only sets marks.
  std::vector<std::size_t> wanted = example_positions;
  for (const ProfileColumn& column : profiled)
    if (!column.withheld) wanted.push_back(column.index);
  auto mutex = std::make_shared<std::mutex>();
  // Takes over `profiled`, so the loop above that reads it must come first.
  auto builder = std::make_shared<ProfileBuilder>(std::move(profiled), example_positions);
  ProfileRowSink sink(mutex, builder, state.clock, deadline);
  const std::span<const std::size_t> wanted_positions(wanted);
  auto read = co_await read_profile_rows(*context, table, wanted_positions, sink);
  if (!read) co_return std::unexpected(api_error_from_script_error(std::move(read.error())));

  // The read has ended, so nothing writes the builder any more: its columns are described side by
  // side on the blocking pool, which reads it only, and off the request's own thread.
  const std::shared_ptr<const ProfileBuilder> finished = builder;
  auto described = co_await describe_columns(*state.engine, finished);
  if (!described) co_return std::unexpected(std::move(described.error()));
  core::json::Object answer;
  answer.insert("datasetId", dataset);
  answer.insert("folder", folder ? core::json::Value(*folder) : core::json::Value());
  answer.insert("name", dataset_name);
  answer.insert("manifestVersion", manifest_version);
  answer.insert("recordCount", builder->rows());
  // Exactly `kSampleRows` rows still count as precise; one more makes the profile approximate.
  answer.insert("approximate", builder->rows() > kSampleRows);
  answer.insert("columns", std::move(*described));
  // The member is left out altogether, not sent empty, when no examples were asked for.
  if (!example_columns.empty()) {
    core::json::Object examples;
    for (const ViewColumn* column : example_columns) {
      core::json::Array texts;
      for (std::string& text : builder->column_examples(column->index)) texts.push_back(core::json::Value(text));
      examples.insert(column->name, std::move(texts));
    }
    answer.insert("examples", std::move(examples));
  }
  // Held as a shared constant value, so the cache can keep it while this call returns its
  // contents.
  auto stored = std::make_shared<const core::json::Value>(std::move(answer));
  // The key is moved here as its last use. The clock is read again, so the entry's time is that of
  // the finished profile, not of the request's start.
  state.profiles->cache_profile(std::move(key), stored, state.clock->now());
  co_return *stored;
}

asio::awaitable<http::Response> get_dataset_profile(ApiState state, RouteRequest& request) {
  auto call = co_await extract_dataset_request<ProfileQuery>(request);
  if (!call) co_return std::move(call.error());
  co_return operation_response(co_await profile_dataset(state, *call));
}

}  // namespace dataset_profile_route

// Splits at commas, trims each piece and drops blank ones: " a, ,b" gives "a" and "b", and an
// empty text gives no entries. Order and repeats are kept for the caller to handle.
std::vector<std::string> split_list_param(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    // Without a further comma this is `npos`, so `substr` takes the whole rest and the loop ends
    // after that piece.
    const std::size_t comma = text.find(',');
    const std::string_view piece = core::trim_white_space(text.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

asio::awaitable<OperationAnswer> profile_dataset(const ApiState& state, const ProfileCall& call) {
  co_return co_await dataset_profile_route::profile_dataset_steps(state, call);
}

namespace handler {

boost::asio::awaitable<http::Response> get_dataset_profile(ApiState state, RouteRequest& request) {
  // Not a coroutine itself: it passes the inner one on, which owns the moved state but only refers
  // to `request`, so the request must outlive the awaited call.
  return dataset_profile_route::get_dataset_profile(std::move(state), request);
}

}  // namespace handler

}  // namespace tabrix::api
