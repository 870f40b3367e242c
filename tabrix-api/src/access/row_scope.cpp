/*
 * Turns a caller and a dataset into a row filter by recursion over the connections.
 * `dataset_row_scope` settles membership and the role shortcut; `row_scope_for` then takes the
 * dataset's own rules, calls itself for each connected dataset and has `connected_row_values` turn
 * a partial scope into a set of keys. The parts are joined so that a row must pass all of them. A
 * failed read ends the computation with its error and never widens the scope. All levels of one
 * computation share the `chain` vector, so a level that added its id must remove it before
 * returning a scope.
 */
#include "access/row_scope.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "access/authorize.hpp"
#include "engine_errors.hpp"
#include "tabrix-core/cell/value.hpp"
#include "tabrix-core/storage/record_filter.hpp"
#include "tabrix-core/workspace/catalog_entries.hpp"
#include "tabrix-core/workspace/membership.hpp"
#include "tabrix-engine/row_access/connected_datasets.hpp"
#include "tabrix-engine/row_access/row_access_docs.hpp"
#include "tabrix-engine/views/row_scopes.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/views/views.hpp"

namespace tabrix::api {
namespace {

namespace asio = boost::asio;

using ScopeResult = std::expected<core::RowFilter, ApiError>;

// The names stand in the order in which `row_scope_for` passes the values to `emit_if_enabled`;
// change both together.
constexpr std::string_view kTenantDatasetDepth[] = {"tenant", "dataset", "depth"};

/// Whose rules of a row-access document apply to the caller.
struct RuleReader {
  // Empty when a group alone decides. A reader with no user and no groups is valid too and stands
  // for a caller to whom no one's rules apply.
  std::optional<std::uint64_t> user;
  std::vector<std::uint64_t> groups;
};

// A link or embed may name a group the catalog does not hold; the empty list then keeps rules
// still stored under that id from applying.
std::vector<std::uint64_t> group_if_listed(const core::Catalog& catalog, std::optional<std::uint64_t> group) {
  if (group && catalog.groups.contains(*group)) return {*group};
  return {};
}

// The order of the tests matters: a link is looked at before an embed, and both before the person,
// so a principal that carries a link is never judged by its user id. A report that is gone, or
// that has no public link now, gives the reader without user and groups.
RuleReader rule_reader(const core::Catalog& catalog, const core::Principal& principal) {
  if (principal.link) {
    const auto report = catalog.reports.find(principal.link->report_id);
    if (report == catalog.reports.end() || !report->second.public_link) return {};
    return {std::nullopt, group_if_listed(catalog, report->second.public_link->group_id)};
  }
  if (principal.embed && principal.embed->group_id)
    return {std::nullopt, group_if_listed(catalog, principal.embed->group_id)};
  return {principal.user_id, core::groups_of_user(catalog, principal.user_id)};
}

/// The row's key over `fields`, or nothing when a part is blank.
std::optional<std::string> row_key(std::span<const core::FieldDef* const> fields, const core::Record& record) {
  std::string key;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const auto cell = record.fields.find(fields[i]->field_id);
    std::string part =
        core::cell_text(core::text_mode(fields[i]->type), cell == record.fields.end() ? nullptr : &cell->second);
    if (part.empty()) return std::nullopt;
    // The separator keeps the parts apart: without it the pairs "ab", "c" and "a", "bc" would both
    // become "abc" and match each other's rows.
    if (i != 0) key += core::kKeySeparator;
    key += part;
  }
  return key;
}

// Resolves the names to schema fields first, then lets the scan's predicate collect one key per
// visible row. The field pointers are used throughout the walk, so `view` must stay alive until
// the coroutine ends.
asio::awaitable<std::expected<std::set<std::string>, ApiError>> gather_keys(const engine::GenerationView& view,
                                                                            std::span<const std::string> names,
                                                                            const core::RowFilter& scope) {
  std::set<std::string> keys;
  std::vector<const core::FieldDef*> fields;
  for (const std::string& name : names) {
    const core::FieldDef* field = view.schema == nullptr ? nullptr : core::find_field(*view.schema, name);
    // No row has been read yet, so `keys` is still empty: a missing field or schema is answered
    // with no keys, not with an error.
    if (field == nullptr) co_return keys;
    fields.push_back(field);
  }
  engine::IndexMemo memo;
  auto plan = co_await engine::scope_candidates(view, memo, scope);
  if (!plan) co_return std::unexpected(api_error_from_engine(std::move(plan.error())));
  // Rows the indexes name are tested again all the same: the test is cheap beside the read, and a
  // set built from a wrong index would open rows to the wrong readers.
  const core::RowFilter open = engine::without_all_values_entries(scope);
  const std::span<const core::FieldDef> schema_fields = engine::view_fields(view);
  // The predicate takes the key and keeps no row, so the page never fills and one call walks the
  // whole generation (or the named rows) without holding its records.
  const engine::RecordPredicate take = [&](const core::Record& record) {
    // The filter comes before the key, so a row the caller may not see leaves no trace in the set.
    // Rows with equal keys collapse into one entry.
    if (!core::filter_matches(open, schema_fields, record)) return false;
    if (auto key = row_key(fields, record)) keys.insert(std::move(*key));
    return false;
  };
  // Null means the indexes could not narrow the scope and every row is walked. A narrowed but
  // empty set still gives a non-null pointer, so the two cases stay distinct. The pointer reaches
  // into `plan`, which must outlive the scan.
  const core::RecordIdSet* named = plan->narrowed ? &*plan->narrowed : nullptr;
  // Only the error of the result matters, because the keys arrive through `take`. On failure the
  // keys gathered so far are dropped, so a partial set is neither returned nor cached.
  auto walked = co_await engine::scan_version_rows(view, 0, 1, named, false, take);
  if (!walked) co_return std::unexpected(api_error_from_engine(std::move(walked.error())));
  co_return keys;
}

}  // namespace

