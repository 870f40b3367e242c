/*
 * Builds the EXEC statement and its parameters from a described procedure and the values of a
 * read. Described names and read values are first matched in lower-case maps, so an unknown name
 * is refused before any argument is built. The arguments then follow in ordinal order, each one
 * left out, written as NULL or bound to a numbered parameter. The procedure name is quoted last,
 * after which the caller's columns, filters and cap are moved into the result unchanged.
 */
#include "query/procedure_read.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <unordered_map>

#include "query/value_checks.hpp"
#include "qvr-connect/text/bound_text.hpp"
#include "tabrix-core/text/unicode.hpp"

namespace qvr::connect {

namespace core = tabrix::core;

std::expected<PreparedRead, ConnectorError> build_procedure_read(
    core::SourceType kind, const ObjectName& procedure, std::span<const core::QueryParameter> values,
    const connect::ObjectDescription& description, std::vector<connect::ColumnDescription> selection,
    std::vector<BoundFilter> filters, const std::optional<core::TimeZone>& zone, const core::UtcDateTime& now,
    std::uint64_t row_cap) {
  if (kind != core::SourceType::SqlServer)
    return std::unexpected(
        connect_error(ConnectorErrorKind::objectNotAllowed, "Procedures are supported on SQL Server only."));
  if (description.not_selectable_reason)
    return std::unexpected(connect_error(ConnectorErrorKind::objectNotAllowed,
                                         fmt::format("The procedure cannot be used ({}).",
                                                     *description.not_selectable_reason)));

  // Full Unicode lower case, as reads were promised; write-back calls compare ASCII case only.
  std::unordered_map<std::string, const connect::ParameterDescription*> described;
  // This map only answers whether a name is described; the arguments come from the description
  // itself, so two names that fold to one key lose nothing here.
  for (const connect::ParameterDescription& parameter : description.parameters)
    described.insert_or_assign(core::lower_case(parameter.name), &parameter);
  std::unordered_map<std::string, const core::QueryParameter*> given;
  for (const core::QueryParameter& value : values) {
    std::string key = core::lower_case(value.name);
    if (!described.contains(key)) {
      const std::string_view shown = is_parameter_name(value.name) ? std::string_view(value.name) : "(malformed)";
      return std::unexpected(
          connect_error(ConnectorErrorKind::shapeChanged, fmt::format("Unknown parameter {}.", shown)));
    }
    given.insert_or_assign(std::move(key), &value);
  }

  // Pointers into `description.parameters` are sorted rather than copies; the stable sort keeps
  // described order among equal ordinals.
  std::vector<const connect::ParameterDescription*> ordered;
  ordered.reserve(description.parameters.size());
  for (const connect::ParameterDescription& parameter : description.parameters) ordered.push_back(&parameter);
  std::ranges::stable_sort(ordered, {}, &connect::ParameterDescription::ordinal);

  PreparedRead read;
  std::vector<std::string> arguments;
  for (const connect::ParameterDescription* parameter : ordered) {
    // The name is written bare into the statement, without quoting, so it must pass this check
    // before it is used.
    if (!is_parameter_name(parameter->name))
      return std::unexpected(connect_error(ConnectorErrorKind::objectNotAllowed, "A parameter name cannot be used."));
    const auto found = given.find(core::lower_case(parameter->name));
    const core::QueryParameter* value = found == given.end() ? nullptr : found->second;
    // An argument left out of the EXEC lets the server apply the procedure's own default, and it
    // takes no parameter number.
    if (value == nullptr || !value->value) {
      if (parameter->has_default) continue;
      return std::unexpected(
          connect_error(ConnectorErrorKind::invalidInput, fmt::format("'{}' needs a value.", parameter->name)));
    }
    if (value->value->kind == core::ValueKind::Null) {
      arguments.push_back(fmt::format("{} = NULL", parameter->name));
      continue;
    }
    const ValueTarget target{parameter->name, parameter->max_length, parameter->kind};
    auto resolved = check_input_values(now, *value->value, value->type, target, zone, ValueCount::single());
    if (!resolved) return std::unexpected(std::move(resolved).error());
    // The number counts the values bound so far, not the arguments: for @A = 5, @B null and @C = 7
    // the list reads "@A = @v0, @B = NULL, @C = @v1".
    std::string placeholder = fmt::format("{}{}", kProcedureArgumentPrefix, read.params.size());
    arguments.push_back(fmt::format("{} = @{}", parameter->name, placeholder));
    read.params.push_back(SqlParam{std::move(placeholder), ParamValue{std::move(resolved->front())}});
  }

  auto quoted = quote_object_name(kind, procedure);
  if (!quoted) return std::unexpected(std::move(quoted).error());
  read.statement = arguments.empty() ? fmt::format("EXEC {};", *quoted)
                                     : fmt::format("EXEC {} {};", *quoted, fmt::join(arguments, ", "));
  read.columns = std::move(selection);
  read.result_columns = description.columns;
  read.filters = std::move(filters);
  read.row_cap = row_cap;
  read.result_shape = ResultShape::ResultColumns;
  return read;
}

}  // namespace qvr::connect
