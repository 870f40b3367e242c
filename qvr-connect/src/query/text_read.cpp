/*
 * Prepares the read of a user's own statement text with declared parameters.
 * `resolve_text_parameters` has the text's parameters bound to placeholders, picks an input for
 * each and turns it into values, with lists encoded to suit the source kind. `prepare_text_read`
 * runs that first, then chooses columns and binds filters against the described result, so a
 * parameter refusal comes ahead of a column or filter one. It also decides which result columns
 * the row projection will search by name.
 */
#include "query/text_read.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "query/column_selection.hpp"
#include "qvr-connect/query/filter_binding.hpp"
#include "query/placeholders.hpp"
#include "query/value_checks.hpp"
#include "qvr-connect/text/bound_text.hpp"
#include "values/type_words.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/text/text.hpp"
#include "values/wall_text.hpp"

namespace qvr::connect {

namespace core = tabrix::core;
using connect::ColumnKind;
using core::SourceType;

namespace {

// The kind given here steers the value checks and, for a PostgreSQL list, the array type of the
// cast: Int becomes Integer and so "int8[]". The last return covers a number outside the
// enumeration.
ColumnKind text_parameter_kind(core::ValueType type) noexcept {
  switch (type) {
    case core::ValueType::Text: return ColumnKind::Text;
    case core::ValueType::Int: return ColumnKind::Integer;
    case core::ValueType::Decimal: return ColumnKind::Decimal;
    case core::ValueType::Date: return ColumnKind::Date;
    case core::ValueType::Datetime: return ColumnKind::DateTime;
    case core::ValueType::Bool: return ColumnKind::Boolean;
  }
  return ColumnKind::Text;
}

ConnectorError text_parameter_error(std::string_view name, std::string_view what) {
  return connect_error(ConnectorErrorKind::invalidInput, fmt::format("'{}' {}.", name, what));
}

// The read value's input, or the declared default made into one.
std::expected<core::InputValue, ConnectorError> text_parameter_input(std::span<const core::QueryParameter> values,
                                                                     const core::TextParameter& declared) {
  // The first value whose name matches in ASCII case is taken, unlike a procedure read, where the
  // later of two wins.
  const auto given = std::ranges::find_if(values, [&](const core::QueryParameter& value) {
    return core::equal_ignoring_ascii_case(value.name, declared.name);
  });
  // A value that is named but carries no input counts as not given, so the default is tried next.
  if (given != values.end() && given->value) return *given->value;
  // A default of JSON null is the same as no default: the parameter then needs a value.
  if (!declared.default_value || declared.default_value->is_null())
    return std::unexpected(text_parameter_error(declared.name, "needs a value"));
  const core::json::Value& fallback = *declared.default_value;
  // An object is read as a complete input, with its own type and form, and is refused if it does
  // not have that shape.
  if (fallback.if_object() != nullptr) {
    auto input = core::json::read_json_value<core::InputValue>(fallback);
    if (!input) return std::unexpected(default_not_a_value_error(declared.name));
    return std::move(*input);
  }
  // A bare default takes the declared type: 5 becomes the single value, [1, 2] the list of values.
  core::InputValue input;
  input.type = declared.type;
  if (const core::json::Array* list = fallback.if_array())
    input.values = *list;
  else
    input.value = fallback;
  return input;
}

// Oracle has no boolean parameters: its drivers bind 1 and 0.
void oracle_booleans_as_ints(std::vector<SourceValue>& values) {
  // Assigning an integer changes the alternative held in place; values that are not booleans stay
  // as they are.
  for (SourceValue& value : values)
    if (const bool* flag = std::get_if<bool>(&value)) value = std::int64_t{*flag ? 1 : 0};
}

// Databases read a date and time without offset to 100 ns at most; a coarser fraction is written
// short, as they print it.
std::string delimited_item_text(const SourceValue& value) {
  if (const auto* decimal = std::get_if<Decimal>(&value)) return decimal->to_text_with_scale();
  if (const auto* time = std::get_if<core::NaiveDateTime>(&value)) {
    std::string out(WallText(*time).date_time_seconds());
    // Counts units of 100 ns within the second and cuts off the rest: 123456789 ns gives 1234567
    // units.
    const std::uint32_t units = time->nanosecond() % core::NaiveDateTime::kNanosPerSecond / 100;
    // Without this test a whole second would lose all its zeros below and end in a bare point.
    if (units > 0) {
      // Padding to seven digits keeps the leading zeros: 5000000 ns is 50000 units, written
      // "0050000" and trimmed to "005".
      std::string fraction = fmt::format("{:07}", units);
      fraction.erase(fraction.find_last_not_of('0') + 1);
      out += '.';
      out += fraction;
    }
    return out;
  }
  return value_type_and_text(value).text;
}

std::expected<std::string, ConnectorError> delimited_list_text(const core::TextParameter& declared,
                                                               std::span<const SourceValue> values) {
  // An empty delimiter must not be used: it would be found in every item, and any list with values
  // would be refused.
  const std::string_view delimiter =
      declared.delimiter && !declared.delimiter->empty() ? std::string_view(*declared.delimiter) : kDefaultListDelimiter;
  std::string joined;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::string item = delimited_item_text(values[i]);
    // An item holding the delimiter would read as two after splitting, as "a,b" does with ",", so
    // the list is refused rather than escaped. An empty list joins to an empty text.
    if (item.find(delimiter) != std::string::npos)
      return std::unexpected(text_parameter_error(declared.name, "has a value containing its delimiter"));
    if (i > 0) joined += delimiter;
    joined += item;
  }
  return joined;
}

// PostgreSQL takes a list as one array: each use of its placeholder is cast from the array's text.
std::string cast_placeholder_uses(std::string_view text, std::string_view placeholder, std::string_view cast) {
  // The scan compares whole names, so "p1" does not touch "@p10", and it leaves quoted text and
  // comments alone. What is appended is not scanned again in the same pass, so the placeholder
  // inside the cast is not wrapped twice.
  return substitute_named_markers(SourceType::PostgreSql, text, '@', [&](std::string_view name, std::string& out) {
    if (name != placeholder) return false;
    out += cast;
    return true;
  });
}

}  // namespace

