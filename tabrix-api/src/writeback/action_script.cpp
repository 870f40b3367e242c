/*
 * Builds the QVQL text that runs a write action for one changed row, and reduces the reports of
 * such a run to one outcome for that row. For each binding, in the action's order, the value is
 * resolved, a type word is chosen, the value is coerced towards that type and then written as a
 * literal. A `qvql` target turns the literals into DECLARE lines before its own statement, while a
 * replay target passes them as named EXEC arguments. The first error ends the build and comes back
 * as a sentence, so a partial script is never returned. Nothing is run or stored here.
 */
#include "writeback/action_script.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tabrix-core/dataset/queries.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/text/text.hpp"

namespace tabrix::api {

// Named rather than anonymous: the sources of the library compile in batches.
namespace action_script {

using core::json::Value;

// Empty text is refused, which makes an exponent without digits such as "1e" fail in
// `decimal_number`. Callers that allow an empty part must test for it first.
bool all_ascii_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// Digits with an optional fraction and exponent after an optional sign; "5." and ".5" count, as
// floating-point readers take them, while "inf", "nan" and hexadecimal do not.
std::optional<double> decimal_number(std::string_view text) {
  // "-1.5e3" leaves "1.5e3" here, then mantissa "1.5", power "3", whole "1" and fraction "5", and
  // reads as -1500.
  std::string_view rest = text;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) rest.remove_prefix(1);
  const std::size_t exponent = rest.find_first_of("eE");
  const std::string_view mantissa = rest.substr(0, exponent);
  if (exponent != std::string_view::npos) {
    std::string_view power = rest.substr(exponent + 1);
    if (!power.empty() && (power.front() == '+' || power.front() == '-')) power.remove_prefix(1);
    if (!all_ascii_digits(power)) return std::nullopt;
  }
  const std::size_t point = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, point);
  const std::string_view fraction = point == std::string_view::npos ? std::string_view() : mantissa.substr(point + 1);
  // One side of the point may be missing but not both, so "", "+", "." and "e5" are no numbers.
  if (whole.empty() && fraction.empty()) return std::nullopt;
  if ((!whole.empty() && !all_ascii_digits(whole)) || (!fraction.empty() && !all_ascii_digits(fraction))) return std::nullopt;
  // strtod takes the checked text whole; a copy gives it its terminating zero.
  const std::string copy(text);
  const double number = std::strtod(copy.c_str(), nullptr);
  // Well-formed digits can still overflow: "1e999" reads as infinity and is refused, so the caller
  // keeps the original text.
  if (!std::isfinite(number)) return std::nullopt;
  return number;
}

// Converts only where the meaning is plain and otherwise returns the value unchanged, leaving it
// to `core::parameter_literal` to accept or refuse it. `base` is compared exactly, so it must be
// upper case and without the list suffix; DATE and other words convert nothing.
Value coerce_one_value(Value value, std::string_view base) {
  const std::optional<std::string_view> text = value.if_text();
  if (base == "TEXT") {
    if (const bool* flag = value.if_bool()) return Value(*flag ? "TRUE" : "FALSE");
    if (value.is_number()) return Value(core::json::to_compact(value));
  } else if (base == "NUMBER") {
    if (text) {
      if (auto number = decimal_number(core::trim_white_space(*text))) return Value(*number);
    }
  } else if (base == "BOOLEAN") {
    if (value.is_number()) {
      const std::optional<double> number = value.as_f64();
      // Only 0 and 1 become booleans; 2 stays a number.
      if (number == 0.0) return Value(false);
      if (number == 1.0) return Value(true);
    } else if (text) {
      // Unlike the number case, the text is not trimmed, so " true" stays text.
      if (core::equal_ignoring_ascii_case(*text, "true")) return Value(true);
      if (core::equal_ignoring_ascii_case(*text, "false")) return Value(false);
    }
  }
  return value;
}

// The leading blank belongs to the suffix: cutting it from "NUMBER LIST" leaves exactly "NUMBER",
// and the word "LIST" alone does not count as a list.
constexpr std::string_view kListSuffix = " LIST";

bool is_list_word(std::string_view word) noexcept { return word.ends_with(kListSuffix); }

std::string_view field_type_word(core::FieldType type) noexcept {
  switch (type) {
    case core::FieldType::Text: return "TEXT";
    case core::FieldType::Number: return "NUMBER";
    case core::FieldType::Date: return "DATE";
  }
  return "TEXT";
}

bool reads_field_type(core::BindingValueSource source) noexcept {
  using enum core::BindingValueSource;
  return source == Key || source == New || source == Old || source == Const;
}

