#pragma once
// Who a Query Workbench run acts as, and the state a run keeps of what it has read: the explicit
// values through which the host's dataset operations (dataset_tables.hpp, dataset_reads.hpp) learn
// everything about the run. The run's context fills them from its own checks and caches, so the
// operations need neither the access decisions nor the caches themselves.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tabrix-core/workspace/principal.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/live/read_scope.hpp"
#include "tabrix-query/script_error.hpp"

namespace tabrix::api {

/// The caller's read check of one dataset of the run's workspace: nothing when the caller may read
/// it, otherwise the refusal (or the check's own failure) as the script error the run reports
/// (50003, the check's message).
using DatasetReadCheck =
    std::function<boost::asio::awaitable<std::expected<void, query::ScriptError>>(std::uint64_t dataset)>;

/// The person a run acts as, in one workspace, and what answers for them. Read-only while the run
/// lasts; the operations take it by reference and keep nothing of it.
struct RunCaller {
  std::shared_ptr<engine::Engine> engine;
  std::uint64_t workspace_id = 0;
  /// The run's read scope: its reader cell (filled with the person), live depth, share and pins.
  engine::ReadScope scope;
  /// The person the run acts as: their link scope, memberships, `tenants` and user id decide
  /// whether a dataset may be changed from the Workbench.
  core::Principal principal;
  /// The Ask scope the run answers under (the person's, or a local Ask's); none outside Ask. It
  /// alone decides the Ask rules here, whatever `principal.ask` holds.
  std::optional<core::AskScope> ask;
  /// Present only in runs that write back, where it names the run: it lifts the role rules of
  /// changing a dataset.
  std::optional<std::string> writeback_label;
  /// A dry run: every change is decided against the dataset's current version as its commit would
  /// decide it, and nothing is published (`engine::CommitContext::dry_run`).
  bool dry_run = false;
  /// The dataset read check; must be set. Called from the run's task, one call at a time.
  DatasetReadCheck may_read;
};

/// The versions one run reads its datasets at, so that every read of a dataset in the run sees
/// the same rows: the first read fixes the dataset's version, a change the run commits moves it to
/// the version the change made, and the caller may pin versions before the run starts. Also the
/// datasets the run read, for the caller to report after the run. Safe to use from any number of
/// threads; each lock is held for one lookup or one insert, never across a wait, never two at once.
class RunVersions {
 public:
  /// The version the run reads `dataset` at: the one it read or changed to, else the one pinned,
  /// else none (the dataset's current version).
  [[nodiscard]] std::optional<std::uint64_t> version_of(std::uint64_t dataset) const;
  /// Pins `dataset` at `version` for the run; the caller does so before the run starts.
  void pin(std::uint64_t dataset, std::uint64_t version);
  /// After a read at `version`: fixes the run's version of `dataset` unless it has one (an earlier
  /// read's or change's stays), and adds the dataset to the datasets read unless it is there.
  void record_read(std::uint64_t dataset, std::uint64_t version);
  /// After a change the run committed: the run reads `dataset` at `version` from now on.
  void record_change(std::uint64_t dataset, std::uint64_t version);
  /// The versions the run read or changed to, by dataset.
  [[nodiscard]] std::map<std::uint64_t, std::uint64_t> versions() const;
  /// The datasets the run read, in the order of their first read, each once.
  [[nodiscard]] std::vector<std::uint64_t> read_datasets() const;

 private:
  mutable std::mutex versions_mutex_;  ///< guards `run_` and `pinned_`
  std::map<std::uint64_t, std::uint64_t> run_;
  std::map<std::uint64_t, std::uint64_t> pinned_;
  mutable std::mutex read_mutex_;  ///< guards `read_`
  std::vector<std::uint64_t> read_;
};

}  // namespace tabrix::api