std::expected<TextStatement, ConnectorError> resolve_text_parameters(SourceType kind,
                                                                     std::span<const core::QueryParameter> values,
                                                                     std::string_view text,
                                                                     std::span<const core::TextParameter> declared,
                                                                     const std::optional<core::TimeZone>& zone,
                                                                     const core::UtcDateTime& now) {
  auto bound = bind_text_parameters(kind, text, declared);
  if (!bound) return std::unexpected(std::move(bound).error());

  // Names that match no declaration are refused before any value is resolved. A malformed name is
  // not repeated in the message.
  for (const core::QueryParameter& value : values) {
    const bool known = std::ranges::any_of(declared, [&](const core::TextParameter& parameter) {
      return core::equal_ignoring_ascii_case(parameter.name, value.name);
    });
    if (!known) {
      const std::string_view shown = is_parameter_name(value.name) ? std::string_view(value.name) : "A value";
      return std::unexpected(
          connect_error(ConnectorErrorKind::invalidInput, fmt::format("{} is not a parameter of the text.", shown)));
    }
  }

  TextStatement out;
  out.statement = std::move(bound->text);
  out.params.reserve(bound->parameters.size());
  // Only the parameters that the binding returned are resolved, so a missing value matters just
  // for those.
  for (const BoundParameter& parameter : bound->parameters) {
    const core::TextParameter& declaration = parameter.declared;
    auto input = text_parameter_input(values, declaration);
    if (!input) return std::unexpected(std::move(input).error());
    const ValueTarget target{declaration.name, std::nullopt, text_parameter_kind(declaration.type)};
    auto resolved = check_input_values(now, *input, declaration.type, target, zone,
                                       declaration.list ? ValueCount::list() : ValueCount::single());
    if (!resolved) return std::unexpected(std::move(resolved).error());
    // This must come before the values are split into single and list handling, so that a joined
    // list carries 1 and 0 as well.
    if (kind == SourceType::Oracle) oracle_booleans_as_ints(*resolved);

    if (!declaration.list) {
      out.params.push_back(SqlParam{parameter.placeholder, ParamValue{std::move(resolved->front())}});
    } else if (kind == SourceType::PostgreSql) {
      // For the integers 1 and 2 under placeholder p0, each use becomes "CAST(@p0 AS int8[])" and
      // the bound value is the text {"1","2"}. The array text is there to dereference because this
      // is a list and not a NULL, even when it has no items.
      const ParamValue list{ValueList{std::move(*resolved), target.type}};
      out.statement = cast_placeholder_uses(
          out.statement, parameter.placeholder,
          fmt::format("CAST(@{} AS {})", parameter.placeholder, postgres_type_name(list)));
      out.params.push_back(SqlParam{parameter.placeholder, ParamValue{SourceValue{*postgres_array_text(list)}}});
    } else {
      // Other kinds receive the list as one joined text in a single parameter, so the statement
      // has to split it itself.
      auto joined = delimited_list_text(declaration, *resolved);
      if (!joined) return std::unexpected(std::move(joined).error());
      out.params.push_back(SqlParam{parameter.placeholder, ParamValue{SourceValue{std::move(*joined)}}});
    }
  }
  return out;
}

