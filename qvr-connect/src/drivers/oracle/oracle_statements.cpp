/*
 * Prepares a SQL statement and its parameters for Oracle by sending values as text and letting the
 * server turn that text back into numbers and dates. Each parameter's kind picks a wrapper, its
 * marker in the SQL is rewritten to a `TO_NUMBER` or `TO_DATE` call around the same marker, and a
 * bind of the same name carries the text. The format written for dates and the mask in the
 * `TO_DATE` call have to change together, as do the choice of wrapper and the text for a boolean.
 */
#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "qvr-connect/drivers/driver_values.hpp"
#include "qvr-connect/drivers/oracle/oracle_session.hpp"
#include "query/placeholders.hpp"
#include "values/type_words.hpp"
#include "values/wall_text.hpp"

namespace qvr::connect {

namespace {

namespace core = tabrix::core;

// What the session's NLS date format and the date wrapper's mask read back: a space between the
// date and the time, whole seconds.
std::string oracle_date_time_text(const core::NaiveDateTime& time) {
  std::string out(WallText(time).date_time_seconds());
  std::replace(out.begin(), out.end(), 'T', ' ');
  return out;
}

enum class OracleWrapper : std::uint8_t { None, Number, Date };

// `None` leaves the marker bare, so the value is bound as plain text. A boolean gets the number
// wrapper only in a statement, where `oracle_statement_binds` writes it as 1 or 0.
OracleWrapper wrapper_of(connect::ColumnKind kind, OracleBindUse use) {
  switch (kind) {
    case connect::ColumnKind::Integer:
    case connect::ColumnKind::Decimal:
    case connect::ColumnKind::Float: return OracleWrapper::Number;
    // Oracle has no boolean parameter: a statement compares it with 1 and 0.
    case connect::ColumnKind::Boolean: return use == OracleBindUse::Statement ? OracleWrapper::Number : OracleWrapper::None;
    // One mask reads all three, because `parameter_bind_text` gives a date a midnight time and
    // turns an offset value into UTC.
    case connect::ColumnKind::Date:
    case connect::ColumnKind::DateTime:
    case connect::ColumnKind::DateTimeOffset: return OracleWrapper::Date;
    case connect::ColumnKind::Text:
    case connect::ColumnKind::Time:
    case connect::ColumnKind::Guid:
    case connect::ColumnKind::Unsupported: break;
  }
  return OracleWrapper::None;
}

// The column kind a value's alternative stands for, in the order of `SourceValue`.
constexpr connect::ColumnKind kValueKinds[] = {
    connect::ColumnKind::Text,     connect::ColumnKind::Integer,        connect::ColumnKind::Decimal, connect::ColumnKind::Float,
    connect::ColumnKind::Boolean,  connect::ColumnKind::Date,           connect::ColumnKind::DateTime,
    connect::ColumnKind::DateTimeOffset, connect::ColumnKind::Time,     connect::ColumnKind::Guid,
};
// This checks only the count. If the alternatives of `SourceValue` are reordered, the table must
// follow by hand, or values get the wrong wrapper.
static_assert(std::size(kValueKinds) == std::variant_size_v<SourceValue>);

}  // namespace

// The offset itself is not kept: 2024-03-05 01:30 at +02:00 becomes `2024-03-04 23:30:00`.
std::string parameter_bind_text(const SourceValue& value) {
  if (const auto* date = std::get_if<SourceDate>(&value)) return oracle_date_time_text(date->midnight);
  if (const auto* time = std::get_if<core::NaiveDateTime>(&value)) return oracle_date_time_text(*time);
  if (const auto* offset = std::get_if<SourceDateTimeOffset>(&value)) return oracle_date_time_text(offset->utc.wall());
  return value_type_and_text(value).text;
}

std::string replace_bind_placeholder(std::string_view sql, std::string_view name, std::string_view replacement) {
  return substitute_named_markers(tabrix::core::SourceType::Oracle, sql, ':', [&](std::string_view found, std::string& out) {
    // Whole names are compared, case included, so replacing `id` does not touch `:id2`.
    if (found != name) return false;
    out += replacement;
    return true;
  });
}

// An integer 42 named `id` turns `WHERE id = :id` into `WHERE id = TO_NUMBER(:id)` with the bind
// text `42`.
std::expected<OracleStatement, ConnectorError> oracle_statement_binds(std::string_view sql,
                                                                      std::span<const SqlParam> params,
                                                                      OracleBindUse use) {
  OracleStatement out{std::string(sql), {}};
  out.binds.reserve(params.size());
  for (const SqlParam& param : params) {
    OracleBind bind{param.name, std::nullopt};
    OracleWrapper wrapper = OracleWrapper::None;
    if (const auto* value = std::get_if<SourceValue>(&param.value)) {
      wrapper = wrapper_of(kValueKinds[value->index()], use);
      const bool* flag = std::get_if<bool>(value);
      bind.value = flag != nullptr && use == OracleBindUse::Statement ? std::string(*flag ? "1" : "0")
                                                                      : parameter_bind_text(*value);
    } else if (const auto* null = std::get_if<TypedNull>(&param.value)) {
      // The bind keeps no value, but the wrapper still goes in, so the null has a number or date
      // type in the statement.
      wrapper = wrapper_of(null->kind, use);
    } else if (const auto* wide = std::get_if<DecimalText>(&param.value)) {
      // The decimal's text goes out unchanged, so no digits are lost in a conversion here.
      wrapper = OracleWrapper::Number;
      bind.value = wide->text;
    } else {
      return std::unexpected(invalid_value_error("Oracle has no list parameters; send the list delimited."));
    }
    if (wrapper == OracleWrapper::Number) {
      out.sql = replace_bind_placeholder(out.sql, param.name, fmt::format("TO_NUMBER(:{})", param.name));
    } else if (wrapper == OracleWrapper::Date) {
      out.sql = replace_bind_placeholder(out.sql, param.name,
                                         fmt::format("TO_DATE(:{}, 'YYYY-MM-DD HH24:MI:SS')", param.name));
    }
    // Binds keep the order of `params`, one for each, also when the SQL has no marker of that
    // name.
    out.binds.push_back(std::move(bind));
  }
  return out;
}

}  // namespace qvr::connect
