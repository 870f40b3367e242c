#pragma once
// Lists a write-back builds from its records: the lines that tell the person who approves a write
// action where each of its statement's values comes from, the names a query text declares, the
// receipts of the rows a run did not reach, and the test that picks report files out of the paths
// the program is asked to open.
//
// Each builds a new list or a truth value from its inputs, which it leaves unchanged; none fails,
// keeps state or touches a file. Safe from any thread.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qvr-connect/write/write_statement.hpp"
#include "tabrix-core/source/source_connection.hpp"
#include "tabrix-core/source/source_query.hpp"
#include "tabrix-core/writeback/change_set.hpp"
#include "tabrix-core/writeback/write_action.hpp"
#include "tabrix-core/writeback/writeback_audit.hpp"

namespace qvr::desktop {

/// The message of every row a run skipped because it stopped at that row's step.
inline constexpr std::string_view kRunStoppedMessage = "The run stopped at this step.";

/// Where `binding`'s value comes from, in words: "const {value as compact JSON}" for a constant;
/// "user {value}" for a user property named by a JSON string, "user id" for any other value; the
/// source word alone ("now") when it reads no field; else the source word and the field, with
/// " (no patch)" after a "new" binding whose `patch` is explicitly false ("new amount (no patch)").
[[nodiscard]] std::string describe_binding_source(const tabrix::core::Binding& binding);

/// One line per statement parameter, in statement order: the dialect's marker (":" on Oracle,
/// "@" on every other source), the parameter's name, " ← " and the source of the binding at its
/// `binding_index` ("@v0 ← key id"). Every index must lie within `bindings`; one outside gives the
/// line without a source.
[[nodiscard]] std::vector<std::string> parameter_binding_lines(
    std::span<const qvr::connect::StatementParameter> parameters, std::span<const tabrix::core::Binding> bindings,
    tabrix::core::SourceType source);

/// One line per binding, in binding order: its `parameter`, " ← " and its source.
[[nodiscard]] std::vector<std::string> binding_lines(std::span<const tabrix::core::Binding> bindings);

/// One text per binding, in binding order: its `parameter`, " = <", its source and ">", the
/// arguments of a procedure call as a pending action shows it.
[[nodiscard]] std::vector<std::string> procedure_argument_texts(std::span<const tabrix::core::Binding> bindings);

/// The `name` of each declared parameter, in declaration order, repeats included.
[[nodiscard]] std::vector<std::string> text_parameter_names(std::span<const tabrix::core::TextParameter> declared);

/// A row that a run did not write, and the action of the step it stopped at.
struct StoppedStepReceipt {
  tabrix::core::WritebackReceipt receipt;
  std::string action_name;
  friend bool operator==(const StoppedStepReceipt&, const StoppedStepReceipt&) = default;
};

/// One receipt per row of `rows`, in row order: the row's `rowIndex`, "skipped", 0 rows affected
/// and `message`, each with `action_name`.
[[nodiscard]] std::vector<StoppedStepReceipt> stopped_step_receipts(std::span<const tabrix::core::ChangeRow> rows,
                                                                    std::string_view message,
                                                                    std::string_view action_name);

}  // namespace qvr::desktop
