/*
 * Writes one bound filter as SQL text and collects its values as parameters. `filter_condition`
 * quotes the column, checks that enough values are there, then lets `add_parameter` append each
 * value and name its placeholder. Pattern operators pass their value through `like_value` first.
 * Since names come from the size of the shared `params` list, the conditions of one statement must
 * be given the same list.
 */
#include "query/filter_conditions.hpp"

#include <fmt/format.h>

#include "qvr-connect/query/object_name.hpp"

namespace qvr::connect {

namespace core = tabrix::core;
using core::FilterOperator;
using core::SourceType;

std::string add_parameter(std::vector<SqlParam>& params, SourceType kind, SourceValue value) {
  std::string name = fmt::format("p{}", params.size());
  // Built before `name` is moved into the list below; afterwards its content can no longer be
  // relied on.
  std::string placeholder = fmt::format("{}{}", parameter_sign(kind), name);
  params.push_back(SqlParam{std::move(name), ParamValue{std::move(value)}});
  return placeholder;
}

std::string escape_like(SourceType kind, std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // One pass over the input, so an added "!" is not looked at again: "a!b%" becomes "a!!b!%".
    if (c == '!' || c == '%' || c == '_' || (c == '[' && kind == SourceType::SqlServer)) out.push_back(kLikeEscape);
    out.push_back(c);
  }
  return out;
}

SourceValue like_value(SourceType kind, std::string_view prefix, SourceValue value) {
  const std::string* text = std::get_if<std::string>(&value);
  if (text == nullptr) return value;
  return SourceValue{fmt::format("{}{}%", prefix, escape_like(kind, *text))};
}

std::expected<std::string, ConnectorError> filter_condition(const BoundFilter& filter, SourceType kind,
                                                            std::vector<SqlParam>& params, OdbcQuote odbc) {
  auto quoted = quote_identifier(kind, filter.column.name, odbc);
  if (!quoted) return std::unexpected(std::move(quoted).error());
  const std::string& c = *quoted;
  const auto& values = filter.values;
  // A filter built by hand, not by `bind_filter`, may lack the values its operator names.
  const std::size_t needed =
      filter.op == FilterOperator::IsBlank ? 0 : filter.op == FilterOperator::Between ? 2 : 1;
  // Makes the `at` calls below valid, and keeps `In` from writing an empty "IN ()".
  if (values.size() < needed)
    return std::unexpected(connect_error(ConnectorErrorKind::invalidInput,
                                         fmt::format("'{}' needs a value.", filter.column.name)));
  const auto first = [&] { return add_parameter(params, kind, values.at(0)); };
  const auto like = [&](std::string_view prefix) {
    std::string name = add_parameter(params, kind, like_value(kind, prefix, values.at(0)));
    return fmt::format("{} LIKE {} ESCAPE '{}'", c, name, kLikeEscape);
  };
  switch (filter.op) {
    case FilterOperator::Eq: return fmt::format("{} = {}", c, first());
    case FilterOperator::Ne: return fmt::format("{} <> {}", c, first());
    case FilterOperator::Gt: return fmt::format("{} > {}", c, first());
    case FilterOperator::Ge: return fmt::format("{} >= {}", c, first());
    case FilterOperator::Lt: return fmt::format("{} < {}", c, first());
    case FilterOperator::Le: return fmt::format("{} <= {}", c, first());
    case FilterOperator::Between: {
      // Two statements fix the order: the low end takes the lower number. As arguments of one
      // call, the two appends could run in either order.
      std::string low = first();
      std::string high = add_parameter(params, kind, values.at(1));
      return fmt::format("{} BETWEEN {} AND {}", c, low, high);
    }
    case FilterOperator::In: {
      std::string names;
      for (const SourceValue& value : values) {
        if (!names.empty()) names += ", ";
        names += add_parameter(params, kind, value);
      }
      return fmt::format("{} IN ({})", c, names);
    }
    case FilterOperator::IsBlank:
      // Oracle stores an empty text as NULL, and a column of another kind is not compared with a
      // text, so the NULL test stands alone.
      if (kind == SourceType::Oracle || filter.column.kind != connect::ColumnKind::Text) return fmt::format("{} IS NULL", c);
      return fmt::format("({} IS NULL OR {} = '')", c, c);
    // An empty prefix leaves only the trailing "%", so "ab" is bound as "ab%"; `Contains` binds
    // "%ab%".
    case FilterOperator::StartsWith: return like("");
    case FilterOperator::Contains: return like("%");
  }
  return std::unexpected(connect_error(ConnectorErrorKind::invalidInput, "The filter's operator is not known."));
}

}  // namespace qvr::connect
