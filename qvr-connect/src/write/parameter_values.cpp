/*
 * Turns the bindings of a write statement into typed SQL parameters for one change row. For each
 * statement parameter the binding's source is read to a JSON value, a list is kept or joined to
 * delimited text, and the result is converted to the column kind of the spec at the same index.
 * The first value that fails ends the work with a message, so a caller gets the whole parameter
 * list or none of it. Nothing is kept between calls.
 */
#include "qvr-connect/write/parameter_values.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include "values/input_values.hpp"
#include "values/source_cells.hpp"
#include "write/canonical_json.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-core/text/unicode.hpp"

namespace qvr::connect {

namespace core = tabrix::core;
namespace json = tabrix::core::json;
using core::BindingValueSource;
using connect::ColumnKind;
using core::NaiveDateTime;

namespace {

// A missing member and a member holding null both come out as null, so callers cannot tell them
// apart.
json::Value member_or_null(const json::Object& object, std::string_view name) {
  const json::Value* found = object.find(name);
  return found != nullptr ? *found : json::Value();
}

// The edited value of `field`: under exactly that name, else under a name that differs only in
// ASCII letter case, which is how the edit is found to touch the field at all.
const json::Value* edited_value(const json::Object& edited, std::string_view field) {
  // The exact name has to be tried first: in {"id":1,"ID":2} the field "ID" must give 2, while the
  // loop below would stop at "id" and give 1.
  if (const json::Value* exact = edited.find(field)) return exact;
  for (const json::Member& member : edited) {
    if (core::equal_ignoring_ascii_case(member.name.view(), field)) return &member.value;
  }
  return nullptr;
}

// Compares names with plain equality, without the letter-case folding that edited_value applies.
bool is_cleared(const core::ChangeRow& row, std::string_view field) {
  return std::ranges::find(row.cleared, field) != row.cleared.end();
}

// The name shown in list messages. The view points into the binding, so it must not outlive it.
std::string_view list_value_name(const core::Binding& binding) {
  return binding.field ? std::string_view(*binding.field) : std::string_view(binding.parameter);
}

// A list element's text in a delimited list; nothing for an element that is no scalar.
std::optional<std::string> delimited_element_text(const json::Value& element) {
  if (const bool* flag = element.if_bool()) return std::string(*flag ? "true" : "false");
  if (element.is_number()) return write_canonical_number(element);
  if (auto text = element.if_text()) return std::string(*text);
  // Null, a list and an object all end here, which makes binding_list_value refuse the whole list.
  return std::nullopt;
}

// The shared refusal of the converters. It names the parameter and leaves the value out of the
// message.
std::unexpected<std::string> value_not_taken(const ParameterSpec& spec) {
  return std::unexpected(fmt::format("'{}' does not take this value.", spec.name));
}

// Takes an optional sign and digits alone. A number outside the 64-bit range, such as
// 9223372036854775808, gives nothing instead of wrapping.
std::optional<std::int64_t> read_whole_number(std::string_view text) {
  std::string_view digits = text;
  if (digits.starts_with('+') || digits.starts_with('-')) digits.remove_prefix(1);
  // Checked after one sign is taken off, so that "+-5" is refused here; otherwise dropping the "+"
  // below would leave a readable "-5".
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  // from_chars reads a leading "-" but no "+", so only the plus is removed.
  if (text.starts_with('+')) text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (failure != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A number in plain or exponent notation: sign, digits with at most one point (a digit on one
// side at least), then optionally "e" or "E", a sign and digits.
bool is_decimal_notation(std::string_view text) {
  std::size_t at = 0;
  // Moves `at` past a run of digits and returns how many there were; zero tells the caller that a
  // required digit is missing.
  const auto digits = [&] {
    const std::size_t from = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    return at - from;
  };
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
  // Digits on both sides of the point are added up, so "5." and ".5" each count 1 and pass, while
  // "." counts 0 and is refused.
  std::size_t mantissa = digits();
  if (at < text.size() && text[at] == '.') {
    ++at;
    mantissa += digits();
  }
  if (mantissa == 0) return false;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    // An exponent mark needs digits after it: "1e" and "1e+" are refused.
    if (digits() == 0) return false;
  }
  // Anything left over refuses the text. "1.2.3" stops at index 3 of 5; "1.5e-3" reaches its end
  // at 6.
  return at == text.size();
}

std::optional<double> read_float(std::string_view text) {
  // from_chars takes no leading "+", which the readers of number texts accept.
  if (text.starts_with('+') && text.size() > 1 && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  double value = 0;
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars also reads "inf" and "nan" as numbers, so finiteness is tested separately. A text
  // too large for a double, such as "1e999", fails through the error code.
  if (failure != std::errc{} || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Letter case does not count, but the text is compared untrimmed, so " true" is no boolean. The
// digit forms also let the JSON numbers 1 and 0 through.
std::optional<bool> read_boolean(std::string_view text) {
  const std::string upper = core::upper_case(text);
  if (upper == "TRUE" || upper == "1") return true;
  if (upper == "FALSE" || upper == "0") return false;
  return std::nullopt;
}

// A date-time text for a date, dateTime or dateTimeOffset column.
std::expected<ParamValue, std::string> date_time_value(std::string_view text, const ParameterSpec& spec,
                                                       const std::optional<core::TimeZone>& zone) {
  const ValueTarget target{spec.name, std::nullopt, spec.value_type};
  // A text read here has no offset of its own, so the zone is handed on with it and coerce_to_type
  // makes the value for the column kind.
  if (const std::optional<NaiveDateTime> local = parse_date_time_text(text)) {
    auto value = coerce_to_type(*local, core::ValueType::Date, target, zone);
    if (!value) return value_not_taken(spec);
    return ParamValue(std::move(*value));
  }
  const std::string_view trimmed = core::trim_white_space(text);
  // Only a text of at least ten characters that starts with a digit goes on to the offset parser;
  // "2024-5-1" with its eight is refused here.
  if (trimmed.size() <= 9 || trimmed.front() < '0' || trimmed.front() > '9') return value_not_taken(spec);
  const std::optional<core::OffsetDateTime> given = parse_offset_date_time(trimmed);
  if (!given) return value_not_taken(spec);
  const core::UtcDateTime instant = given->to_utc();
  if (spec.value_type == ColumnKind::DateTimeOffset) {
    // The text names its instant and its offset both; placing it in the zone again would move it.
    return ParamValue(SourceValue(SourceDateTimeOffset{instant, given->offset_seconds()}));
  }
  // The instant is shown as the zone's wall clock, or as UTC without a zone.
  // "2024-05-01T23:30:00Z" in a zone two hours ahead becomes 01:30 on 2 May, so a date column gets
  // 2 May; without a zone it gets 1 May.
  const std::optional<NaiveDateTime> wall = zone ? zone->wall_clock(instant) : std::optional(instant.wall());
  if (!wall) return value_not_taken(spec);
  // Rebuilding from the day count drops the time of day, after the zone has decided which day it
  // is.
  if (spec.value_type == ColumnKind::Date) return ParamValue(SourceValue(SourceDate{*NaiveDateTime::from_days(wall->days())}));
  return ParamValue(SourceValue(*wall));
}

// The text is trimmed once for both readings, so a DecimalText carries no surrounding spaces. The
// notation test keeps words and other non-numbers from being sent as digits.
std::expected<ParamValue, std::string> decimal_value(std::string_view text, const ParameterSpec& spec) {
  const std::string_view trimmed = core::trim_white_space(text);
  if (auto decimal = parse_decimal_text(trimmed)) return ParamValue(SourceValue(*decimal));
  // Beyond the connector's own decimal (28 digits) the exact digits go as a number's text, which
  // the database reads at its column's precision, so that wide numeric columns are written exactly.
  if (is_decimal_notation(trimmed)) return ParamValue(DecimalText{std::string(trimmed)});
  return value_not_taken(spec);
}

}  // namespace

// Reads the binding's source as untyped JSON and cannot fail: a field the row does not have gives
// null, and whether the value suits the column is decided later in convert_value_for_column.
json::Value binding_value(const core::Binding& binding, const core::ChangeRow& row, const WriteRunContext& context,
                          core::WriteOperation operation) {
  const std::string_view field = binding.field ? std::string_view(*binding.field) : std::string_view();
  switch (binding.source) {
    case BindingValueSource::Key: return member_or_null(row.key, field);
    case BindingValueSource::Old: return member_or_null(row.old, field);
    case BindingValueSource::New:
      // Only a patch of false falls back to the old row below; with any other setting an unedited
      // field gives null.
      if (binding.patch != false) return member_or_null(row.new_, field);
      // The order matters: an edit wins over a clearing, and a clearing over the old value. With
      // old {"Qty":5}, an edit {"qty":7} gives 7, "Qty" among the cleared gives null, and neither
      // gives 5.
      if (const json::Value* edited = edited_value(row.new_, field)) return *edited;
      if (is_cleared(row, field)) return json::Value();
      return member_or_null(row.old, field);
    // Sent as the number 1 or 0, which decimal and float columns take too;
    // convert_value_for_column refuses a boolean for those.
    case BindingValueSource::Cleared: return json::Value(is_cleared(row, field) ? 1U : 0U);
    case BindingValueSource::Const: return binding.value ? *binding.value : json::Value();
    case BindingValueSource::User: {
      // Any other property, a value that is no text, or no value at all falls through to the
      // user's id.
      const std::optional<std::string_view> property = binding.value ? binding.value->if_text() : std::nullopt;
      if (property == "displayName") return json::Value(context.user_display_name);
      if (property == "email") return json::Value(context.user_email);
      return json::Value(context.user_id);
    }
    case BindingValueSource::Run: return json::Value(context.run_number);
    case BindingValueSource::Operation: return json::Value(core::write_operation_word(operation));
    case BindingValueSource::Now: return json::Value(context.time_stamp);
    case BindingValueSource::RecordId: return json::Value(row.row_id);
  }
  return json::Value();
}

// Passes a value that is no list through unchanged, and makes a list either a checked native list
// or one delimited text.
std::expected<json::Value, std::string> binding_list_value(const core::Binding& binding, json::Value value) {
  const json::Array* list = value.if_array();
  if (list == nullptr) return value;
  const std::string_view name = list_value_name(binding);
  if (!binding.list_mode) {
    return std::unexpected(fmt::format("'{}' is a list, and the binding does not say how to send one.", name));
  }
  if (*binding.list_mode == core::ListMode::Native) {
    // Only nulls are looked for here. An element that is itself a list or an object passes and is
    // refused in convert_value_for_column.
    if (std::ranges::any_of(*list, [](const json::Value& element) { return element.is_null(); })) {
      return std::unexpected(fmt::format("'{}' has an empty list element.", name));
    }
    return value;
  }
  const std::string_view delimiter = binding.delimiter ? std::string_view(*binding.delimiter) : std::string_view(",");
  std::string joined;
  bool first = true;
  for (const json::Value& element : *list) {
    const std::optional<std::string> text = delimited_element_text(element);
    if (!text) return std::unexpected(fmt::format("'{}' has a list element that is not a value.", name));
    // Elements are joined without escaping, so ["a,b","c"] would become "a,b,c" and read back as
    // three values. An empty delimiter is found in every text and so refuses any list that has
    // elements.
    if (text->find(delimiter) != std::string::npos) {
      return std::unexpected(fmt::format("'{}' has a value containing its delimiter.", name));
    }
    // A flag is needed because the joined text can still be empty after the first element:
    // ["","b"] must give ",b".
    if (!first) joined += delimiter;
    first = false;
    joined += *text;
  }
  // An empty list ends up as an empty text, not as null.
  return json::Value(joined);
}

// Converts one scalar. Numbers, booleans and texts are first brought to text and then read by the
// column's kind, so the number 12 and the text "12" reach an integer column as the same value.
// Null keeps the column's kind in its TypedNull.
std::expected<ParamValue, std::string> convert_value_for_column(const json::Value& value, const ParameterSpec& spec,
                                                                const std::optional<core::TimeZone>& zone) {
  if (value.is_null()) return ParamValue(TypedNull{spec.value_type});
  // Lists are taken apart by typed_parameter_value before they get here, so a list at this point
  // is nested in another.
  if (value.if_array() != nullptr || value.if_object() != nullptr) return value_not_taken(spec);
  const bool* flag = value.if_bool();
  if (flag != nullptr && spec.value_type != ColumnKind::Text && spec.value_type != ColumnKind::Integer &&
      spec.value_type != ColumnKind::Boolean) {
    return value_not_taken(spec);
  }
  const std::optional<std::string_view> given = value.if_text();
  std::string text;
  if (flag != nullptr) {
    text = *flag ? "true" : "false";
  } else if (value.is_number()) {
    text = write_canonical_number(value);
  } else {
    // Null, list, object, boolean and number are ruled out by now, so a text must be present and
    // the dereference holds.
    text = std::string(*given);
  }

  switch (spec.value_type) {
    case ColumnKind::Text:
      // The limit is held against char_count, not the size in bytes. A missing, zero or negative
      // length sets no limit.
      if (spec.length && *spec.length > 0 && core::char_count(text) > static_cast<std::size_t>(*spec.length)) {
        return std::unexpected(fmt::format("'{}' takes at most {} characters.", spec.name, *spec.length));
      }
      return ParamValue(SourceValue(std::move(text)));
    case ColumnKind::Integer: {
      // Answered before the number readers, which would refuse the words "true" and "false".
      if (flag != nullptr) return ParamValue(SourceValue(std::int64_t{*flag ? 1 : 0}));
      const std::string_view trimmed = core::trim_white_space(text);
      if (const std::optional<std::int64_t> whole = read_whole_number(trimmed)) return ParamValue(SourceValue(*whole));
      // A whole number written another way, such as "5.0", is no plain digit run and gets a second
      // reading as a decimal; it counts only if to_int64 yields a value.
      if (auto decimal = parse_decimal_text(trimmed)) {
        if (const std::optional<std::int64_t> exact = decimal->to_int64()) return ParamValue(SourceValue(*exact));
      }
      return value_not_taken(spec);
    }
    case ColumnKind::Decimal: return decimal_value(text, spec);
    case ColumnKind::Float:
      if (const std::optional<double> number = read_float(core::trim_white_space(text))) {
        return ParamValue(SourceValue(*number));
      }
      return value_not_taken(spec);
    case ColumnKind::Boolean:
      if (const std::optional<bool> truth = read_boolean(text)) return ParamValue(SourceValue(*truth));
      return value_not_taken(spec);
    case ColumnKind::Date:
    case ColumnKind::DateTime:
    case ColumnKind::DateTimeOffset:
      // Dates come from JSON texts only: the number 20240501 is refused, although its digits are
      // in `text`.
      if (!given) return value_not_taken(spec);
      return date_time_value(text, spec, zone);
    case ColumnKind::Time:
    case ColumnKind::Guid: {
      if (!given) return value_not_taken(spec);
      const ValueTarget target{spec.name, std::nullopt, spec.value_type};
      auto read = coerce_to_type(TypedInput(std::move(text)), core::ValueType::Text, target, zone);
      // The reader's own error is replaced, so every kind refuses with the same wording.
      if (!read) return value_not_taken(spec);
      return ParamValue(std::move(*read));
    }
    case ColumnKind::Unsupported: break;
  }
  return value_not_taken(spec);
}

// Converts a scalar directly and a list element by element, all under the same spec. An empty list
// gives an empty ValueList that still carries the column's kind.
std::expected<ParamValue, std::string> typed_parameter_value(const json::Value& value, const ParameterSpec& spec,
                                                             const std::optional<core::TimeZone>& zone) {
  const json::Array* list = value.if_array();
  if (list == nullptr) return convert_value_for_column(value, spec, zone);
  ValueList values{{}, spec.value_type};
  values.values.reserve(list->size());
  for (const json::Value& element : *list) {
    std::expected<ParamValue, std::string> converted = convert_value_for_column(element, spec, zone);
    if (!converted) return std::unexpected(std::move(converted.error()));
    // A list element is written into the list's text, typed by the list's kind, so a wide
    // decimal's digits serve as they are.
    if (auto* wide = std::get_if<DecimalText>(&*converted)) {
      values.values.emplace_back(std::move(wide->text));
      continue;
    }
    SourceValue* scalar = std::get_if<SourceValue>(&*converted);
    // A null element was converted to TypedNull, the one remaining form, and a ValueList has no
    // place for it.
    if (scalar == nullptr) return std::unexpected(fmt::format("'{}' has an empty list element.", spec.name));
    values.values.push_back(std::move(*scalar));
  }
  return ParamValue(std::move(values));
}

std::expected<std::vector<SqlParam>, std::string> statement_parameter_values(
    std::span<const StatementParameter> parameters, std::span<const ParameterSpec> specs,
    std::span<const core::Binding> bindings, core::WriteOperation operation, const core::ChangeRow& row,
    const WriteRunContext& context, const std::optional<core::TimeZone>& zone) {
  // Parameters and specs are paired by position, so the loop stays within the shorter of the two.
  const std::size_t count = std::min(parameters.size(), specs.size());
  std::vector<SqlParam> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const StatementParameter& parameter = parameters[i];
    // The statement builders name only bindings of the step; a stray index is refused rather
    // than read past the list.
    if (parameter.binding_index >= bindings.size()) {
      return std::unexpected(fmt::format("'{}' has no binding.", specs[i].name));
    }
    const core::Binding& binding = bindings[parameter.binding_index];
    // The list step has to run before typing: a joined list must reach the spec as one text, while
    // a native list is typed per element.
    std::expected<json::Value, std::string> sent =
        binding_list_value(binding, binding_value(binding, row, context, operation));
    if (!sent) return std::unexpected(std::move(sent.error()));
    std::expected<ParamValue, std::string> typed = typed_parameter_value(*sent, specs[i], zone);
    if (!typed) return std::unexpected(std::move(typed.error()));
    out.push_back(SqlParam{parameter.name, std::move(*typed)});
  }
  return out;
}

}  // namespace qvr::connect
