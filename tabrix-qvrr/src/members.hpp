#pragma once
// The member layer of a report file: members found by exact name and read whole, the JSON and
// NDJSON members decoded, a dataset's write-back audit members picked from the listing, its rows
// taken from their values, and its field types checked against those rows.
//
// Every failure is `ReportFileError::Damaged`; when a member is concerned, its text starts with
// the member's name and ": ". Nothing here keeps state between calls.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-core/cell/field_type.hpp"
#include "tabrix-core/json/error.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-qvrr/report_file.hpp"
#include "tabrix-qvrr/report_file_error.hpp"
#include "tabrix-qvrr/zip_reader.hpp"

namespace tabrix::qvrr {

/// Opens the package held in `bytes` (which must outlive the archive); a package that does not
/// open is damaged with the ZIP reader's text alone ("invalid Zip archive: Could not find EOCD").
[[nodiscard]] std::expected<ZipArchive, ReportFileError> open_package(std::string_view bytes, ZipLimits limits = {});

/// The member `name` (compared byte for byte, case-sensitively), read whole. A missing member is
/// damage: "{name}: specified file not found in archive"; a member that cannot be read is
/// "{name}: {the ZIP reader's reason}".
[[nodiscard]] std::expected<std::string, ReportFileError> read_required_member(ZipArchive& package,
                                                                               std::string_view name);

/// As `read_required_member`, with nothing for a missing member.
[[nodiscard]] std::expected<std::optional<std::string>, ReportFileError> read_optional_member(ZipArchive& package,
                                                                                              std::string_view name);

/// The one JSON document of member `name`, white space around it allowed; otherwise
/// "{name}: {the JSON reader's message} at line L column C". Takes the bytes and frees them either way.
[[nodiscard]] std::expected<core::json::Value, ReportFileError> parse_json_member(std::string_view name,
                                                                                  std::string bytes);

/// The elements of an array, moved out; nothing for an absent value or any value but an array.
[[nodiscard]] std::vector<core::json::Value> json_array_items(std::optional<core::json::Value> value);

/// "manifest.json: {error}".
[[nodiscard]] ReportFileError manifest_json_error(core::json::Error error);
/// "no report.json".
[[nodiscard]] ReportFileError missing_report_json_error();
/// "{dir}/schema.json: {error}", `dir` being the manifest entry's directory (datasets/7-sales).
[[nodiscard]] ReportFileError schema_json_error(std::string_view dir, core::json::Error error);
/// "{dir}/refresh.json: {error}".
[[nodiscard]] ReportFileError refresh_json_error(std::string_view dir, core::json::Error error);

/// The JSON values of an NDJSON member, in line order, from its raw bytes. The bytes must be UTF-8
/// ("invalid utf-8 sequence of N bytes from index I", "incomplete utf-8 byte sequence from index
/// I"). Lines end at line feeds, a carriage return before one belonging to the break; empty lines
/// and lines of Unicode white space are passed over; every other line is one JSON value, and the
/// first that is not fails with the JSON reader's message placed within that line (always line 1).
/// No member name is added: callers that want one put it in front.
[[nodiscard]] std::expected<std::vector<core::json::Value>, ReportFileError> read_ndjson(std::string_view bytes);

/// The values of a dataset's "rows.ndjson" as its rows; each must be an object, else
/// "{dir}/rows.ndjson: a row is not an object" and no rows at all.
[[nodiscard]] std::expected<std::vector<core::json::Value>, ReportFileError> rows_as_objects(
    std::vector<core::json::Value> values, std::string_view dir);

/// The names of the package's members in central-directory order, decoded as `ZipMember::name`
/// says; a member whose name cannot be decoded is left out.
[[nodiscard]] std::vector<std::string> list_member_names(const ZipArchive& package);

/// The names of `names` that start with `prefix` ("{dir}/writeback-audit/") and end with
/// ".ndjson", both bytewise, at any depth below the prefix, in list order. The views point into
/// `names` and live as long as it does, unchanged.
[[nodiscard]] std::vector<std::string_view> select_audit_members(std::span<const std::string> names,
                                                                 std::string_view prefix);

/// A field of a report file's dataset and the type its rows bear out.
struct FieldTypePair {
  std::string name;
  core::FieldType type = core::FieldType::Text;
  friend bool operator==(const FieldTypePair&, const FieldTypePair&) = default;
};

/// The schema's fields in order, each number or date field lowered to text at the first row whose
/// value does not fit it (a missing member or null fits anything): a number must be finite, a date
/// a text of one of the shapes of `core::is_iso_date_time_prefix`. The dataset is not changed.
[[nodiscard]] std::vector<FieldTypePair> schema_field_map(const ReportFileDataset& dataset);

}  // namespace tabrix::qvrr