// The type word a QVQL action declares a binding's value under, before a list widens it.
std::string binding_type_word(const core::Binding& binding, const core::DatasetSchema& schema, const Value& value) {
  using enum core::BindingValueSource;
  switch (binding.source) {
    case Cleared:
    case Run:
    case RecordId: return "NUMBER";
    case User: {
      // A missing or non-text property gives an empty optional, which never equals "id", so the
      // type falls to TEXT.
      const std::optional<std::string_view> property = binding.value ? binding.value->if_text() : std::nullopt;
      return property == "id" ? "NUMBER" : "TEXT";
    }
    case Operation: return "TEXT";
    case Now: return "DATE";
    case Key:
    case New:
    case Old:
    case Const: break;
  }
  if (binding.field && reads_field_type(binding.source)) {
    // Field names are compared exactly. When the schema has no such field, the type comes from the
    // value itself, and for an array that is already a list word.
    const auto field = std::ranges::find(schema.fields, *binding.field, &core::FieldDef::name);
    if (field != schema.fields.end()) return std::string(field_type_word(field->type));
  }
  return std::string(value_type_word(value));
}

std::string_view without_leading_ats(std::string_view name) noexcept {
  // A name that is empty or all "@" gives npos; clamping it to the size yields an empty name,
  // where `substr` would otherwise throw out of a noexcept function.
  return name.substr(std::min(name.find_first_not_of('@'), name.size()));
}

// The statement as the script's last line: trimmed, a run of trailing ";" dropped, one put back.
std::string final_statement(std::string_view text) {
  std::string_view statement = core::trim_white_space(text);
  while (statement.ends_with(';')) statement.remove_suffix(1);
  return fmt::format("{};", statement);
}

std::expected<std::string, std::string> qvql_script(const core::WriteAction& action, const core::QvqlTarget& target,
                                                    const core::DatasetSchema& schema,
                                                    const core::ChangeRowValues& row,
                                                    const core::WritebackRunFacts& run) {
  const std::optional<core::NaiveDateTime> today = run.run_time.wall();
  std::string script;
  for (const core::Binding& binding : action.bindings) {
    std::expected<Value, std::string> value = core::resolve_binding_value(binding, action.operation, row, run);
    if (!value) return std::unexpected(std::move(value.error()));
    // The word must be chosen before the value is moved into the coercion below.
    std::string word = binding_type_word(binding, schema, *value);
    // An array for a NUMBER field widens the word to "NUMBER LIST", and a word that is already a
    // list is kept to avoid a doubled suffix. In delimited mode the word is TEXT but the value
    // stays an array, its numbers and booleans turned into text one by one.
    if (value->if_array() != nullptr) {
      if (binding.list_mode == core::ListMode::Delimited)
        word = "TEXT";
      else if (!is_list_word(word))
        word = fmt::format("{} LIST", word);
    }
    const Value coerced = coerce_parameter_value(word, std::move(*value));
    const std::expected<std::string, std::string> literal = core::parameter_literal(word, coerced, today);
    if (!literal) return std::unexpected(fmt::format("{}: {}", binding.parameter, literal.error()));
    // Leading "@" are stripped and one is put back, so bindings named "id" and "@id" both declare
    // @id.
    script += fmt::format("DECLARE @{} {} = {};\n", without_leading_ats(binding.parameter), word, *literal);
  }
  script += final_statement(target.text);
  return script;
}

// Here the types come from the replay query's own parameters, not from the dataset's fields or the
// value's shape. A binding whose parameter is gone stops the build; a parameter without a binding
// is not looked for.
std::expected<std::string, std::string> replay_script(const core::WriteAction& action,
                                                      const core::ReplayQueryDoc& replay,
                                                      const core::ChangeRowValues& row,
                                                      const core::WritebackRunFacts& run) {
  const std::optional<core::NaiveDateTime> today = run.run_time.wall();
  std::vector<std::string> arguments;
  arguments.reserve(action.bindings.size());
  for (const core::Binding& binding : action.bindings) {
    const core::ReplayParamDoc* parameter =
        core::find_parameter(std::span<const core::ReplayParamDoc>(replay.params), binding.parameter);
    if (parameter == nullptr)
      return std::unexpected(fmt::format("[{}] no longer has a parameter {}", replay.name, binding.parameter));
    std::expected<Value, std::string> value = core::resolve_binding_value(binding, action.operation, row, run);
    if (!value) return std::unexpected(std::move(value.error()));
    const Value coerced = coerce_parameter_value(parameter->type, std::move(*value));
    const std::expected<std::string, std::string> literal = core::parameter_literal(parameter->type, coerced, today);
    if (!literal) return std::unexpected(fmt::format("{}: {}", parameter->name, literal.error()));
    arguments.push_back(fmt::format("{} = {}", parameter->name, *literal));
  }
  const std::optional<std::string_view> folder =
      replay.folder ? std::optional<std::string_view>(*replay.folder) : std::nullopt;
  const std::string exec = fmt::format("EXEC {}", core::format_qualified_name(folder, replay.name));
  if (arguments.empty()) return fmt::format("{};", exec);
  return fmt::format("{} {};", exec, fmt::join(arguments, ", "));
}

