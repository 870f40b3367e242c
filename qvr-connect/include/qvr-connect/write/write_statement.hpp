#pragma once
// The statement of a write step whose target is a table: one INSERT, UPDATE or DELETE with a named
// marker for every binding, built once per step and run once per change row with the row's values
// (filled by position from `WriteStatement::parameters`).
//
// No value ever enters the text: it holds quoted names, fixed keywords and markers only, so the
// same action always yields the same text whatever the rows hold. Markers are the dialect's sign
// and "v<n>" ("@v0", or ":v0" on Oracle), numbered in the order the text is written: in an update
// the SET items' parameters come before the keys', and inside a SET item that a clear binding
// empties the clear binding's parameter comes first.
//
// A `new` binding of an update leaves the stored value alone when its value is NULL unless its
// `patch` is explicitly false ("C = COALESCE(@v0, C)"); a `cleared` binding paired with it empties
// the column when its value is 1 ("C = CASE WHEN @v0 = 1 THEN NULL ELSE COALESCE(@v1, C) END").
//
// Refusals are `BindingError`s: a code for programs and a sentence for the user, checked in a
// fixed order so the first problem met is the one reported. Pure functions, safe from any thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qvr-connect/query/object_name.hpp"
#include "tabrix-core/source/source_connection.hpp"
#include "tabrix-core/writeback/write_action.hpp"

namespace qvr::connect {

/// Why a write action's bindings cannot make a statement. Member names are the codes' words.
enum class BindingErrorCode : std::uint8_t {
  badDelimiter,       ///< a delimiter that is not 1 to 3 characters
  nativeList,         ///< a native list where the target has no list type
  bindingNotAllowed,  ///< a value source the operation cannot use
  badIdentifier,      ///< a column or table name that is empty or cannot be quoted
  duplicateColumn,    ///< one column bound twice
  noKey,              ///< an update or delete without key columns
  noColumns,          ///< an insert or update with nothing to write
  clearWithoutPatch,  ///< a clear binding without the patching new binding of its column
  unknownParameter,   ///< a binding or text names a parameter the target does not have
  missingParameter,   ///< a parameter of the target that no binding gives a value
};

/// The code's word, such as "duplicateColumn".
[[nodiscard]] std::string_view binding_error_code_word(BindingErrorCode code) noexcept;

struct BindingError {
  std::string message;  ///< the sentence the user reads
  BindingErrorCode code = BindingErrorCode::badIdentifier;
  friend bool operator==(const BindingError&, const BindingError&) = default;
};

/// One named parameter of a write statement.
struct StatementParameter {
  std::string name;               ///< "v<n>", n its position in the statement's list; without the sign
  std::string column;             ///< the binding's `parameter`, as written
  std::size_t binding_index = 0;  ///< the binding's position in the action's list
  friend bool operator==(const StatementParameter&, const StatementParameter&) = default;
};

struct WriteStatement {
  std::string text;
  std::vector<StatementParameter> parameters;  ///< in the order the text names them
  friend bool operator==(const WriteStatement&, const WriteStatement&) = default;
};

/// Checks every binding's list settings, in binding order: a `delimiter` must hold 1 to 3
/// characters (`badDelimiter` "A delimiter is 1 to 3 characters."); without `native_lists` a
/// `listMode` of native is refused (`nativeList` "This target has no list type; send the list
/// delimited."). The first failing binding is the result.
[[nodiscard]] std::expected<void, BindingError> check_binding_lists(std::span<const tabrix::core::Binding> bindings,
                                                                   bool native_lists);

/// Appends the parameter of `bindings[position]` to `parameters`, named "v<n>" with n the list's
/// size before, and gives its marker: ":" and the name on Oracle, "@" and the name elsewhere.
std::string value_marker(std::vector<StatementParameter>& parameters, std::span<const tabrix::core::Binding> bindings,
                         std::size_t position, tabrix::core::SourceType dialect);

/// The columns of the bindings at `positions`, in that order, each quoted for `dialect` (with
/// `odbc`, the driver's quote, on ODBC); the first name that cannot be quoted gives `badIdentifier`
/// "A table or column name cannot be quoted for this engine.".
[[nodiscard]] std::expected<std::vector<std::string>, BindingError> quote_binding_columns(
    tabrix::core::SourceType dialect, std::span<const tabrix::core::Binding> bindings,
    std::span<const std::size_t> positions, OdbcQuote odbc = {});

/// The statement that performs `operation` on `table` with `bindings`:
///   "INSERT INTO T (a, b) VALUES (@v0, @v1)"
///   "UPDATE T SET a = @v0, b = COALESCE(@v1, b) WHERE id = @v2"
///   "DELETE FROM T WHERE id = @v0 AND k = @v1"
/// Checks, first failure wins: the list settings (no native lists); then each binding in turn,
/// its source allowed for the operation (`bindingNotAllowed` "A {source} binding cannot be used in
/// a generated {operation}.") and its column not blank (`badIdentifier` "A binding names no
/// column."); the table quoted; keys distinct; then per operation the distinct columns
/// (`duplicateColumn` "'{}' is used twice.", compared by full Unicode lower case), the pairing of
/// clear bindings (`clearWithoutPatch`, matched by ASCII case-insensitive name), the presence of
/// keys (`noKey`) and of columns (`noColumns`), and the quoting of every column. On ODBC every name
/// is quoted with `odbc`, the driver's quote.
[[nodiscard]] std::expected<WriteStatement, BindingError> build_write_statement(
    tabrix::core::SourceType dialect, tabrix::core::WriteOperation operation, const ObjectName& table,
    std::span<const tabrix::core::Binding> bindings, OdbcQuote odbc = {});

}  // namespace qvr::connect