// The `extern` declaration in the header gives this constant external linkage; with `constexpr`
// alone it would be local to this source file.
constexpr core::trace::EventDef kConnectionChainTooDeep{core::trace::Level::Warn, "tabrix_api::access",
                                                        "connection chain too deep to carry row access; no rows",
                                                        kTenantDatasetDepth, __FILE__, __LINE__};

EngineRowScopeReads::EngineRowScopeReads(std::shared_ptr<engine::Engine> engine, engine::ReadScope scope)
    : engine_(std::move(engine)), scope_(std::move(scope)) {}

asio::awaitable<std::expected<std::shared_ptr<const core::Catalog>, ApiError>> EngineRowScopeReads::catalog(
    std::uint64_t tenant) {
  if (const auto kept = catalogs_.find(tenant); kept != catalogs_.end()) co_return kept->second;
  auto loaded = co_await engine::load_catalog(*engine_, tenant);
  if (!loaded) co_return std::unexpected(api_error_from_engine(std::move(loaded.error())));
  auto shared = std::make_shared<const core::Catalog>(std::move(*loaded));
  // Reached only after a successful load, so a failure is not remembered and a later call tries
  // again.
  catalogs_.insert_or_assign(tenant, shared);
  co_return shared;
}

asio::awaitable<std::expected<std::shared_ptr<const core::RowAccessDoc>, ApiError>> EngineRowScopeReads::row_access(
    std::uint64_t tenant, std::uint64_t dataset) {
  const std::pair key{tenant, dataset};
  if (const auto kept = documents_.find(key); kept != documents_.end()) co_return kept->second;
  auto read = co_await engine::read_row_access_doc(engine_->store(), tenant, dataset);
  if (!read) co_return std::unexpected(api_error_from_engine(engine::EngineError::from_store(std::move(read.error()))));
  auto shared = std::make_shared<const core::RowAccessDoc>(std::move(read->doc));
  documents_.insert_or_assign(key, shared);
  co_return shared;
}

asio::awaitable<std::expected<std::shared_ptr<engine::GenerationView>, ApiError>> EngineRowScopeReads::current_view(
    std::uint64_t tenant, std::uint64_t dataset) {
  auto view = co_await engine::open_dataset_view(scope_, std::nullopt, engine_, tenant, dataset);
  if (!view) co_return std::unexpected(api_error_from_engine(std::move(view.error())));
  co_return std::move(*view);
}

asio::awaitable<ScopeResult> dataset_row_scope(RowScopeReads& reads, ConnectedValuesCache* cache,
                                               const core::Principal& principal, std::uint64_t tenant,
                                               std::uint64_t dataset) {
  auto role = required_role_in_workspace(principal, tenant);
  if (!role) co_return std::unexpected(std::move(role.error()));
  // An embed scope carries no role of its own, and the person's role must not open every row of
  // a report shown embedded: only the embed's group or person rules decide.
  if (*role >= core::AccountRole::Admin && !principal.embed) co_return core::AllRows{};
  // The vector lives in this coroutine's frame while the recursion borrows it, so the call below
  // has to be awaited here; handing back the inner awaitable would leave it with a dangling
  // reference.
  std::vector<std::uint64_t> chain;
  co_return co_await row_scope_for(reads, cache, principal, tenant, dataset, chain);
}