// The code of a reason not to change a row: its text up to the first ":".
core::WriteOutcome not_changed_outcome(std::string_view reason) noexcept {
  // Without a colon `find` gives npos and the whole text is the code. "invalidValue: Price" gives
  // "invalidValue"; codes are matched with exact case, and an unknown one becomes Error.
  const std::string_view code = reason.substr(0, reason.find(':'));
  if (code == "deleted" || code == "notFound") return core::WriteOutcome::NotFound;
  if (code == "rowAccess") return core::WriteOutcome::RowAccess;
  if (code == "invalidValue" || code == "unknownField") return core::WriteOutcome::InvalidValue;
  return core::WriteOutcome::Error;
}

}  // namespace action_script

// Null, text and objects count as TEXT. A list is judged by its first item alone, so [1, "a"] is a
// NUMBER LIST, and a list of lists is a TEXT LIST.
std::string_view value_type_word(const core::json::Value& value) noexcept {
  if (value.is_number()) return "NUMBER";
  if (value.if_bool() != nullptr) return "BOOLEAN";
  const core::json::Array* items = value.if_array();
  if (items == nullptr) return "TEXT";
  if (items->empty()) return "TEXT LIST";
  const std::string_view first = value_type_word(*items->begin());
  if (first == "BOOLEAN") return "BOOLEAN LIST";
  if (first == "NUMBER") return "NUMBER LIST";
  return "TEXT LIST";
}

// The type may be in any case. An array is coerced item by item in place, whether or not the type
// is a list: "number list" with ["5", "x"] gives [5, "x"]. A single value for a list type stays
// single.
core::json::Value coerce_parameter_value(std::string_view type, core::json::Value value) {
  std::string base = core::ascii_upper(type);
  if (action_script::is_list_word(base)) base.resize(base.size() - action_script::kListSuffix.size());
  core::json::Array* items = value.if_array();
  if (items == nullptr) return action_script::coerce_one_value(std::move(value), base);
  for (core::json::Value& item : *items) item = action_script::coerce_one_value(std::move(item), base);
  return value;
}

std::expected<std::string, std::string> build_action_script(const core::WriteAction& action,
                                                            const core::ReplayQueryDoc* replay,
                                                            const core::DatasetSchema& schema,
                                                            const core::ChangeRowValues& row,
                                                            const core::WritebackRunFacts& run) {
  if (const auto* qvql = std::get_if<core::QvqlTarget>(&action.target))
    return action_script::qvql_script(action, *qvql, schema, row, run);
  // A replay target with a null `replay` falls through to the refusal below.
  if (std::holds_alternative<core::ReplayTarget>(action.target) && replay != nullptr)
    return action_script::replay_script(action, *replay, row, run);
  return std::unexpected(std::string("this action does not run in Tabrix"));
}

core::json::Object key_values_object(const core::DatasetSchema& schema, bool with_record_id, std::uint64_t record_id,
                                     const core::json::Object& values) {
  core::json::Object key;
  // Key fields missing from `values` are skipped, so the key can be partial. The record id steps
  // in only when none was found.
  if (schema.writeback)
    for (const std::string& name : schema.writeback->key_fields)
      if (const core::json::Value* value = values.find(name)) key.insert(name, *value);
  if (with_record_id && key.empty()) key.push_back_unchecked("recordId", record_id);
  return key;
}

WriteRunOutcome classify_write_run_result(core::WriteOperation operation, const WriteRunResult& result) {
  using core::WriteOutcome;
  if (!result) return {0, WriteOutcome::Error, fmt::format("Msg {}: {}", result.error().number, result.error().message)};
  std::uint64_t affected = 0;
  std::uint64_t matched = 0;
  const std::string* first_reason = nullptr;
  for (const query::ChangeOutcome& report : *result) {
    const std::uint64_t written = report.changed + report.unchanged;
    std::uint64_t reached = written;
    for (const auto& [reason, count] : report.not_changed) {
      reached += count;
      if (first_reason == nullptr) first_reason = &reason;
    }
    // The largest report counts, not the sum: two reports of one written row each give 1, not 2.
    affected = std::max(affected, written);
    matched = std::max(matched, reached);
  }
  // A refusal outweighs the counts, even when another report wrote rows; `affected` still tells
  // how many.
  if (first_reason != nullptr)
    return {affected, action_script::not_changed_outcome(*first_reason),
            fmt::format("the row was not changed: {}", *first_reason)};
  // An insert has no key to match, so several added rows are still Ok.
  if (operation == core::WriteOperation::Insert) {
    if (affected == 0) return {0, WriteOutcome::Error, "the statement added no row"};
    return {affected, WriteOutcome::Ok, ""};
  }
  // Unchanged rows count as matched, so an update that sets the values already there is Ok, not
  // NotFound.
  if (matched == 0) return {0, WriteOutcome::NotFound, "the row no longer exists"};
  if (matched == 1) return {affected, WriteOutcome::Ok, ""};
  return {affected, WriteOutcome::Multiple, fmt::format("{} rows have this key; the key is not unique", matched)};
}

}  // namespace tabrix::api
