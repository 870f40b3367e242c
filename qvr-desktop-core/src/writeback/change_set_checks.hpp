#pragma once
// The test a submitted change set passes before anything of it is written, queued or recorded:
// every row against what the dataset lets a save change (`Editability`, read from the dataset's
// manifest). Only the first problem is reported, as "invalidChangeSet" with a sentence for the user
// and, for a row, the detail {"rowIndex":…,"field":…,"code":…} in that order, naming the row, the
// field ("" when the check names none) and the specific check. The two checks of the whole set
// (no rows, too many) carry no detail.
//
// Field names match when they are equal after folding A-Z to a-z and nothing else: the dataset's
// lists are typed by people who may capitalise differently, but a fold beyond ASCII would make two
// columns that a database keeps apart the same. A member holding null counts as absent, so a key
// sent as null never identifies a row, even where another spelling of it does.
//
// Pure functions, safe from any thread.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "qvr-connect/desktop/command_result.hpp"
#include "tabrix-core/writeback/change_set.hpp"
#include "tabrix-core/writeback/editability.hpp"

namespace qvr::desktop {

/// The most rows one save sends.
inline constexpr std::size_t kMaxChangeSetRows = 1000;

/// "invalidChangeSet" with `message` and the detail {rowIndex, field, code}.
[[nodiscard]] qvr::connect::CmdError change_set_error(std::uint32_t row_index, std::string_view field,
                                                      std::string_view code, std::string message);

/// As `change_set_error` with the field "".
[[nodiscard]] qvr::connect::CmdError change_set_refusal(std::uint32_t row_index, std::string_view code,
                                                        std::string message);

/// The key check of one update or delete row. Without key fields, a direct edit needs the row's
/// record id ("Row {} has no record id.") and any other dataset takes the row as it is; with them,
/// each must be present in `key` ("Row {} is missing its key field {}.", named as the list spells
/// it) and the record id is not looked at.
[[nodiscard]] std::expected<void, qvr::connect::CmdError> check_row_keys(const tabrix::core::Editability& editability,
                                                                       std::uint32_t row_index,
                                                                       const tabrix::core::ChangeRow& row);

/// Checks the whole set: no rows ("The save has no rows."), more than 1,000 ("A save sends at most
/// 1000 rows; send the first 1000 and then the rest.", before any row is looked at), then each row
/// in order: a repeated `rowIndex` ("duplicateRow"), then by kind: an insert may set only the
/// insert fields ("fieldNotEditable") and must set the required ones ("missingRequired"); a delete
/// must be allowed ("deleteNotAllowed") and pass the key check; an update must be allowed
/// ("updateNotAllowed"), pass the key check, set no key field ("keyField") and only update fields
/// ("fieldNotEditable"), and empty only clearable ones ("fieldNotClearable").
[[nodiscard]] std::expected<void, qvr::connect::CmdError> check_change_set(
    const tabrix::core::Editability& editability, std::span<const tabrix::core::ChangeRow> rows);

}  // namespace qvr::desktop
