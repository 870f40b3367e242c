/*
 * Answers access questions from short-lived in-memory maps and falls back to the engine on a miss.
 * The timed loads look for a fresh entry, wait on a lock for that key, look again, then read and
 * store, so callers that miss together share one read. The row scope calls back into this object
 * through catalog, row_access and current_view, so its decisions use the same entries as direct
 * lookups. Catalog entries also carry a mark that outdates them early, while reader views and
 * dataset lists have no age and stay until dropped or replaced.
 */
#include "access/caches.hpp"

#include <utility>
#include <variant>

#include "engine_errors.hpp"
#include "tabrix-core/storage/record_filter.hpp"
#include "tabrix-core/workspace/catalog_entries.hpp"
#include "tabrix-engine/row_access/row_access_docs.hpp"
#include "tabrix-engine/views/row_scopes.hpp"
#include "tabrix-engine/caches/ttl_map.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/reports/reports.hpp"
#include "tabrix-engine/live/read_scope.hpp"
#include "tabrix-engine/views/views.hpp"

namespace tabrix::api {

namespace asio = boost::asio;

// The initialisers follow the order of the members: engine_ is set before clock_, whose fallback
// reads the member because the parameter has been moved from, and clock_ before connected_, which
// shares it.
AccessCaches::AccessCaches(std::shared_ptr<engine::Engine> engine, std::chrono::nanoseconds ttl,
                           std::shared_ptr<const qvr::platform::Clock> clock, RuleHash rule_hash)
    : engine_(std::move(engine)),
      ttl_(ttl),
      clock_(clock ? std::move(clock) : engine_->shared_clock()),
      reader_views_(ReaderViewHash{std::move(rule_hash)}),
      connected_(ttl, clock_) {}

// Uses the wall reading, which may be adjusted; entry ages use the monotonic reading, so setting
// the system time neither expires entries nor prolongs them.
core::UtcDateTime AccessCaches::utc_now() const {
  return core::UtcDateTime::from_sys_time(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_->wall_now()));
}

AccessCaches::Instant AccessCaches::monotonic_now() const { return clock_->now(); }

// With a ttl of 30 s, an entry stored at 100 s is fresh at 129 s (age 29) and stale at 130 s (age
// 30). A ttl of zero makes every entry stale, since even age zero is not below it.
bool AccessCaches::fresh(Instant stored_at) const {
  const Instant now = monotonic_now();
  const auto age = now > stored_at ? now - stored_at : Instant::duration::zero();
  return age < ttl_;
}

// A workspace never forgotten counts as 0, so seven engine writes give {7, 0}, and one
// forget_catalog turns that into {7, 1}.
AccessCaches::CatalogMark AccessCaches::catalog_mark(std::uint64_t workspace) const {
  return {engine::catalog_write_count(*engine_, workspace), catalog_forgets_.get({workspace, 0}).value_or(0)};
}

std::optional<std::shared_ptr<const core::Catalog>> AccessCaches::fresh_catalog(std::uint64_t workspace) const {
  auto kept = catalogs_.get({workspace, 0});
  if (!kept || !fresh(kept->stored_at) || kept->mark != catalog_mark(workspace)) return std::nullopt;
  return std::move(kept->value);
}

asio::awaitable<std::expected<std::shared_ptr<const core::Catalog>, ApiError>> AccessCaches::cached_catalog(
    std::uint64_t workspace) {
  if (auto kept = fresh_catalog(workspace)) co_return std::move(*kept);
  // Another caller may have stored the catalog while this one waited for the lock, hence the
  // second look below; without it each waiter would load again in turn.
  auto guard = co_await catalog_loads_.lock(workspace);
  if (auto kept = fresh_catalog(workspace)) co_return std::move(*kept);
  // Must be taken before the load. If the mark is {7, 0} here and a forget arrives during the
  // load, the entry is stored with {7, 0} but compared with {7, 1}, so the next lookup loads
  // again. A mark taken afterwards would make the old catalog look current.
  const CatalogMark mark = catalog_mark(workspace);
  // With the keep marks: the dataset list shows them, and a keep route's change is read back here.
  auto loaded = co_await engine::load_catalog_with_keep_marks(*engine_, workspace);
  if (!loaded) co_return std::unexpected(api_error_from_engine(std::move(loaded.error())));
  auto shared = std::make_shared<const core::Catalog>(std::move(*loaded));
  catalogs_.put({workspace, 0}, {monotonic_now(), mark, shared});
  co_return shared;
}

