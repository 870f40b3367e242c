#include "filters/reconcile.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "filters/report_field_uses.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/trace.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/dataset_store/dataset_updates.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/engine_error.hpp"
#include "tabrix-engine/maintenance/query_refresh_jobs.hpp"

namespace tabrix::api {

namespace asio = boost::asio;

// Named rather than anonymous: the sources of the library compile in batches.
namespace report_filter_reconciliation {

constexpr std::string_view kFields[] = {"tenant", "dataset", "error"};
constexpr core::trace::EventDef kListingFailed{core::trace::Level::Warn,
                                               "tabrix_api::filters",
                                               "listing report filters failed",
                                               kFields,
                                               __FILE__,
                                               __LINE__};
constexpr core::trace::EventDef kReconcilingFailed{core::trace::Level::Warn,
                                                   "tabrix_api::filters",
                                                   "reconciling report filters failed",
                                                   kFields,
                                                   __FILE__,
                                                   __LINE__};

/// The field names that the workspace's live reports listing `dataset` filter or group by there,
/// in byte order without repeats. A report gone since the catalog listed it wants nothing; any
/// other failure to read one fails the whole list, since a filter it still wants could be pruned.
asio::awaitable<std::expected<std::vector<std::string>, engine::EngineError>> wanted_names(
    const engine::Engine& engine, std::uint64_t workspace, std::uint64_t dataset) {
  auto uses = co_await report_field_uses(engine, workspace, dataset);
  if (!uses) co_return std::unexpected(std::move(uses.error()));
  std::set<std::string> wanted;
  for (ReportFieldUse& use : *uses) wanted.merge(use.fields);
  co_return std::vector<std::string>(wanted.begin(), wanted.end());
}

/// The add pass, then, when it succeeded, the prune pass: one single-field filter with the source
/// "report" on each wanted field (a filter that lists no source taken over), and that source taken
/// from every other filter.
asio::awaitable<std::expected<void, engine::EngineError>> reconcile_dataset(engine::Engine& engine,
                                                                          std::uint64_t workspace,
                                                                          std::uint64_t dataset,
                                                                          const std::vector<std::string>& wanted) {
  auto added = co_await engine::add_index_source(engine, workspace, dataset, wanted, core::FilterSource::Report,
                                                 engine::sync_dataset_jobs, core::SourcelessFilter::Claim);
  if (!added) co_return std::unexpected(std::move(added.error()));
  std::vector<std::vector<std::string>> keys;
  keys.reserve(wanted.size());
  for (const std::string& name : wanted) keys.push_back({name});
  auto pruned = co_await engine::prune_index_source(engine, workspace, dataset, keys, core::FilterSource::Report,
                                                    engine::sync_dataset_jobs);
  if (!pruned) co_return std::unexpected(std::move(pruned.error()));
  co_return std::expected<void, engine::EngineError>{};
}

}  // namespace report_filter_reconciliation

boost::asio::awaitable<void> reconcile_report_filters(const ApiState& state, std::uint64_t workspace,
                                                     std::set<std::uint64_t> datasets) {
  using namespace report_filter_reconciliation;
  engine::Engine& engine = *state.engine;
  for (const std::uint64_t dataset : datasets) {
    auto wanted = co_await wanted_names(engine, workspace, dataset);
    if (!wanted) {
      core::trace::emit_if_enabled(kListingFailed, workspace, dataset, wanted.error().to_string());
      continue;
    }
    auto reconciled = co_await reconcile_dataset(engine, workspace, dataset, *wanted);
    // A dataset without a schema has no filters to keep.
    if (!reconciled && reconciled.error().kind != engine::EngineError::Kind::NotFound)
      core::trace::emit_if_enabled(kReconcilingFailed, workspace, dataset, reconciled.error().to_string());
  }
}

}  // namespace tabrix::api