asio::awaitable<ScopeResult> row_scope_for(RowScopeReads& reads, ConnectedValuesCache* cache,
                                           const core::Principal& principal, std::uint64_t tenant,
                                           std::uint64_t dataset, std::vector<std::uint64_t>& chain) {
  auto own = co_await own_row_scope(reads, principal, tenant, dataset);
  // Connections can only narrow a scope, so `NoRows` is final and the catalog need not be asked
  // for.
  if (!own || std::holds_alternative<core::NoRows>(*own)) co_return own;
  auto catalog = co_await reads.catalog(tenant);
  if (!catalog) co_return std::unexpected(std::move(catalog.error()));
  const std::vector<core::ConnectionEdge> edges =
      core::edges_into(engine::catalog_connection_edges(**catalog), dataset);
  if (edges.empty()) co_return own;
  // The size is taken before this dataset is added: the eighth dataset on a path finds seven ids
  // and goes on, the ninth finds eight and stops. Returning `own` instead would silently leave out
  // the limits its connections carry.
  if (chain.size() >= kMaxConnectionChain) {
    core::trace::emit_if_enabled(kConnectionChainTooDeep, tenant, dataset, static_cast<std::uint64_t>(chain.size()));
    co_return core::NoRows{};
  }
  chain.push_back(dataset);
  std::vector<core::RowFilter> parts;
  parts.push_back(std::move(*own));
  for (const core::ConnectionEdge& edge : edges) {
    const std::uint64_t other = edge.source_dataset;
    // Only the path being followed counts. Ids are popped on the way back, so a dataset reached
    // over two separate branches is worked out in each of them.
    if (std::ranges::find(chain, other) != chain.end()) continue;
    auto carried = co_await row_scope_for(reads, cache, principal, tenant, other, chain);
    if (!carried) co_return carried;
    if (std::holds_alternative<core::AllRows>(*carried)) continue;
    if (std::holds_alternative<core::NoRows>(*carried)) {
      chain.pop_back();
      co_return core::NoRows{};
    }
    // Needed for the field names in the cache key. The recursive call has already asked for this
    // document through `own_row_scope`, so `EngineRowScopeReads` answers from its kept copy.
    auto rules = co_await reads.row_access(tenant, other);
    if (!rules) co_return std::unexpected(std::move(rules.error()));
    auto values =
        co_await connected_row_values(reads, cache, edge.source_fields, tenant, other, *carried, (*rules)->field_names);
    if (!values) co_return std::unexpected(std::move(values.error()));
    // The keys were built over `source_fields` but are held against `target_fields`, so both lists
    // must pair up position by position.
    parts.push_back(core::KeySet{edge.target_fields, **values});
  }
  chain.pop_back();
  co_return core::all_of_filters(std::move(parts));
}

asio::awaitable<ScopeResult> own_row_scope(RowScopeReads& reads, const core::Principal& principal, std::uint64_t tenant,
                                           std::uint64_t dataset) {
  auto rules = co_await reads.row_access(tenant, dataset);
  if (!rules) co_return std::unexpected(std::move(rules.error()));
  // Settled before the catalog is requested, so a dataset without row access costs only the
  // document read here.
  if (!(*rules)->enabled) co_return core::AllRows{};
  auto catalog = co_await reads.catalog(tenant);
  if (!catalog) co_return std::unexpected(std::move(catalog.error()));
  const RuleReader reader = rule_reader(**catalog, principal);
  co_return core::resolve_row_access(**rules, reader.user, reader.groups);
}

asio::awaitable<std::expected<ConnectedValues, ApiError>> connected_row_values(
    RowScopeReads& reads, ConnectedValuesCache* cache, std::span<const std::string> fields, std::uint64_t tenant,
    std::uint64_t dataset, const core::RowFilter& scope, std::span<const std::string> rule_fields) {
  // The caller is not part of the key: two people whose scopes compare equal share one set.
  // Neither is the generation, so a kept set can trail the data until its entry expires.
  ConnectedValuesKey key{
      {fields.begin(), fields.end()}, tenant, dataset, scope, {rule_fields.begin(), rule_fields.end()}};
  if (cache != nullptr)
    if (auto kept = cache->get(key)) co_return std::move(*kept);
  std::set<std::string> keys;
  // When this is skipped, the empty set is stored and returned like a computed one.
  if (!fields.empty() && !std::holds_alternative<core::NoRows>(scope)) {
    auto view = co_await reads.current_view(tenant, dataset);
    if (!view) co_return std::unexpected(std::move(view.error()));
    auto gathered = co_await gather_keys(**view, fields, scope);
    if (!gathered) co_return std::unexpected(std::move(gathered.error()));
    keys = std::move(*gathered);
  }
  auto values = std::make_shared<const std::set<std::string>>(std::move(keys));
  // `key` is moved from here, so this must stay its last use; the cache and the caller then share
  // the same immutable set.
  if (cache != nullptr) cache->put(std::move(key), values);
  co_return values;
}

}  // namespace tabrix::api