asio::awaitable<std::expected<std::shared_ptr<const core::RowAccessDoc>, ApiError>> AccessCaches::lookup_reader_rows(
    std::uint64_t workspace, std::uint64_t dataset) {
  const engine::TtlKey key{workspace, dataset};
  if (auto kept = row_rules_.get(key); kept && fresh(kept->stored_at)) co_return kept->value;
  // Held until the coroutine ends, so the entry is stored before the next waiter for this key
  // looks again.
  const auto loading = co_await engine::lock_ttl_load(row_rule_loads_, key, ttl_);
  if (auto kept = row_rules_.get(key); kept && fresh(kept->stored_at)) co_return kept->value;
  auto read = co_await engine::read_row_access_doc(engine_->store(), workspace, dataset);
  if (!read) co_return std::unexpected(api_error_from_engine(engine::EngineError::from_store(std::move(read.error()))));
  auto shared = std::make_shared<const core::RowAccessDoc>(std::move(read->doc));
  row_rules_.put(key, {monotonic_now(), shared});
  co_return shared;
}

// Equal rules must get equal hashes from the rule hash, or a stored view would not be found again.
std::size_t AccessCaches::ReaderViewHash::operator()(const ReaderViewKey& key) const {
  return core::StableHash().add(key.workspace).add(key.dataset).add(key.generation).add(rule(key.rule)).value();
}

// The rule is taken by value because the key keeps it after the caller's borrowed rule is gone.
void AccessCaches::keep_reader_view(std::uint64_t workspace, std::uint64_t dataset, std::uint64_t generation,
                                    core::RowFilter rule, SharedReaderView view) {
  reader_views_.put_within(kMaxReaderViews, ReaderViewKey{workspace, dataset, generation, std::move(rule)},
                           std::move(view));
}

std::size_t AccessCaches::reader_view_count() const { return reader_views_.size(); }

// The caller must pass the generation number that belongs to the unrestricted view: the number
// goes into the key, the rows come from the view, and nothing here compares them. There is no load
// lock, so two concurrent misses may both build the view and the later one replaces the other.
asio::awaitable<std::expected<std::optional<SharedReaderView>, ApiError>> AccessCaches::reader_dataset_view(
    const core::RowFilter& rule, std::uint64_t workspace, std::uint64_t dataset, std::uint64_t generation,
    std::shared_ptr<engine::GenerationView> unrestricted) {
  using Answer = std::optional<SharedReaderView>;
  // Absent rows mean no restriction, unlike an empty set, which is what a rule matching no record
  // produces.
  if (std::holds_alternative<core::AllRows>(rule))
    co_return Answer(std::make_shared<const ReaderView>(ReaderView{std::move(unrestricted), std::nullopt}));
  if (std::holds_alternative<core::NoRows>(rule)) co_return Answer();
  const ReaderViewKey key{workspace, dataset, generation, rule};
  if (auto kept = reader_views_.get(key)) co_return Answer(std::move(*kept));

  engine::IndexMemo memo;
  auto plan = co_await engine::scope_candidates(*unrestricted, memo, rule);
  if (!plan) co_return std::unexpected(api_error_from_engine(std::move(plan.error())));
  core::RecordIdSet rows;
  if (plan->narrowed) {
    // Taken as they stand: this branch runs no filter_matches of its own and relies on the plan
    // having applied the rule.
    rows = std::move(*plan->narrowed);
  } else {
    const core::RowFilter open = engine::without_all_values_entries(rule);
    const std::span<const core::FieldDef> fields = engine::view_fields(*unrestricted);
    // The predicate notes the id and keeps no record, so one call walks the whole generation.
    const engine::RecordPredicate note = [&](const core::Record& record) {
      if (core::filter_matches(open, fields, record)) rows.insert(record.record_id);
      return false;
    };
    auto walked = co_await engine::scan_version_rows(*unrestricted, 0, 1, nullptr, false, note);
    // Leaves before the view is stored, so a walk that broke off never leaves a partial set of
    // rows in the cache.
    if (!walked) co_return std::unexpected(api_error_from_engine(std::move(walked.error())));
  }
  // The generation is moved only now, since the plan, the fields and the walk above all read
  // through it.
  auto view = std::make_shared<const ReaderView>(ReaderView{std::move(unrestricted), std::move(rows)});
  keep_reader_view(workspace, dataset, generation, rule, view);
  co_return Answer(std::move(view));
}

