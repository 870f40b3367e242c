#pragma once
// The steps of a write-back run, planned from a dataset's write actions for one change set: one
// step per engine action (a replay or a query-language script the dataset's engine runs), one step
// per run of consecutive actions through the same connection on this computer (one transaction
// there), and last the direct edit of the dataset's own rows when the dataset is edited directly.
// Only consecutive actions share a connection step, so the order the settings give is the order
// of the writes; an action that names no connection never shares a step, since nothing says two
// such actions write to the same place. Connection ids are compared byte for byte, spaces
// included, as the connection record is found by them.
//
// Also the receipt of one row of a direct edit, read from the local store's answer for that row.
//
// Pure functions, safe from any thread.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tabrix-core/json/value.hpp"
#include "tabrix-core/writeback/change_set.hpp"
#include "tabrix-core/writeback/write_action.hpp"
#include "tabrix-core/writeback/writeback_audit.hpp"

namespace qvr::desktop {

/// One replay or query-language action, run by the dataset's engine through the local API.
struct EngineStep {
  tabrix::core::WriteAction action;
  friend bool operator==(const EngineStep&, const EngineStep&) = default;
};

/// Consecutive table, procedure and typed-text actions through one connection on this computer
/// (the id as written, possibly empty), in run order; never empty.
struct ConnectionStep {
  std::string connection_id;
  std::vector<tabrix::core::WriteAction> actions;
  friend bool operator==(const ConnectionStep&, const ConnectionStep&) = default;
};

/// The change set committed to the dataset's own rows; always the last step.
struct DirectEditStep {
  friend bool operator==(const DirectEditStep&, const DirectEditStep&) = default;
};

using WriteStep = std::variant<EngineStep, ConnectionStep, DirectEditStep>;

/// The name of the direct-edit step, also the action name of its receipts.
inline constexpr std::string_view kDirectEditName = "Direct edit";

/// The enabled actions whose operation is the kind of some row, in their stored order.
[[nodiscard]] std::vector<tabrix::core::WriteAction> select_row_actions(
    std::span<const tabrix::core::WriteAction> actions, std::span<const tabrix::core::ChangeRow> rows);

/// The run's steps: the selected actions by ascending `order` (a stable sort), engine actions one
/// step each, an action through a connection added to the step before when that is a connection
/// step with exactly its (non-blank) connection id, else a step of its own; then the direct edit
/// when `direct`. May be empty.
[[nodiscard]] std::vector<WriteStep> build_writeback_plan(std::span<const tabrix::core::WriteAction> actions,
                                                          bool direct,
                                                          std::span<const tabrix::core::ChangeRow> rows);

/// An engine step's action name, a connection step's action names joined by ", ", "Direct edit".
[[nodiscard]] std::string plan_step_name(const WriteStep& step);

/// The connection key of a table, procedure or text target: its `connectionId` as written when it
/// holds something besides white space, else "". Replay and query-language targets have none.
[[nodiscard]] std::string plan_connection_key(const tabrix::core::WriteTarget& target);

/// The write-back settings of a dataset manifest as the local API answers it ("schema".
/// "writeback"); no actions when it has none or they do not read.
[[nodiscard]] tabrix::core::WritebackSettings manifest_writeback(const tabrix::core::json::Value& manifest);

/// Whether the target is run by the dataset's engine (replay, query language).
[[nodiscard]] bool is_engine_target(const tabrix::core::WriteTarget& target) noexcept;

/// The receipt of row `row_index` of a direct edit from the local store's receipt for it (its
/// "status" and its "rejection" {"reason","detail"}), or none (nullptr): no receipt "error" "The
/// local store answered no receipt."; "applied" ok with 1 affected; "noOp" ok with 0; a rejection
/// by its reason: none "error" "The local store refused the row.", "deleted" and "notFound"
/// "notFound" "The row no longer exists.", "rowAccess" "Outside your rows.", "invalidValue" and
/// "unknownField" "invalidValue" "{reason}: {detail}" (an empty detail leaves "{reason}: "), any
/// other "error" "{reason}: {detail}" or the reason alone without a detail. Words compare exactly.
[[nodiscard]] tabrix::core::WritebackReceipt direct_edit_receipt(std::uint32_t row_index,
                                                                 const tabrix::core::json::Value* receipt);

}  // namespace qvr::desktop
