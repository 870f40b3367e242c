#pragma once
// Whether a saved write action may still run, and if not, why, in one short sentence.
//
// An action whose target is a replay query or one QVQL statement writes datasets of its own
// workspace inside the engine. It can stop being runnable without any write to it: its replay
// query is deleted or damaged, a dataset it writes is deleted or comes to take its rows from a
// query or a data source, its author loses the editor role or edit permission on a dataset it
// writes. Actions that write to a source database (`table`, `procedure`, `text` targets) are never
// held back here: the connectors judge them.
//
// Reasons are sentences shown after the action's name; the first one found ends a check. Nothing
// here is stored: `check_write_actions` marks the returned copy of the schema only.
//
// The asynchronous operations run on the request's task and hold no lock across an await; they
// read the catalog, the schemas and the replay queries through the API's and the engine's caches,
// so a check may judge against a catalog that changes a moment later. Everything passed is
// borrowed until the returned coroutine ends. The plain functions are pure and safe from any
// thread.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-api/error.hpp"
#include "tabrix-api/writeback/write_action_check.hpp"
#include "tabrix-core/dataset/saved_query.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-core/workspace/principal.hpp"
#include "tabrix-core/writeback/write_action.hpp"
#include "tabrix-query/run/ask_checks.hpp"
#include "tabrix-query/syntax/tree.hpp"

namespace tabrix::api {

struct ApiState;

/// Why an action may not run: one sentence, or success.
using ActionVerdict = std::expected<void, std::string>;

/// The one statement of a `qvql` target, what it does and the dataset it writes.
struct QvqlTargetStatement {
  query::Statement statement;
  core::WriteOperation operation = core::WriteOperation::Update;
  query::DatasetRef reference;
};

/// A dataset an action writes: its id, and the reference's display name ("folder.name", or the
/// name alone without a folder).
struct WrittenDataset {
  std::uint64_t dataset_id = 0;
  std::string display_name;
  friend bool operator==(const WrittenDataset&, const WrittenDataset&) = default;
};

/// The workspace's replay query documents by id.
using ReplayQueryIndex = std::map<std::uint64_t, core::ReplayQueryDoc>;

/// For each `replay` action whose replay query is known: its parameters without default, each as
/// its parameter key (`replay_parameter_key`: trimmed, no leading "@", Unicode lower case).
using RequiredParams = std::map<std::string, std::set<std::string>>;

/// "folder.name", or the name alone without a folder.
[[nodiscard]] std::string reference_display_name(const query::DatasetRef& reference);

/// `text` as a `qvql` target: exactly one INSERT (of any source form), UPDATE or DELETE writing
/// exactly one dataset (#temp tables do not count). Reasons: the parser's message; "an qvql target
/// is exactly one INSERT, UPDATE or DELETE statement" for no statement or several; "an qvql target
/// is one INSERT, UPDATE or DELETE statement" for another kind; "an qvql target writes exactly one
/// dataset".
[[nodiscard]] std::expected<QvqlTargetStatement, std::string> parse_qvql_target(std::string_view text);

/// The catalog's dataset that (`qualifier`, `name`) means, among those not deleted with an id:
/// names and folders compared ignoring ASCII case only; with a qualifier the first in catalog order
/// in that folder; without one the first outside any folder, else the only namesake; else none.
[[nodiscard]] const core::DatasetSummary* find_dataset_by_name(const core::Catalog& catalog,
                                                               const std::optional<std::string>& qualifier,
                                                               std::string_view name);

/// The datasets `action` writes, each found in the catalog and taking written rows, in the order
/// its statements name them; empty for the connector targets. Reasons: the catalog's or the
/// replay queries' error sentence; "the replay query it runs no longer exists"; those of
/// `collect_replay_targets` and `parse_qvql_target`; "it writes {}, which no longer exists"; the
/// engine error of a schema read; "it writes {}, whose rows come from a query or a data source"
/// (a query dataset, or one fed by a query through a gateway data source).
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<WrittenDataset>, std::string>> resolve_action_datasets(
    const ApiState& state, std::uint64_t workspace, const core::WriteAction& action);

/// `principal` judged as the author of `action` (the person saving or running it): the connector
/// targets pass; else `resolve_action_datasets`, then "its author is no longer an editor in this
/// workspace" below editor, then "its author no longer has edit permission on {}" for the first
/// written dataset the access check refuses at edit.
[[nodiscard]] boost::asio::awaitable<ActionVerdict> check_action_author(const ApiState& state,
                                                                        const core::Principal& principal,
                                                                        std::uint64_t workspace,
                                                                        const core::WriteAction& action);

/// Every replay query the workspace's catalog lists, by id; one whose document is gone is left
/// out; any other error as `api_error_from_engine` answers it.
[[nodiscard]] boost::asio::awaitable<std::expected<ReplayQueryIndex, ApiError>> load_replay_queries(
    const ApiState& state, std::uint64_t workspace);

/// Adds to `written` (each reference once, folder and name compared exactly) the datasets that
/// replay query `doc` writes, `depth` levels below the action (the action's own query is depth 1),
/// and those of the replay queries it calls (EXEC and INSERT ... EXEC, found in `index` by the
/// rule of `find_dataset_by_name`; one not found is skipped). From depth 5 on nothing is looked at,
/// so a chain is followed four calls down. Reasons: the parser's message; "replay query [{}] is
/// damaged" when the text does not start with its CREATE REPLAY statement.
[[nodiscard]] ActionVerdict collect_replay_targets(const ReplayQueryIndex& index, const core::ReplayQueryDoc& doc,
                                                   std::uint32_t depth, std::vector<query::DatasetRef>& written);

/// The required-parameter index of the schema's `replay` actions (a later action with the same id
/// replaces an earlier one).
[[nodiscard]] RequiredParams required_params_by_action(const ReplayQueryIndex& index,
                                                       const core::DatasetSchema& schema);

/// The schema as `principal` sees it, each write action marked: `authorOk` true and
/// `disabledReason` "" when runnable, else false and the reason. The caller's own `replay` and
/// `qvql` actions are judged with `check_action_author`, other people's by their target and
/// datasets alone; the connector targets always run. A `qvql` text reaches only its author and
/// admins (others get ""); a query dataset's replay argument defaults only Workbench members.
/// With it, what the caller may write to the rows (`core::writeback_capabilities`), open when
/// `may_edit` (the caller's edit right on the dataset, never through a public link). Fails only
/// when the replay queries cannot be read.
[[nodiscard]] boost::asio::awaitable<std::expected<WriteActionCheck, ApiError>> check_write_actions(
    const ApiState& state, const core::Principal& principal, std::uint64_t workspace, std::uint64_t dataset,
    const core::DatasetSchema& schema, bool may_edit);

}  // namespace tabrix::api
