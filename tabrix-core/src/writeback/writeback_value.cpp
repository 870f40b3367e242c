/*
 * Works out the value that one parameter of a write action gets for one changed row.
 * resolve_binding_value first asks source_value for the raw value, taken from the row, the binding
 * or the facts of the run, and then has joined turn a list into one text if the binding wants it
 * delimited. A source with nothing to give yields null; only joining can return an error.
 */
#include "tabrix-core/writeback/writeback_value.hpp"
#include "tabrix-core/text/text.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "tabrix-core/json/write.hpp"

namespace tabrix::core {
namespace {

CellValue row_value_or_null(const json::Object& object, std::string_view name) {
  std::optional<CellValue> found = find_row_value(object, name);
  return found ? std::move(*found) : CellValue{};
}

// YYYY-MM-DDTHH:MM:SS, no fraction and no zone. A year outside 0–9999 carries its sign, as the
// ISO 8601 readers of stored date-times expect; a leap second reads as second 60.
std::string run_time_text(const UtcDateTime& time) {
  const NaiveDateTime& w = time.wall();
  const std::int64_t year = w.year();
  const unsigned second = w.is_leap_second() ? 60u : w.second();
  // The width of four covers the digits without the sign: 7 gives "0007", -5 gives "-0005" and
  // 12026 gives "+12026".
  const std::string year_text = year < 0       ? fmt::format("-{:04}", -year)
                                : year > 9999 ? fmt::format("+{}", year)
                                               : fmt::format("{:04}", year);
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}", year_text, w.month(), w.day(), w.hour(), w.minute(),
                     second);
}

// Without a delimiter in the binding a comma is used. Texts go in without quotes, null as empty
// text and other items as compact JSON, so `["a",null,3]` becomes "a,,3". An empty list gives
// empty text.
std::expected<CellValue, std::string> joined(const json::Array& items, const Binding& binding) {
  const std::string_view delimiter = binding.delimiter ? std::string_view(*binding.delimiter) : ",";
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const json::Value& item = items[i];
    std::string text;
    if (std::optional<std::string_view> t = item.if_text()) {
      text = *t;
    } else if (!item.is_null()) {
      text = json::to_compact(item);
    }
    // An item holding the delimiter would look like two items once joined: "a,b" between commas.
    // An empty delimiter could not separate anything, so it is refused at the first item.
    if (delimiter.empty() || text.find(delimiter) != std::string::npos)
      return std::unexpected(
          fmt::format("the value '{}' holds the delimiter '{}' of {}", text, delimiter, binding.parameter));
    if (i > 0) out += delimiter;
    out += text;
  }
  return CellValue(std::move(out));
}

CellValue source_value(const Binding& binding, WriteOperation operation, const ChangeRowValues& row,
                       const WritebackRunFacts& run) {
  const std::string_view field = binding.field ? std::string_view(*binding.field) : std::string_view();
  // A binding without a field compares as the empty name, so it does not match a named field.
  const auto cleared = [&] {
    return std::any_of(row.cleared_fields.begin(), row.cleared_fields.end(),
                       [&](const std::string& f) { return equal_ignoring_ascii_case(f, field); });
  };
  switch (binding.source) {
    case BindingValueSource::Key: return row_value_or_null(row.key_values, field);
    case BindingValueSource::New: {
      if (std::optional<CellValue> given = find_row_value(row.new_values, field)) return std::move(*given);
      // Without patching, a value the edit did not give is written back as it was, unless the
      // user emptied the field.
      if (binding.patch == false && !cleared()) return row_value_or_null(row.old_values, field);
      // Reached when the edit gave no value and `patch` is true or unset (unset does not equal
      // false), or when the user emptied the field.
      return CellValue{};
    }
    case BindingValueSource::Cleared: return CellValue(cleared() ? 1u : 0u);
    case BindingValueSource::Old: return row_value_or_null(row.old_values, field);
    case BindingValueSource::Const: return binding.value ? *binding.value : CellValue{};
    // The two words must match in exact case. Another word, a value that is not text, or no value
    // at all gives the user's id.
    case BindingValueSource::User: {
      std::optional<std::string_view> word = binding.value ? binding.value->if_text() : std::nullopt;
      if (word.has_value() && *word == "displayName") return CellValue(run.invoker_name);
      if (word.has_value() && *word == "email") return CellValue(run.invoker_email);
      return CellValue(run.invoker_user_id);
    }
    case BindingValueSource::Run: return CellValue(run.run_id);
    case BindingValueSource::Operation: return CellValue(write_operation_word(operation));
    case BindingValueSource::Now: return CellValue(run_time_text(run.run_time));
    case BindingValueSource::RecordId: return CellValue(row.record_id);
  }
  return CellValue{};
}

}  // namespace

// The first match wins: in `{"Id":1,"ID":2}` the name "id" finds 1. An absent name gives nullopt,
// which differs from a stored null; source_value relies on this to tell a field set to null from
// one not given.
std::optional<CellValue> find_row_value(const json::Object& object, std::string_view name) {
  for (const json::Member& m : object) {
    if (equal_ignoring_ascii_case(m.name, name)) return m.value;
  }
  return std::nullopt;
}

std::expected<CellValue, std::string> resolve_binding_value(const Binding& binding, WriteOperation operation,
                                                            const ChangeRowValues& row,
                                                            const WritebackRunFacts& run) {
  CellValue value = source_value(binding, operation, row, run);
  if (binding.list_mode == ListMode::Delimited) {
    // `items` points into `value`, which outlives the call. A value that is not a list passes
    // through unchanged even in delimited mode.
    if (const json::Array* items = value.if_array()) return joined(*items, binding);
  }
  return value;
}

}  // namespace tabrix::core
