#pragma once
// Taking a person out of a workspace's documents: everything the workspace grants the person by
// name (report and folder grants, entries of row-access rules, group memberships, places on query
// editor lists), with the person's saved and replay queries handed over or deleted. Grants the
// workspace gives to groups are untouched, and the person's membership of the workspace itself is
// the identity service's, not changed here.
//
// Nothing is locked and the steps are no transaction: each removes what is still there through a
// conditional write of its own document, so a failure leaves the earlier steps done and a repeat
// of the whole removal is safe. Removing a person's rule entry can widen what a credential that
// still names the workspace may see where a field starts with all values; the access decisions end
// the person's credentials at removal, not this.
//
// Every operation borrows `engine` until its coroutine ends.

#include <cstdint>
#include <map>
#include <expected>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "tabrix-core/dataset/row_access.hpp"
#include "tabrix-core/workspace/bus_msg.hpp"
#include "tabrix-engine/engine_error.hpp"

namespace tabrix::engine {

class Engine;

/// Hands a message to the message bus, which delivers it to every server of the workspace (and
/// falls back to local delivery on its own failures: the caller sees none).
using BusPublish = std::function<void(core::BusMsg)>;

/// What a removal took away, in the order of its answer.
struct MemberRemoval {
  std::uint64_t removed = 0;                ///< reports whose grants named the person
  std::uint64_t removed_folder_grants = 0;  ///< folders whose grants named the person
  std::uint64_t removed_row_access = 0;     ///< datasets whose row-access rules named the person
  std::uint64_t removed_groups = 0;         ///< groups that had the person as a member
  std::uint64_t removed_query_editors = 0;  ///< datasets whose query-editor lists named the person
  friend bool operator==(const MemberRemoval&, const MemberRemoval&) = default;
};

/// Takes `user`'s entry out of the dataset's row-access rules: on each of
/// `kRowAccessSaveAttempts` attempts the document is read (absent: the empty one) and, when it
/// names the user, written on the version read with `version` one higher and `updatedAt` now; then
/// `announce_connected_row_access`. A document that does not name the user is not written and
/// nothing is announced. Gives the document as it stands after the step. After the last lost race:
/// ConcurrentUpdate "row access of dataset {dataset}".
[[nodiscard]] boost::asio::awaitable<std::expected<core::RowAccessDoc, EngineError>> remove_row_access_entry(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, std::uint64_t user);

/// The rules of a row-access document that one step takes an entry out of: `users` or `groups`.
using RowAccessRules = std::map<std::uint64_t, core::RowAccessEntry> core::RowAccessDoc::*;

/// `remove_row_access_entry` of entry `id` of the document's `rules` (`&core::RowAccessDoc::groups`
/// for a group's rule).
[[nodiscard]] boost::asio::awaitable<std::expected<core::RowAccessDoc, EngineError>> remove_row_access_entry(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, RowAccessRules rules, std::uint64_t id);

/// `remove_row_access_entry` for every live dataset whose row-access document names `user` among
/// its `users` (`load_all_row_access_docs`, ascending dataset id), whether its rules are enabled or
/// not; gives how many were handled (one whose entry went meanwhile counts). The first error ends
/// the walk, the datasets before it keeping their change.
[[nodiscard]] boost::asio::awaitable<std::expected<std::uint64_t, EngineError>> remove_row_access_user(
    Engine& engine, std::uint64_t tenant, std::uint64_t user);

/// Takes `grantee` out of workspace `tenant`, in this order: the report grants (one catalog update
/// when `user_report_grants` lists any, then `GrantsRevoked` {tenant, [report, grantee]…} through
/// `publish` when some were removed), the folder grants (one update when the catalog shows any),
/// the row-access entries (`remove_row_access_user`), the group memberships (one update when the
/// catalog shows any, then `announce_group_row_access` per group, ascending), the query-editor
/// places (`remove_query_editor`), and the saved and replay queries (`hand_over_queries` to
/// `heir`). Each catalog update is re-applied after a lost race and sends `catalogChanged`; its
/// count is the saved attempt's, except the groups' (what the look before found). The first error
/// ends the removal; what earlier steps wrote stays.
[[nodiscard]] boost::asio::awaitable<std::expected<MemberRemoval, EngineError>> remove_member(
    Engine& engine, std::uint64_t tenant, std::uint64_t grantee, std::uint64_t heir, const BusPublish& publish);

}  // namespace tabrix::engine
