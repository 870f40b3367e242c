/*
 * Matches bindings to a stored procedure's described parameters and writes the EXEC text. The
 * bindings are walked first to fill a map from lower-cased name to binding index; the parameters
 * are then walked in ordinal order, each looking itself up there and adding one item to the text
 * and one entry to the statement. Values are not read here, since an entry carries only its
 * binding's index.
 */
#include "write/procedure_call.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qvr-connect/text/bound_text.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-core/text/unicode.hpp"

namespace qvr::connect {

namespace core = tabrix::core;

namespace {

std::unexpected<BindingError> procedure_call_refusal(BindingErrorCode code, std::string message) {
  return std::unexpected(BindingError{std::move(message), code});
}

}  // namespace

std::expected<WriteStatement, BindingError> build_procedure_call(core::SourceType dialect, const ObjectName& procedure,
                                                                 std::span<const connect::ParameterDescription> parameters,
                                                                 std::span<const core::Binding> bindings) {
  if (dialect != core::SourceType::SqlServer) {
    return procedure_call_refusal(BindingErrorCode::bindingNotAllowed, "Procedures are supported on SQL Server only.");
  }
  if (auto lists = check_binding_lists(bindings, false); !lists) return std::unexpected(std::move(lists.error()));

  std::unordered_map<std::string, std::size_t> bound;
  for (std::size_t at = 0; at < bindings.size(); ++at) {
    const std::string& name = bindings[at].parameter;
    // Checked for each binding, so that none is silently dropped: the later loop looks only from
    // the parameters' side and would not notice a leftover name.
    const bool described = std::ranges::any_of(parameters, [&](const connect::ParameterDescription& parameter) {
      return core::equal_ignoring_ascii_case(parameter.name, name);
    });
    if (!described) {
      return procedure_call_refusal(BindingErrorCode::unknownParameter,
                                    "A binding names a parameter the procedure does not have.");
    }
    // emplace leaves an existing entry alone and reports it, so "@Id" and "@ID", both folded to
    // "@id", are caught as one parameter.
    if (!bound.emplace(core::lower_case(name), at).second) {
      return procedure_call_refusal(BindingErrorCode::duplicateColumn, fmt::format("'{}' is bound twice.", name));
    }
  }

  // Pointers are sorted in place of the caller's descriptions, which stay in their order and must
  // live through the call.
  std::vector<const connect::ParameterDescription*> ordered;
  ordered.reserve(parameters.size());
  for (const auto& parameter : parameters) ordered.push_back(&parameter);
  std::ranges::stable_sort(ordered, {}, &connect::ParameterDescription::ordinal);

  WriteStatement statement;
  std::vector<std::string> items;
  for (const connect::ParameterDescription* parameter : ordered) {
    if (!is_parameter_name(parameter->name)) {
      return procedure_call_refusal(BindingErrorCode::badIdentifier, "A parameter name cannot be used.");
    }
    const auto binding = bound.find(core::lower_case(parameter->name));
    if (binding == bound.end()) {
      // SQL Server fills in the default of a parameter that the call does not name.
      if (parameter->has_default) continue;
      return procedure_call_refusal(BindingErrorCode::missingParameter,
                                    fmt::format("'{}' needs a binding.", parameter->name));
    }
    // Numbered by the entries made so far, so a skipped parameter leaves no gap: with the second
    // of three left out, the others get v0 and v1.
    std::string marker_name = fmt::format("v{}", statement.parameters.size());
    items.push_back(fmt::format("{} = @{}", parameter->name, marker_name));
    statement.parameters.push_back(StatementParameter{std::move(marker_name), parameter->name, binding->second});
  }

  auto quoted = quote_object_name(core::SourceType::SqlServer, procedure);
  if (!quoted) return procedure_call_refusal(BindingErrorCode::badIdentifier, "The procedure's name cannot be quoted.");
  statement.text = items.empty() ? fmt::format("EXEC {};", *quoted)
                                 : fmt::format("EXEC {} {};", *quoted, fmt::join(items, ", "));
  return statement;
}

}  // namespace qvr::connect