// Connections count in both directions. For dataset 5, a connection from 5 to 9 checks 9, one from
// 3 to 5 checks 3, and one from 2 to 4 is skipped. A failed read ends the search with that error,
// not with false.
asio::awaitable<std::expected<bool, ApiError>> AccessCaches::authorize_dataset_rows(std::uint64_t workspace,
                                                                                   std::uint64_t dataset) {
  auto catalog = co_await cached_catalog(workspace);
  if (!catalog) co_return std::unexpected(std::move(catalog.error()));
  // The local shared pointer keeps this catalog alive across the awaits in the loop, even if the
  // cached entry is dropped or replaced meanwhile.
  for (const auto& [id, connection] : (*catalog)->connections) {
    std::uint64_t other = 0;
    if (connection.from_dataset_id == dataset)
      other = connection.to_dataset_id;
    else if (connection.to_dataset_id == dataset)
      other = connection.from_dataset_id;
    else
      continue;
    auto rules = co_await lookup_reader_rows(workspace, other);
    if (!rules) co_return std::unexpected(std::move(rules.error()));
    if ((*rules)->enabled) co_return true;
  }
  co_return false;
}

asio::awaitable<std::expected<ItemAccess, ApiError>> AccessCaches::lookup_item_access(const core::Principal& principal,
                                                                                     std::uint64_t workspace,
                                                                                     std::uint64_t dataset) {
  auto scope = co_await dataset_row_scope(*this, &connected_, principal, workspace, dataset);
  if (!scope) co_return std::unexpected(std::move(scope.error()));
  if (std::holds_alternative<core::AllRows>(*scope)) co_return ItemAccess{};
  co_return ItemAccess{std::move(*scope)};
}

std::optional<DatasetIds> AccessCaches::cached_report_datasets(std::uint64_t workspace, std::uint64_t report) const {
  auto kept = report_datasets_.get({workspace, report});
  if (!kept || !fresh(kept->stored_at)) return std::nullopt;
  return std::move(kept->value);
}

// Nothing is loaded here: the caller works out the ids after a miss, and their age counts from
// this call.
void AccessCaches::keep_report_datasets(std::uint64_t workspace, std::uint64_t report, DatasetIds ids) {
  report_datasets_.put({workspace, report}, {monotonic_now(), std::move(ids)});
}

asio::awaitable<std::expected<CurrentReport, ApiError>> AccessCaches::cached_current_report(std::uint64_t workspace,
                                                                                         std::uint64_t report) {
  const engine::TtlKey key{workspace, report};
  // Tests whether an entry exists, not whether its value is set: a kept null is a valid answer and
  // saves the read.
  if (auto kept = current_reports_.get(key); kept && fresh(kept->stored_at)) co_return std::move(kept->value);
  const auto loading = co_await engine::lock_ttl_load(current_report_loads_, key, ttl_);
  if (auto kept = current_reports_.get(key); kept && fresh(kept->stored_at)) co_return std::move(kept->value);
  auto loaded = co_await engine::load_current_report(engine_->store(), workspace, report);
  // Stays null on NotFound and is stored like a version, so a first version created later shows
  // only once the entry ages out or forget_current_report drops it.
  CurrentReport current;
  if (loaded) {
    current = std::make_shared<const engine::ReportVersion>(std::move(*loaded));
  } else if (loaded.error().kind != engine::EngineError::Kind::NotFound) {
    co_return std::unexpected(api_error_from_engine(std::move(loaded.error())));
  }
  current_reports_.put(key, {monotonic_now(), current});
  co_return current;
}

