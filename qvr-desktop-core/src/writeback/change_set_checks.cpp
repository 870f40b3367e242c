/*
 * Decides whether a submitted set of row changes fits what its dataset lets a save change.
 * check_change_set is the way in: it tests the set as a whole, then walks the rows in order and
 * sends each to the check of its kind, stopping at the first refusal. Updates and deletes share
 * the key check, which inserts skip. Nothing is modified or remembered between calls, so a passing
 * set can be checked again with the same answer.
 */
#include "writeback/change_set_checks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <unordered_set>
#include <utility>

#include "tabrix-core/json/value.hpp"
#include "tabrix-core/text/text.hpp"

namespace qvr::desktop {

namespace core = tabrix::core;
namespace json = tabrix::core::json;
using core::ChangeRow;
using connect::CmdError;
using core::Editability;

namespace {

constexpr std::string_view kInvalidChangeSet = "invalidChangeSet";

CmdError whole_set_refusal(std::string message) {
  return CmdError{std::string(kInvalidChangeSet), std::move(message), std::nullopt, std::nullopt, std::nullopt};
}

bool listed(std::span<const std::string> names, std::string_view name) {
  return std::ranges::any_of(names, [&](const std::string& n) { return core::equal_ignoring_ascii_case(n, name); });
}

// Skips a null member but keeps looking, so another spelling can still satisfy the name. For "ID",
// the values {"Id": null, "id": 7} count as present through the second member, while {"Id": null}
// alone does not.
bool present(const json::Object& values, std::string_view name) {
  return std::ranges::any_of(values, [&](const json::Member& m) {
    return !m.value.is_null() && core::equal_ignoring_ascii_case(m.name.view(), name);
  });
}

std::expected<void, CmdError> check_insert(const Editability& editability, const ChangeRow& row) {
  if (!editability.insert) {
    return std::unexpected(
        change_set_refusal(row.row_index, "insertNotAllowed", "Rows can't be added to this dataset."));
  }
  // Names are tested before required fields, so a row with both problems reports the field that
  // isn't allowed. With the insert fields name and qty and name required, {"Qty": 3} passes this
  // loop and then fails as "missingRequired" for name.
  for (const json::Member& member : row.new_) {
    if (!listed(editability.insert->fields, member.name.view())) {
      return std::unexpected(change_set_error(row.row_index, member.name.view(), "fieldNotEditable",
                                              fmt::format("{} can't be typed in a new row of this dataset.",
                                                          member.name.view())));
    }
  }
  for (const std::string& required : editability.insert->required) {
    if (!present(row.new_, required)) {
      return std::unexpected(
          change_set_error(row.row_index, required, "missingRequired", fmt::format("A new row needs {}.", required)));
    }
  }
  return {};
}

std::expected<void, CmdError> check_update(const Editability& editability, const ChangeRow& row) {
  if (!editability.update) {
    return std::unexpected(
        change_set_refusal(row.row_index, "updateNotAllowed", "This dataset's rows can't be changed."));
  }
  if (auto keys = check_row_keys(editability, row.row_index, row); !keys) return keys;
  for (const json::Member& member : row.new_) {
    const std::string_view name = member.name.view();
    // Tested ahead of the update list, so a key field stays refused even when that list names it
    // too, and the user is told the more exact reason.
    if (listed(editability.key_fields, name)) {
      return std::unexpected(change_set_error(row.row_index, name, "keyField",
                                              fmt::format("{} is a key field and can't be changed.", name)));
    }
    if (!listed(editability.update->fields, name)) {
      return std::unexpected(change_set_error(row.row_index, name, "fieldNotEditable",
                                              fmt::format("{} can't be changed in this dataset.", name)));
    }
  }
  // Emptying has a list of its own: a field in the update list but not in `clearable` may get a
  // new value and still be refused here.
  for (const std::string& name : row.cleared) {
    if (!listed(editability.update->clearable, name)) {
      return std::unexpected(change_set_error(row.row_index, name, "fieldNotClearable",
                                              fmt::format("{} can be changed but not emptied.", name)));
    }
  }
  return {};
}

}  // namespace

CmdError change_set_error(std::uint32_t row_index, std::string_view field, std::string_view code,
                          std::string message) {
  // The views are copied into owned strings, since the error outlives the row and the lists they
  // point into.
  json::Object detail;
  detail.push_back_unchecked("rowIndex", json::Value(row_index));
  detail.push_back_unchecked("field", json::Value(std::string(field)));
  detail.push_back_unchecked("code", json::Value(std::string(code)));
  return CmdError{std::string(kInvalidChangeSet), std::move(message), std::nullopt, std::nullopt,
                  json::Value(std::move(detail))};
}

CmdError change_set_refusal(std::uint32_t row_index, std::string_view code, std::string message) {
  return change_set_error(row_index, "", code, std::move(message));
}

std::expected<void, CmdError> check_row_keys(const Editability& editability, std::uint32_t row_index,
                                             const ChangeRow& row) {
  if (editability.key_fields.empty()) {
    // A row id of 0 stands for no record id. It matters only for a direct edit without key fields;
    // with key fields the loop below decides, and the id may be 0.
    if (editability.direct && row.row_id == 0) {
      return std::unexpected(
          change_set_refusal(row_index, "missingKey", fmt::format("Row {} has no record id.", row_index)));
    }
    return {};
  }
  for (const std::string& field : editability.key_fields) {
    if (!present(row.key, field)) {
      return std::unexpected(change_set_error(row_index, field, "missingKey",
                                              fmt::format("Row {} is missing its key field {}.", row_index, field)));
    }
  }
  return {};
}

std::expected<void, CmdError> check_change_set(const Editability& editability, std::span<const ChangeRow> rows) {
  if (rows.empty()) return std::unexpected(whole_set_refusal("The save has no rows."));
  // Exactly 1,000 rows pass and 1,001 are refused.
  if (rows.size() > kMaxChangeSetRows) {
    return std::unexpected(whole_set_refusal(fmt::format(
        "A save sends at most {} rows; send the first {} and then the rest.", kMaxChangeSetRows, kMaxChangeSetRows)));
  }
  std::unordered_set<std::uint32_t> seen;
  seen.reserve(rows.size());
  for (const ChangeRow& row : rows) {
    // insert() reports false for an index already seen. The test ignores the kind, so an insert
    // and a delete that both carry index 4 clash, and the second one is refused before its own
    // check runs.
    if (!seen.insert(row.row_index).second) {
      return std::unexpected(change_set_refusal(row.row_index, "duplicateRow",
                                                fmt::format("Row {} is in the save twice.", row.row_index)));
    }
    // A default-built expected<void> means success, so the switch only has to replace it with the
    // result of the check that applies.
    std::expected<void, CmdError> checked;
    switch (row.kind) {
      case core::WriteOperation::Insert: checked = check_insert(editability, row); break;
      case core::WriteOperation::Delete:
        if (!editability.delete_) {
          return std::unexpected(
              change_set_refusal(row.row_index, "deleteNotAllowed", "Rows can't be deleted from this dataset."));
        }
        checked = check_row_keys(editability, row.row_index, row);
        break;
      case core::WriteOperation::Update: checked = check_update(editability, row); break;
    }
    if (!checked) return checked;
  }
  return {};
}

}  // namespace qvr::desktop
