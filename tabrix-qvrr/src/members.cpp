/*
 * Takes a package apart into members, JSON values, rows and names, and turns failures into damaged
 * errors worded for the reader. Bytes pass from open_package through the required or optional
 * read, then to parse_json_member for a document or to read_ndjson for lines, whose values
 * rows_as_objects accepts as rows. schema_field_map comes last, since it needs a dataset whose
 * schema and rows are both filled in.
 */
#include "members.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "tabrix-core/json/lines.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/text/utf8.hpp"
#include "tabrix-core/time/date_time.hpp"

namespace tabrix::qvrr {

namespace {

ReportFileError member_damaged(std::string_view name, std::string_view reason) {
  return ReportFileError::damaged(fmt::format("{}: {}", name, reason));
}

// The comparison is false for NaN as well as for the infinities, so one test rejects every value
// that is not finite.
bool fits_number(const core::json::Value& v) {
  const auto x = v.as_f64();
  return x && std::fabs(*x) <= std::numeric_limits<double>::max();
}

bool fits_date(const core::json::Value& v) {
  const auto text = v.if_text();
  return text && core::is_iso_date_time_prefix(*text);
}

}  // namespace

std::expected<ZipArchive, ReportFileError> open_package(std::string_view bytes, ZipLimits limits) {
  auto archive = ZipArchive::open(bytes, limits);
  if (!archive) return std::unexpected(ReportFileError::damaged(std::move(archive.error())));
  return std::move(*archive);
}

// Three outcomes must be kept apart: an error when the member is there but unreadable, an empty
// optional when it is absent, and its bytes otherwise. A member of zero length is present, not
// absent.
std::expected<std::optional<std::string>, ReportFileError> read_optional_member(ZipArchive& package,
                                                                                std::string_view name) {
  const auto index = package.find(name);
  if (!index) return std::nullopt;
  auto bytes = package.read(*index);
  if (!bytes) return std::unexpected(member_damaged(name, bytes.error()));
  return std::move(*bytes);
}

// Builds on the optional read, so an unreadable member keeps its own reason and only absence gets
// the message below.
std::expected<std::string, ReportFileError> read_required_member(ZipArchive& package, std::string_view name) {
  auto bytes = read_optional_member(package, name);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!*bytes) return std::unexpected(member_damaged(name, "specified file not found in archive"));
  return std::move(**bytes);
}

std::expected<core::json::Value, ReportFileError> parse_json_member(std::string_view name, std::string bytes) {
  auto value = core::json::parse_value(bytes);
  if (!value) return std::unexpected(member_damaged(name, value.error().to_string()));
  return std::move(*value);
}

// The optional is taken by value because its items are moved out of it. A value of another kind
// gives an empty list, not an error, so callers cannot tell it from an empty array.
std::vector<core::json::Value> json_array_items(std::optional<core::json::Value> value) {
  std::vector<core::json::Value> items;
  if (!value) return items;
  core::json::Array* array = value->if_array();
  if (array == nullptr) return items;
  items.reserve(array->size());
  for (core::json::Value& item : *array) items.push_back(std::move(item));
  return items;
}

ReportFileError manifest_json_error(core::json::Error error) { return member_damaged("manifest.json", error.to_string()); }

ReportFileError missing_report_json_error() { return ReportFileError::damaged("no report.json"); }

ReportFileError schema_json_error(std::string_view dir, core::json::Error error) {
  return ReportFileError::damaged(fmt::format("{}/schema.json: {}", dir, error.to_string()));
}

ReportFileError refresh_json_error(std::string_view dir, core::json::Error error) {
  return ReportFileError::damaged(fmt::format("{}/refresh.json: {}", dir, error.to_string()));
}

std::expected<std::vector<core::json::Value>, ReportFileError> read_ndjson(std::string_view bytes) {
  // The whole member is checked before any line is split, so the index in the refusal counts from
  // the member's start and not from a line's.
  if (auto refusal = core::utf8::malformed_text(bytes)) return std::unexpected(ReportFileError::damaged(std::move(*refusal)));
  std::vector<core::json::Value> values;
  values.reserve(core::json::detail::line_capacity<core::json::Value>(bytes));
  // A line that stops exactly here has no line feed after it, which is how the callback tells a
  // final carriage return from half of a line break.
  const char* const end = bytes.data() + bytes.size();
  auto read = core::json::for_each_json_line(
      bytes, core::json::BlankLines::WhiteSpace, [&](std::string_view line) -> std::expected<void, core::json::Error> {
        // A carriage return before a line feed is part of the break, not of the line's last column.
        if (line.data() + line.size() != end && line.ends_with('\r')) line.remove_suffix(1);
        auto value = core::json::parse_value(line);
        // Returning the error stops the walk at this line, and the values gathered so far are
        // dropped with it.
        if (!value) return std::unexpected(std::move(value.error()));
        values.push_back(std::move(*value));
        return {};
      });
  if (!read) return std::unexpected(ReportFileError::damaged(read.error().to_string()));
  return values;
}

// Checks every value before handing the vector on, so a single row such as [1, 2] or 5 refuses
// them all. An empty list passes and means no rows.
std::expected<std::vector<core::json::Value>, ReportFileError> rows_as_objects(std::vector<core::json::Value> values,
                                                                               std::string_view dir) {
  for (const core::json::Value& v : values) {
    if (v.if_object() == nullptr) {
      return std::unexpected(ReportFileError::damaged(fmt::format("{}/rows.ndjson: a row is not an object", dir)));
    }
  }
  return values;
}

std::vector<std::string> list_member_names(const ZipArchive& package) {
  std::vector<std::string> names;
  names.reserve(package.members().size());
  for (const ZipMember& m : package.members()) {
    // Members without a decoded name are skipped, so positions in this list need not match
    // positions in the archive.
    if (m.named) names.push_back(m.name);
  }
  return names;
}

// Selected views point at the strings behind the span, so changing or destroying those strings
// while the result is in use leaves the views dangling.
std::vector<std::string_view> select_audit_members(std::span<const std::string> names, std::string_view prefix) {
  std::vector<std::string_view> selected;
  selected.reserve(4);
  for (const std::string& name : names) {
    if (name.starts_with(prefix) && name.ends_with(".ndjson")) selected.push_back(name);
  }
  return selected;
}

// Starts from the declared types and only ever lowers one to text, never raises it. A number field
// with rows 3, null and "n/a" passes the first two and becomes text at the third; with no rows at
// all the declared type stands.
std::vector<FieldTypePair> schema_field_map(const ReportFileDataset& dataset) {
  std::vector<FieldTypePair> pairs;
  pairs.reserve(dataset.schema.fields.size());
  for (const core::FieldDef& field : dataset.schema.fields) pairs.push_back({field.name, field.type});
  for (FieldTypePair& pair : pairs) {
    // Text is already the widest type, so scanning its rows could change nothing.
    if (pair.type == core::FieldType::Text) continue;
    // Types other than text and number are checked as dates here, so a new field type would need
    // its own test.
    const auto fits = pair.type == core::FieldType::Number ? fits_number : fits_date;
    for (const core::json::Value& row : dataset.rows) {
      const core::json::Object* object = row.if_object();
      const core::json::Value* value = object != nullptr ? object->find(pair.name) : nullptr;
      // A missing or null cell says nothing about the type, so a column of nulls keeps its
      // declared one.
      if (value == nullptr || value->is_null()) continue;
      if (!fits(*value)) {
        pair.type = core::FieldType::Text;
        // One misfit settles the field, and the remaining rows need not be read.
        break;
      }
    }
  }
  return pairs;
}

}  // namespace tabrix::qvrr
