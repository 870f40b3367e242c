/*
 * Works out what a reload rule changes about an import: which rule really applies, which fixed
 * values and window conditions go into the read, and which options go onto the upload's query
 * string. The settings are computed on a copy of the read, so the caller's query stays as it was.
 * The effective rule from the first step feeds both the read's changes and the options, and the
 * resolved window passes from one to the other, so rows are fetched and merged by the same bounds.
 * No state is kept between calls.
 */
#include "import/reload_settings.hpp"

#include <fmt/format.h>

#include <utility>
#include <variant>

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/source/binding_source.hpp"
#include "tabrix-core/text/byte_encoding.hpp"
#include "tabrix-core/text/text.hpp"

namespace qvr::connect {

namespace core = tabrix::core;

namespace {

// The reporting API writes counts as JSON integers; anything else tells nothing of the dataset.
bool holds_data(const core::json::Value* count) {
  // A null pointer, 0, -1 and a non-integer such as 5.0 or "5" all give false. Both integer forms
  // are tried because a JSON value may hold its number as either one.
  if (count == nullptr) return false;
  if (const std::uint64_t* n = count->if_unsigned()) return *n > 0;
  if (const std::int64_t* n = count->if_signed()) return *n > 0;
  return false;
}

// A parameter's lastRun value is typed by its own type, else by what the text declares for it.
std::optional<core::ValueType> declared_type(const core::Query& read, const core::QueryParameter& parameter) {
  // The parameter's own type wins. Otherwise the first declaration whose name matches, ignoring
  // ASCII case, decides, and its type may itself be none.
  if (parameter.type) return parameter.type;
  if (!read.text) return std::nullopt;
  for (const core::TextParameter& declared : read.text->parameters) {
    if (core::equal_ignoring_ascii_case(declared.name, parameter.name)) return declared.type;
  }
  return std::nullopt;
}

// Keys are written as they stand and must be plain literals. Only the value is encoded, so that an
// "&" or "=" inside it cannot start another option.
void append_option(std::string& out, std::string_view key, std::string_view value) {
  out += '&';
  out += key;
  out += '=';
  out += core::percent_encode(value);
}

// Rebuilding the moment from days and whole seconds drops the fraction: 07:08:09.750 is written as
// 07:08:09. The result is dereferenced unchecked because both parts come from an existing
// date-time. The writer's closing "Z" is then swapped for the numeric offset.
std::string read_start_text(const core::UtcDateTime& at) {
  const core::NaiveDateTime& wall = at.wall();
  const core::NaiveDateTime whole = *core::NaiveDateTime::from_days(wall.days(), wall.second_of_day());
  std::string text;
  core::write_rfc3339(text, core::UtcDateTime(whole));
  // The import route and the outcome write offsets as "+HH:MM"; "Z" would be the same instant in
  // another spelling.
  text.pop_back();
  text += "+00:00";
  return text;
}

void append_snapshot_options(std::string& out, const core::SnapshotOptions& rule) {
  out += "&mode=append";
  append_option(out, "snapshotField", rule.snapshot_field ? std::string_view(*rule.snapshot_field)
                                                          : kDefaultSnapshotField);
  // Pointers to the rule's own optionals, so no text is copied; the array's order is the order of
  // the options in the result.
  const std::pair<std::string_view, const std::optional<std::string>*> texts[] = {
      {"fill", &rule.fill}, {"blanks", &rule.blanks}, {"existingFill", &rule.existing_fill}};
  for (const auto& [key, value] : texts) {
    // An absent text and a blank one are both left out. A text that is kept goes out untrimmed,
    // with its surrounding spaces.
    if (*value && !core::is_blank(**value)) append_option(out, key, **value);
  }
  if (rule.on_collision) {
    append_option(out, "onCollision", *rule.on_collision == core::CollisionMode::Add ? "add" : "overwrite");
  }
}

}  // namespace

std::optional<core::ReloadRule> effective_reload_rule(const std::optional<core::ReloadRule>& rule,
                                                      const core::json::Value* generation,
                                                      const core::json::Value* record_count) {
  if (!rule || std::holds_alternative<core::ReplaceRule>(*rule)) return std::nullopt;
  // One positive count is enough: a missing generation with a record count of 5 keeps the
  // incremental rule. With neither, there are no stored rows to merge into, so the import falls
  // back to a replace. A snapshot rule passes this test untouched.
  if (std::holds_alternative<core::IncrementalRule>(*rule) && !holds_data(generation) && !holds_data(record_count)) {
    return std::nullopt;
  }
  return rule;
}

std::optional<std::string> import_time_zone_text(const core::ConnectionSpec& connection, const core::Query& read) {
  // A blank zone on the read does not fall back to the connection's: it trims to empty and gives
  // none. The view points into the arguments, hence the copy on return.
  const std::string_view name = core::trim_white_space(read.time_zone ? *read.time_zone : connection.time_zone);
  // The comparison is exact, so "utc" in lower case is returned as a name.
  if (name.empty() || name == "UTC" || name == "Etc/UTC") return std::nullopt;
  return std::string(name);
}

// The order matters: last-run values are fixed first, then the window's conditions are added to
// that same copy. With no rule, or a snapshot rule, only the first step can change anything.
std::expected<ReloadSettings, ConnectorError> apply_reload_settings(
    const core::Query& read, const std::optional<core::ReloadRule>& rule,
    const std::optional<core::UtcDateTime>& last_run, const std::optional<std::string>& zone_text,
    const core::NaiveDateTime& today, bool date_time_form) {
  // Points into `rule`, and is null for no rule or any rule that is not incremental; both steps
  // below depend on it.
  const core::IncrementalRule* incremental = rule ? std::get_if<core::IncrementalRule>(&*rule) : nullptr;
  const std::optional<std::string_view> zone =
      zone_text ? std::optional<std::string_view>(*zone_text) : std::nullopt;
  ReloadSettings settings{read, std::nullopt, std::nullopt};
  if (core::uses_last_run(read)) {
    // Only an incremental reload builds on what the last run stored; any other rule reads all of it.
    const core::NaiveDateTime since =
        core::last_run_instant(incremental ? last_run : std::optional<core::UtcDateTime>(), zone);
    // Filters are fixed without a type, while each parameter passes the type found for it. That
    // lookup uses the untouched `read`, not the copy being changed.
    for (core::Filter& filter : settings.read.filters) core::fix_last_run_input(filter.value, since, std::nullopt);
    for (core::QueryParameter& parameter : settings.read.parameters) {
      core::fix_last_run_input(parameter.value, since, declared_type(read, parameter));
    }
    settings.since = since;
  }
  if (incremental && incremental->window) {
    auto window = core::resolve_reload_window(*incremental->window, today, date_time_form, zone);
    if (!window) {
      return std::unexpected(connect_error(ConnectorErrorKind::invalidInput,
                                           fmt::format("The window can't be read: {}.", window.error())));
    }
    // The window is applied before it is moved into the result; the other way round, the
    // conditions would be built from a moved-from value.
    settings.read = core::apply_reload_window(settings.read, *window, incremental->window->parameters);
    settings.window = std::move(*window);
  }
  return settings;
}

// Two passes make an exact name win over position: with columns "date" and "Date", the field
// "Date" finds the second one. Ignoring case at once would have picked the first.
std::expected<bool, ConnectorError> check_window_field(const PreparedRead& prepared, std::string_view field) {
  const connect::ColumnDescription* found = nullptr;
  for (const connect::ColumnDescription& column : prepared.columns) {
    if (column.name == field) {
      found = &column;
      break;
    }
  }
  for (const connect::ColumnDescription& column : prepared.columns) {
    // Serves two purposes: it skips this pass after an exact match, and it stops at the first
    // match that ignores case.
    if (found) break;
    if (core::equal_ignoring_ascii_case(column.name, field)) found = &column;
  }
  if (!found) {
    return std::unexpected(connect_error(ConnectorErrorKind::shapeChanged,
                                         fmt::format("The window's field {} isn't a column of the read any more.",
                                                     field)));
  }
  switch (found->kind) {
    case connect::ColumnKind::Date:
      return false;
    case connect::ColumnKind::DateTime:
    case connect::ColumnKind::DateTimeOffset:
      return true;
    default:
      return std::unexpected(connect_error(ConnectorErrorKind::invalidInput,
                                           fmt::format("The window's field {} isn't a date column of the read.",
                                                       field)));
  }
}

// Options are appended in a fixed order. A snapshot rule returns early, so `with_read_start` has
// no effect on it and the read's start is left out.
std::string import_query_options(const std::optional<core::ReloadRule>& rule, bool with_read_start,
                                 const std::optional<core::ResolvedWindow>& window,
                                 const core::UtcDateTime& read_started_at) {
  std::string out;
  if (rule) {
    if (const auto* snapshot = std::get_if<core::SnapshotOptions>(&*rule)) {
      append_snapshot_options(out, *snapshot);
      return out;
    }
    if (const auto* incremental = std::get_if<core::IncrementalRule>(&*rule)) {
      out += "&mode=incremental";
      if (window) {
        out += "&window=";
        out += core::resolved_window_parameter(*window);
      }
      if (incremental->keys) append_option(out, "keys", core::json::write_json_text(incremental->keys->fields));
      if (incremental->deleted) append_option(out, "deleted", core::json::write_json_text(*incremental->deleted));
      // An incremental upload carries the read's start whatever the caller asked for, so the flag
      // is overridden here.
      with_read_start = true;
    }
  }
  if (with_read_start) append_option(out, "readStartedAt", read_start_text(read_started_at));
  return out;
}

}  // namespace qvr::connect
