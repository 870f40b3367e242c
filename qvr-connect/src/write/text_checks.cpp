/*
 * Checks a SQL text before it is run. One function pairs the text's parameters with a write's
 * bindings, the other decides from the statement's class and the scanner's findings whether the
 * text may run in the given mode. They share no state and do not call each other.
 */
#include "qvr-connect/write/text_checks.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "qvr-connect/scan/query_scan.hpp"
#include "qvr-connect/text/statement_class.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-core/text/unicode.hpp"

namespace qvr::connect {

namespace core = tabrix::core;

std::expected<WriteBoundText, BindingError> check_write_bindings(core::SourceType dialect, std::string_view text,
                                                                 std::span<const core::TextParameter> declared,
                                                                 std::span<const core::Binding> bindings) {
  // Native lists are allowed for PostgreSQL alone.
  if (auto lists = check_binding_lists(bindings, dialect == core::SourceType::PostgreSql); !lists)
    return std::unexpected(std::move(lists.error()));
  auto bound = bind_text_parameters(dialect, text, declared);
  // Every failure to bind the text gets this one code; the message tells them apart.
  if (!bound) return std::unexpected(BindingError{std::move(bound.error().message), BindingErrorCode::unknownParameter});

  // Each pass of the loop appends one name or returns, so a name's place here is also its
  // binding's index, which the second loop relies on.
  std::vector<std::string> lowered;
  lowered.reserve(bindings.size());
  for (const core::Binding& binding : bindings) {
    const auto declaration = std::ranges::find_if(declared, [&](const core::TextParameter& p) {
      return core::equal_ignoring_ascii_case(p.name, binding.parameter);
    });
    if (declaration == declared.end())
      return std::unexpected(
          BindingError{"A binding names a parameter the text does not declare.", BindingErrorCode::unknownParameter});
    std::string name = core::lower_case(binding.parameter);
    if (std::ranges::find(lowered, name) != lowered.end())
      return std::unexpected(
          BindingError{fmt::format("'{}' is bound twice.", binding.parameter), BindingErrorCode::duplicateColumn});
    lowered.push_back(std::move(name));
    // A native list sends its elements as a list, so the declaration must be one; a delimited list
    // is a single text and needs no such mark.
    if (binding.list_mode == core::ListMode::Native && !declaration->list)
      return std::unexpected(BindingError{"A native list needs a list parameter.", BindingErrorCode::nativeList});
  }

  WriteBoundText out{std::move(*bound), {}};
  // The indexes run parallel to the text's parameters. With bindings for b and a, and parameters a
  // and b, they become 1 and 0.
  for (const BoundParameter& parameter : out.text.parameters) {
    const auto binding = std::ranges::find(lowered, core::lower_case(parameter.declared.name));
    if (binding == lowered.end())
      return std::unexpected(BindingError{fmt::format("'{}' needs a binding.", parameter.declared.name),
                                          BindingErrorCode::missingParameter});
    out.binding_indexes.push_back(static_cast<std::size_t>(binding - lowered.begin()));
  }
  return out;
}

std::expected<void, ConnectorError> check_text_for_mode(core::SourceType dialect, std::string_view text,
                                                        std::span<const core::TextParameter> declared,
                                                        std::string_view mode) {
  const StatementClass verdict = classify_sql_statement(dialect, text);
  // A call is accepted in every mode. Otherwise "write" takes only writes, and any other mode word
  // is treated as a read.
  const bool accepted = verdict.kind == StatementKind::Call ||
                        (mode == "write" ? verdict.kind == StatementKind::Write : verdict.kind == StatementKind::Read);
  if (!accepted) {
    // A refused text is explained by the classifier's reason, any other by its verb.
    const std::string detail =
        verdict.kind == StatementKind::Refused ? verdict.reason : fmt::format("a {} statement", verdict.verb);
    return std::unexpected(connect_error(ConnectorErrorKind::operationNotAllowed,
                                         fmt::format("The text can't run as a {} ({}).", mode, detail)));
  }
  std::vector<std::string> names;
  names.reserve(declared.size());
  for (const core::TextParameter& parameter : declared) names.push_back(parameter.name);
  for (const connect::Finding& finding : scan_query_text(dialect, text, mode, names, {})) {
    // Findings of other severities do not stop the text; the first refusing one ends the scan and
    // is the only one reported.
    if (finding.severity != "refuse") continue;
    return std::unexpected(
        connect_error(ConnectorErrorKind::textRefusedByScanner,
                      fmt::format("The scanner refuses the text ({} on line {}).", finding.pattern_id, finding.line)));
  }
  return {};
}

}  // namespace qvr::connect
