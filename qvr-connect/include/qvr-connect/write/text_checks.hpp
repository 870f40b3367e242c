#pragma once
// The checks a user's statement text passes before it runs: as a write step's typed text (its
// bindings must fit the text's declared parameters exactly) and in a mode (a write step runs a
// write, an import a read; either may call a procedure), with nothing in it that the injection
// scanner refuses.
//
// A SQL Server procedure call passes in both modes: what the procedure does cannot be seen from the
// text, and a rolled-back read cannot undo every effect a procedure may have (a residual risk the
// read-only sessions and the approvals cover, not this check).
//
// Both checks only read; pure and safe to call from any thread.

#include <cstddef>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "qvr-connect/text/bound_text.hpp"
#include "qvr-connect/values/connector_error.hpp"
#include "qvr-connect/write/write_statement.hpp"
#include "tabrix-core/source/source_connection.hpp"
#include "tabrix-core/source/source_query.hpp"
#include "tabrix-core/writeback/write_action.hpp"

namespace qvr::connect {

/// A typed text ready to run with its bindings: the text with its placeholders, and for each of its
/// parameters (in first-use order, as `text.parameters` lists them) the index of the binding that
/// fills every use of it.
struct WriteBoundText {
  BoundText text;
  std::vector<std::size_t> binding_indexes;
  friend bool operator==(const WriteBoundText&, const WriteBoundText&) = default;
};

/// Fits `bindings` to `text` and its declared parameters; the first refusal, in this order:
/// - the bindings' list settings (`check_binding_lists`, native lists only on PostgreSQL);
/// - the text's own parameters (`bind_text_parameters`'s message, `unknownParameter`);
/// - per binding: "A binding names a parameter the text does not declare." (`unknownParameter`),
///   "'{}' is bound twice." (`duplicateColumn`, names compared in lower case), "A native list needs a
///   list parameter." (`nativeList`);
/// - per parameter the text uses: "'{}' needs a binding." (`missingParameter`).
/// A declared parameter the text never uses needs no binding, and may have one.
[[nodiscard]] std::expected<WriteBoundText, BindingError> check_write_bindings(
    tabrix::core::SourceType dialect, std::string_view text, std::span<const tabrix::core::TextParameter> declared,
    std::span<const tabrix::core::Binding> bindings);

/// Whether `text` may run in `mode`: "write" takes a write or a procedure call, every other mode a
/// read or a procedure call; else `operationNotAllowed` "The text can't run as a {mode} ({reason
/// word, or "a {verb} statement"})." Then the scanner, with `mode` as its purpose: the first refusal
/// is `textRefusedByScanner` "The scanner refuses the text ({pattern} on line {line})."; milder
/// findings do not stop the text.
[[nodiscard]] std::expected<void, ConnectorError> check_text_for_mode(
    tabrix::core::SourceType dialect, std::string_view text, std::span<const tabrix::core::TextParameter> declared,
    std::string_view mode);

}  // namespace qvr::connect
