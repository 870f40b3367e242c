/*
 * Answers a heartbeat: it renews the socket's locks, republishes its presence, then acknowledges
 * with the current versions of the reports and datasets it follows. Access is decided anew on each
 * beat, and an item that is refused, gone or unreadable is left out of the acknowledgement without
 * an error message. Reports are handled before datasets because a readable report can vouch for
 * the datasets of its workspace.
 */
#include "ws/heartbeat.hpp"

#include <set>
#include <utility>
#include <vector>

#include "access/authorize.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/facade.hpp"
#include "tabrix-engine/live/live.hpp"
#include "tabrix-engine/reports/reports.hpp"
#include "ws/edit_locks.hpp"
#include "ws/socket_checks.hpp"

namespace tabrix::api::ws {

namespace asio = boost::asio;

// Gives the manifest number the report's pointer names, or an empty value when the report is
// missing or deleted. The error side is kept for failed store reads.
asio::awaitable<std::expected<std::optional<std::uint64_t>, engine::EngineError>> current_report_version(
    engine::Engine& engine, std::uint64_t workspace, std::uint64_t report) {
  using Answer = std::optional<std::uint64_t>;
  // `first` says whether the report exists, so a cached absence also answers here without a store
  // read.
  if (const auto cached = engine::report_ttl_cache_get(engine, workspace, report))
    co_return cached->first ? Answer(cached->second) : Answer();
  auto pointer = co_await engine::read_report_pointer(engine.store(), workspace, report);
  if (!pointer) co_return std::unexpected(std::move(pointer.error()));
  engine::ReportState found{false, 0};
  if (*pointer) {
    auto manifest = co_await engine::read_report_manifest(engine.store(), workspace, report, (*pointer)->manifest);
    if (!manifest) co_return std::unexpected(std::move(manifest.error()));
    // A pointer to manifest 12 gives {true, 12}, or {false, 12} if that manifest is marked
    // deleted, which the caller sees as no version.
    found = {!manifest->deleted, (*pointer)->manifest};
  }
  // Absence is cached too, but failed reads have returned above, so an error is never remembered
  // as a missing report.
  engine::report_ttl_cache_put(engine, workspace, report, found);
  co_return found.first ? Answer(found.second) : Answer();
}

namespace {

struct Follows {
  std::vector<ItemKey> reports;
  std::vector<ItemKey> datasets;
  std::set<ItemKey> direct;
};

// A directly followed dataset needs its own view decision; any other is listed only if its
// workspace is in `vouching`. With `vouching` holding just workspace 3, an indirect dataset of
// workspace 4 is dropped before its schema is read.
asio::awaitable<std::optional<DatasetVersionRef>> readable_dataset(const ApiState& state,
                                                                   const core::Principal& credential,
                                                                   const Follows& follows,
                                                                   const std::set<std::uint64_t>& vouching,
                                                                   ItemKey key) {
  const auto [workspace, dataset] = key;
  if (follows.direct.contains(key)) {
    const AccessRequest request{.all_rows_of = std::nullopt,
                                .target = access_target::Dataset{dataset, core::AccessLevel::View}};
    if (!co_await authorize_dataset_access(state, credential, workspace, request)) co_return std::nullopt;
  } else if (!vouching.contains(workspace)) {
    co_return std::nullopt;
  }
  auto schema = co_await engine::dataset_schema(*state.engine, workspace, dataset);
  // A live dataset keeps no stored rows, so it has no generation to compare.
  if (!schema || engine::is_live_dataset(**schema)) co_return std::nullopt;
  auto current = co_await engine::dataset_current_generation(*state.engine, workspace, dataset);
  if (!current) co_return std::nullopt;
  co_return DatasetVersionRef{workspace, dataset, current->generation, current->manifest_version};
}

}  // namespace

asio::awaitable<void> socket_heartbeat(const ApiState& state, SocketHandle& socket, const core::Principal& credential) {
  const auto shown = socket.with_state([](const SocketState& s) { return s.followed_reports; });
  co_await renew_held_locks(state, socket, credential);
  for (const auto& [key, report] : shown) {
    std::optional<FollowedReport> entry = report;
    co_await publish_presence(state, socket, credential, key.first, key.second, std::move(entry));
  }

  // Read afresh, since the awaits above gave the follows time to change, and in one call so that
  // the three parts agree with each other.
  const Follows follows = socket.with_state([](const SocketState& s) {
    Follows f;
    for (const auto& [key, report] : s.followed_reports) f.reports.push_back(key);
    for (const auto& [key, view] : s.dataset_views) f.datasets.push_back(key);
    f.direct = s.direct_datasets;
    return f;
  });
  server::HeartbeatAck ack;
  std::set<std::uint64_t> vouching;
  for (const auto& [workspace, report] : follows.reports) {
    if (!co_await authorize_socket_report(state, credential, workspace, report, core::AccessLevel::View)) continue;
    auto version = co_await current_report_version(*state.engine, workspace, report);
    if (!version || !*version) continue;
    ack.reports.push_back(ReportVersionRef{workspace, report, **version});
    // Reached only by a report that passed the access check and has a live version, so a refused
    // or deleted one vouches for nothing.
    vouching.insert(workspace);
  }
  for (const ItemKey& key : follows.datasets)
    if (auto listed = co_await readable_dataset(state, credential, follows, vouching, key))
      ack.datasets.push_back(*listed);
  // Sent even when both lists are empty, so the client gets its acknowledgement whatever was left
  // out.
  socket.send_message(ServerMsg{std::move(ack)});
}

}  // namespace tabrix::api::ws
