#pragma once
// The statement of a write step whose target is a stored procedure: one EXEC with every bound
// parameter passed by name and every value a named marker, run once per change row. Procedures
// are written to on SQL Server only.
//
// The procedure's parameters are matched to the bindings ASCII case-insensitively; procedure
// reads fold names with the full Unicode lower case instead (procedure_read.hpp). The two rules
// stay apart on purpose: stored actions and stored reads were each matched under their own rule,
// and moving either to the other would let some of them reach a different parameter.
//
// Pure and safe to call from any thread.

#include <expected>
#include <span>

#include "qvr-connect/query/object_name.hpp"
#include "qvr-connect/write/write_statement.hpp"
#include "qvr-connect/desktop/connector_description.hpp"
#include "tabrix-core/source/source_connection.hpp"
#include "tabrix-core/writeback/write_action.hpp"

namespace qvr::connect {

/// "EXEC [schema].[name] @P1 = @v0, @P2 = @v1;" with the parameters in the order of their
/// `ordinal` (equal ordinals keep their order), each marker numbered in that order, and a
/// parameter that no binding fills left out when it has a default ("EXEC [dbo].[Tidy];" with
/// none). Each `StatementParameter`'s `column` is the described name as SQL Server spells it.
/// Refusals, the first met: not SQL Server (`bindingNotAllowed`, before any binding is looked
/// at); the list settings (no native lists); per binding, a parameter the procedure lacks
/// (`unknownParameter`) or one bound twice (`duplicateColumn` "'{}' is bound twice."); per
/// described parameter, a name that is not "@" and 1 to 128 allowed characters (`badIdentifier`)
/// or one without binding and default (`missingParameter` "'{}' needs a binding."); the name not
/// quotable (`badIdentifier`).
[[nodiscard]] std::expected<WriteStatement, BindingError> build_procedure_call(
    tabrix::core::SourceType dialect, const ObjectName& procedure,
    std::span<const qvr::connect::ParameterDescription> parameters,
    std::span<const tabrix::core::Binding> bindings);

}  // namespace qvr::connect