std::optional<DatasetList> AccessCaches::dataset_list(std::uint64_t workspace, std::uint64_t dataset,
                                                      const std::string& part) const {
  // Holds the whole map as a snapshot, so the iterator below stays valid while another thread
  // swaps in a new one.
  const auto lists = dataset_lists_.get({workspace, dataset});
  if (!lists) return std::nullopt;
  const auto found = (*lists)->find(part);
  if (found == (*lists)->end()) return std::nullopt;
  return found->second;
}

void AccessCaches::keep_dataset_list(std::uint64_t workspace, std::uint64_t dataset, std::string part,
                                     DatasetList list) {
  using Lists = std::map<std::string, DatasetList>;
  // Copies the map and swaps it instead of changing it, because readers may still hold the old
  // one: adding "b" to {"a"} publishes {"a", "b"} while they keep {"a"}. The callback moves part
  // and list out, so it can run only once.
  dataset_lists_.update({workspace, dataset}, [&](std::optional<std::shared_ptr<const Lists>> old) {
    auto next = std::make_shared<Lists>(old ? **old : Lists{});
    next->insert_or_assign(std::move(part), std::move(list));
    return std::optional<std::shared_ptr<const Lists>>(std::move(next));
  });
}

void AccessCaches::forget_catalog(std::uint64_t workspace) {
  // Raising the count is what outdates a load under way, which may store its entry after the
  // removal below. The count must not go back to 0, or an old mark could match again.
  catalog_forgets_.update({workspace, 0}, [](std::optional<std::uint64_t> count) {
    return std::optional<std::uint64_t>(count.value_or(0) + 1);
  });
  catalogs_.remove({workspace, 0});
}

void AccessCaches::forget_report_datasets(std::uint64_t workspace, std::uint64_t report) {
  report_datasets_.remove({workspace, report});
}

void AccessCaches::forget_current_report(std::uint64_t workspace, std::uint64_t report) {
  current_reports_.remove({workspace, report});
}

// Reader views need no dropping here: their key holds the rule itself, so a changed rule looks up
// a different entry.
void AccessCaches::forget_row_rules(std::uint64_t workspace, std::uint64_t dataset) {
  row_rules_.remove({workspace, dataset});
  forget_dataset_lists(workspace, dataset);
}

void AccessCaches::forget_dataset_lists(std::uint64_t workspace, std::uint64_t dataset) {
  dataset_lists_.remove({workspace, dataset});
}

void AccessCaches::forget_workspace_caches(std::uint64_t workspace) {
  // Goes first, so that a miss during the clearing below does not refill a map from what the
  // engine still held.
  engine::invalidate_tenant_caches(*engine_, workspace);
  const auto of_workspace = [workspace](const engine::TtlKey& key) { return key.first == workspace; };
  // Not a plain removal, so that the count rises and a catalog load under way is outdated too.
  forget_catalog(workspace);
  report_datasets_.remove_if(of_workspace);
  current_reports_.remove_if(of_workspace);
  row_rules_.remove_if(of_workspace);
  dataset_lists_.remove_if(of_workspace);
  reader_views_.remove_if([workspace](const ReaderViewKey& key) { return key.workspace == workspace; });
}

asio::awaitable<std::expected<std::shared_ptr<const core::Catalog>, ApiError>> AccessCaches::catalog(
    std::uint64_t tenant) {
  co_return co_await cached_catalog(tenant);
}

asio::awaitable<std::expected<std::shared_ptr<const core::RowAccessDoc>, ApiError>> AccessCaches::row_access(
    std::uint64_t tenant, std::uint64_t dataset) {
  co_return co_await lookup_reader_rows(tenant, dataset);
}

asio::awaitable<std::expected<std::shared_ptr<engine::GenerationView>, ApiError>> AccessCaches::current_view(
    std::uint64_t tenant, std::uint64_t dataset) {
  const engine::ReadScope scope = engine::ReadScope::for_request();
  auto view = co_await engine::open_dataset_view(scope, std::nullopt, engine_, tenant, dataset);
  if (!view) co_return std::unexpected(api_error_from_engine(std::move(view.error())));
  co_return std::move(*view);
}

}  // namespace tabrix::api