std::expected<PreparedRead, ConnectorError> prepare_text_read(SourceType kind, const core::Query& read,
                                                              std::string_view text,
                                                              std::span<const core::TextParameter> declared,
                                                              std::span<const connect::ColumnDescription> described,
                                                              const std::optional<core::TimeZone>& zone,
                                                              const core::UtcDateTime& now, std::uint64_t row_cap) {
  auto statement = resolve_text_parameters(kind, read.parameters, text, declared, zone, now);
  if (!statement) return std::unexpected(std::move(statement).error());
  const DescribedColumns lookup = described_column_lookup(described);

  PreparedRead prepared;
  // Naming no columns chooses all the described ones, in their described order.
  if (read.columns.empty()) {
    prepared.columns.assign(described.begin(), described.end());
  } else {
    const std::vector<std::string> missing = missing_column_names(read.columns, lookup);
    if (!missing.empty()) return std::unexpected(missing_columns_error(missing));
    prepared.columns = clone_chosen_columns(read.columns, lookup);
  }
  // Only chosen columns are tested, so an unsupported column refuses the read when it is named or
  // when all are taken, not when it is left out.
  if (const std::vector<std::string> unsupported = unsupported_column_names(prepared.columns); !unsupported.empty())
    return std::unexpected(unsupported_columns_error(unsupported));

  // Filters are bound against all described columns, which lets one test a column that was not
  // chosen.
  auto filters = bind_filters_to_columns(read.filters, lookup, zone, now);
  if (!filters) return std::unexpected(std::move(filters).error());

  prepared.statement = std::move(statement->statement);
  prepared.params = std::move(statement->params);
  // The PostgreSQL driver selects the result columns out of the text's result; other drivers
  // return the text's own columns. The row projection finds chosen and filtered columns among them
  // by name, so a filter on a column that is not chosen needs that column selected too, after the
  // chosen ones: without it the filter would test a missing cell and drop every row.
  if (kind == SourceType::PostgreSql) {
    prepared.result_columns = prepared.columns;
    for (const BoundFilter& filter : *filters) {
      // The search includes the columns added by earlier filters, so two filters on one column add
      // it once: choosing a and filtering twice on b selects a, b.
      const bool selected = std::ranges::any_of(prepared.result_columns, [&](const connect::ColumnDescription& column) {
        return column.name == filter.column.name;
      });
      if (!selected) prepared.result_columns.push_back(filter.column);
    }
  } else {
    prepared.result_columns.assign(described.begin(), described.end());
  }
  // The filters are moved only now because the loop above still reads them.
  prepared.filters = std::move(*filters);
  prepared.row_cap = row_cap;
  prepared.roll_back = kind == SourceType::SqlServer;
  // Makes the row projection look up positions in `result_columns`, which can hold more columns
  // than the chosen ones.
  prepared.result_shape = ResultShape::ResultColumns;
  return prepared;
}

}  // namespace qvr::connect
