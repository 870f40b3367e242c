#pragma once
// Small pieces that handlers of several route families share: a saved query's summary with the
// caller's rights on it, the CSV text of one cell, the two checks of the streaming ZIP writer and
// the conversion of submitted values to a column's query-language type, and the grouping of
// row-access rule values by the form they are stored in. Each is a plain function
// over what it is given; none keeps state, and all are safe to call from any thread.
//
// Whether a replay query only reads is `is_read_only_script` (query/host_replays.hpp), which
// saving a replay query already calls; it is not repeated here.

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-api/error.hpp"
#include "tabrix-core/dataset/row_access.hpp"
#include "tabrix-core/dataset/saved_query.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/workspace/principal.hpp"

namespace tabrix::api {

/// A saved query as lists show it, with the caller's rights: {"savedQueryId", "name", "folder"
/// ("shared" or "mine"), "ownerUserId", "updatedAt" (RFC 3339 UTC, "Z", 0/3/6/9 fraction digits),
/// "canSave", "canDelete"} in that order.
///
/// Rights: a query in "mine" may be saved and deleted by its owner only. A shared query seen through
/// a public link is never saved, and deleted by its owner only. Otherwise a shared query is deleted
/// by its owner or by an admin or owner of `tenant`, and saved by an admin or owner of `tenant`, or
/// by its owner while the owner is an editor or above there (without a membership of `tenant`,
/// while `tenant` is among the person's `tenants`).
[[nodiscard]] core::json::Value saved_query_summary(const core::SavedQuerySummary& query,
                                                    const core::Principal& principal, std::uint64_t tenant);

/// The CSV text of one cell: empty for null, a text itself, any other value its compact JSON text.
/// Quoted (inner quotes doubled) when it holds a comma, a double quote, CR or LF, or starts or ends
/// with a space; the empty text is not quoted.
///
/// Texts starting with "=", "+", "-" or "@" are written as they are: a spreadsheet opening the file
/// may read them as formulas. That is the export's current form, left for the export routes to
/// decide.
[[nodiscard]] std::string csv_field(const core::json::Value& value);

/// The longest ZIP entry name the writer takes, in bytes.
inline constexpr std::size_t kMaxZipEntryName = 1024;

/// `name` when it is 1 to `kMaxZipEntryName` bytes, does not start with "/", holds no backslash and
/// no ".." segment between slashes ("." and empty segments are fine); otherwise 400 "invalid"
/// "bad zip entry name '{name}'". A name that passes cannot leave the folder it is unpacked in.
[[nodiscard]] std::expected<std::string_view, ApiError> check_zip_entry_name(std::string_view name);

/// One entry as the streaming ZIP writer stores it (uncompressed).
struct ZipEntryHeader {
  std::string_view name;
  std::uint16_t flags = 0;  ///< general-purpose flags (`qvrr::zip::kFlagDataDescriptor` and the others)
  std::uint32_t crc32 = 0;
  std::uint32_t size = 0;
};

/// The local file header of `entry` followed by its name (tabrix-qvrr's zip_format.hpp): the
/// local header's signature, version 2.0 needed, the flags, method stored, the MS-DOS time and
/// date, CRC-32, compressed and uncompressed size (equal: entries are stored), the name's length,
/// no extra field; all little-endian. With `qvrr::zip::kFlagDataDescriptor` set the CRC-32 and
/// both sizes are 0.
[[nodiscard]] std::string zip_local_header(std::uint16_t dos_time, std::uint16_t dos_date, const ZipEntryHeader& entry);

/// `values` with each value brought to the column type named `type` (capitals, compared exactly):
/// TEXT makes booleans "TRUE"/"FALSE" and numbers their JSON text; NUMBER reads a text that,
/// trimmed of white space, is a finite decimal number (sign, digits, fraction, exponent; no
/// "inf" or "nan"); BOOLEAN makes 0 false and 1 true, and "true"/"false" in any case (untrimmed)
/// those booleans. Every other value and type name ("DATE") is left as it is; a value that is not
/// an array is converted as one value.
[[nodiscard]] core::json::Value coerce_to_column_type(core::json::Value values, std::string_view type);

/// Field name to stored form to the values written for that form, in the order met.
using RowAccessValueForms = std::map<std::string, std::map<std::string, std::vector<std::string>>>;

/// How the values of `rules` were written where their stored form differs. A rule field (of
/// `rule_fields`) is restricted when some rule of `restricting` lists a value other than "*" for it.
/// Then for every rule of `rules`, every rule field that is a field of `schema` and every value the
/// rule lists for it: the value trimmed of White_Space at both ends, skipped when empty or "*";
/// its form is the field's key form (`engine::access_value_text`: text trimmed, a date as its normal
/// UTC date-time); when the form differs from the trimmed value and the field is restricted, the
/// trimmed value is appended under the form (a value written twice is listed twice). Each sequence
/// holds the users' rules followed by the groups'.
[[nodiscard]] RowAccessValueForms row_access_value_forms(const core::DatasetSchema& schema,
                                                         std::span<const std::string> rule_fields,
                                                         std::span<const core::RowAccessEntry> restricting,
                                                         std::span<const core::RowAccessEntry> rules);

}  // namespace tabrix::api
