#pragma once
// Write-back: checking a dataset's write-back settings before they are stored, what a caller may
// write to a dataset's rows, and comparing two versions of a write action.
//
// Field names that users type in the settings match the schema's stored fields without regard to
// letter case (full Unicode lower-case mapping) and surrounding white space, and are stored in the
// field's stored spelling. Calculated fields are never stored fields and can never be written.
//
// Everything here is pure and safe to call from any thread; nothing changes the schema.

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-core/writeback/editability.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/writeback/write_action.hpp"

namespace tabrix::core {

/// The most write actions a dataset keeps.
inline constexpr std::size_t kMaxWriteActions = 20;
/// The most bindings one write action has.
inline constexpr std::size_t kMaxBindingsPerAction = 200;

/// The stored name of the first field in `fields` whose name, lower-cased (and not trimmed),
/// equals `name` trimmed and lower-cased; none when no field matches.
[[nodiscard]] std::optional<std::string> find_stored_field_name(std::span<const FieldDef> fields,
                                                                std::string_view name);

/// True exactly when `text` is 32 bytes of "0"–"9" and "a"–"f": the form of a write action's id.
/// Upper-case letters, white space and other lengths are refused.
[[nodiscard]] bool is_hex_digest(std::string_view text) noexcept;

/// Whether write actions of the dataset may address rows by their record id: only a dataset that
/// keeps its own rows and has no source and no query to take them from.
[[nodiscard]] bool record_ids_allowed(const DatasetSchema& schema) noexcept;

/// The write-back settings to store for `schema`, normalised: key fields in their stored spelling,
/// actions sorted by `order` (equal orders keep their submitted order) and renumbered 1, 2, 3 …,
/// names, keys, parameters and fields trimmed and in their stored spelling, fields dropped from
/// bindings whose source reads none, `authorOk` and `disabledReason` cleared. Members the check
/// does not read pass unchanged.
///
/// Refused with one sentence naming the first fault: a key field that is no stored field or is
/// named twice, more than `kMaxWriteActions` actions, and per action (named by its label: its
/// trimmed name in single quotes, or "action <n>" for a blank name at position n) a name of 0 or
/// more than 100 characters or one used twice (letter case ignored), an action id that is not a
/// hex digest or is used twice, an incomplete target, keys that are not key fields or that do not
/// fit the operation, more than `kMaxBindingsPerAction` bindings, and bindings whose parameter,
/// field, source, patch, list mode or delimiter do not fit the target and the operation.
[[nodiscard]] std::expected<WritebackSettings, std::string> validate_write_actions(
    const DatasetSchema& schema, const WritebackSettings& settings);

/// Whether the caller may run a saved write action.
using ActionUsable = std::function<bool(const WriteAction& action)>;
/// Whether the action's target needs a value for the binding's parameter.
using ParameterRequired = std::function<bool(const WriteAction& action, const Binding& binding)>;

/// Whether edits change the dataset's own rows rather than go through write actions: true for a
/// kept dataset with neither source nor query, and for a kept, overwritten-on-refresh dataset whose
/// query, dataset, replay or unfrozen QVQL source can be read again.
[[nodiscard]] bool direct_editing(const DatasetSchema& schema) noexcept;

/// What the caller may write to the dataset's rows from the grid, and why something is not offered
/// (reasons "mode", "selection", "noKeyFields", and "authorDisabled:<actionId>" for each enabled
/// action the caller may not run). `open` is false when the caller's mode offers no
/// write-back at all (only the key fields, `direct` and the reason "mode" are then given). A frozen
/// QVQL result offers nothing ("selection"). Direct editing offers updates of every non-key stored
/// field (all required), inserts of every stored field and deletes. Otherwise the enabled actions
/// that the caller may run (`action_usable`) decide: the fields their `new` bindings set, those an
/// update may empty (a `new` binding with `patch` false, or a `cleared` binding), those an insert
/// must set (`parameter_required`), and whether any deletes. Only fields that are still stored
/// fields are listed, each once, in schema order; key fields are never offered for update.
/// Without an `action_usable` every action counts as usable; without a `parameter_required` no
/// parameter is required.
[[nodiscard]] Editability writeback_capabilities(const DatasetSchema& schema, bool open,
                                                 const ActionUsable& action_usable,
                                                 const ParameterRequired& parameter_required);

/// Whether two versions of a write action do the same thing: equal name, operation, target, keys
/// and bindings. Ids, order, the enabled and dry-run flags, the author and time members and the
/// check's marks are not compared. Binding values compare as JSON: 1 and 1.0 differ, object
/// members in any order.
[[nodiscard]] bool same_write_action(const WriteAction& a, const WriteAction& b);

/// The short text naming a target: "qvql", "procedure <object>", "table <object>",
/// "text <queryTextId>", "replay <folder>.<name>" or "replay <name>" without a folder.
[[nodiscard]] std::string write_target_kind_text(const WriteTarget& target);

}  // namespace tabrix::core
