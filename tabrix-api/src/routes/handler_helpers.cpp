/*
 * Gives route handlers their shared conversions: a saved query's summary with the caller's rights,
 * CSV cells, the check of ZIP entry names and the bytes of an entry's local header, JSON values
 * fitted to a column type, and the row-access values whose column form differs from the way they
 * were typed. The functions keep no state between calls, and each works only from its arguments.
 * Values that do not fit a column type come back unchanged instead of failing, so a caller that
 * needs strict types has to check the result.
 */
#include "tabrix-api/routes/handler_helpers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <ranges>
#include <utility>

#include "tabrix-core/json/write.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-engine/access/row_access_values.hpp"
#include "tabrix-qvrr/zip_format.hpp"

namespace tabrix::api {
namespace {

using core::AccountRole;
using core::json::Value;

// The pointer refers into `principal.memberships`, so it holds only while that list lives
// unchanged; null means no membership in the workspace.
const core::Membership* summary_membership(const core::Principal& principal, std::uint64_t tenant) {
  // A workspace listed twice counts by its first entry.
  for (const core::Membership& m : principal.memberships)
    if (m.tenant_id == tenant) return &m;
  return nullptr;
}

struct SavedQueryRights {
  bool can_save = false;
  bool can_delete = false;
};

// Decides in order: a query in the Mine folder belongs to its owner alone; a link caller saves no
// shared query and deletes only an own one; otherwise the workspace role counts. An Editor may
// thus save an own shared query but not a colleague's, while an Admin may save and delete both.
SavedQueryRights saved_query_rights(const core::SavedQuerySummary& query, const core::Principal& principal,
                                    std::uint64_t tenant) {
  const bool mine = query.owner_user_id == principal.user_id;
  if (query.folder == core::SavedQueryFolder::Mine) return {mine, mine};
  if (principal.link) return {false, mine};
  const core::Membership* member = summary_membership(principal, tenant);
  const bool admin_here = member != nullptr && member->role >= AccountRole::Admin;
  bool can_save = admin_here;
  // For the owner this replaces the admin answer. An owner below Editor cannot save but can still
  // delete; an owner without a membership entry needs the workspace in `principal.tenants`.
  if (mine) {
    can_save = member != nullptr ? member->role >= AccountRole::Editor
                                 : std::ranges::find(principal.tenants, tenant) != principal.tenants.end();
  }
  return {can_save, mine || admin_here};
}

bool needs_csv_quotes(std::string_view text) {
  // Must come first: `front` and `back` are undefined on an empty view.
  if (text.empty()) return false;
  if (text.front() == ' ' || text.back() == ' ') return true;
  return text.find_first_of(",\"\r\n") != std::string_view::npos;
}

bool all_ascii_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// Digits with an optional fraction and exponent after an optional sign; "5." and ".5" count, as
// floating-point readers take them, while "inf", "nan" and hexadecimal do not.
std::optional<double> column_decimal_number(std::string_view text) {
  std::string_view rest = text;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) rest.remove_prefix(1);
  const std::size_t exponent = rest.find_first_of("eE");
  // Without an exponent the position is `npos`, and `substr` then takes the whole rest. "1.5e3"
  // splits into mantissa "1.5" and power "3".
  const std::string_view mantissa = rest.substr(0, exponent);
  if (exponent != std::string_view::npos) {
    std::string_view power = rest.substr(exponent + 1);
    if (!power.empty() && (power.front() == '+' || power.front() == '-')) power.remove_prefix(1);
    // An empty power fails here too, so "1e" and "1e+" are no numbers.
    if (!all_ascii_digits(power)) return std::nullopt;
  }
  const std::size_t point = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, point);
  const std::string_view fraction = point == std::string_view::npos ? std::string_view() : mantissa.substr(point + 1);
  // At least one side of the point needs digits, which refuses "", "+" and ".".
  if (whole.empty() && fraction.empty()) return std::nullopt;
  if ((!whole.empty() && !all_ascii_digits(whole)) || (!fraction.empty() && !all_ascii_digits(fraction))) return std::nullopt;
  // strtod takes the checked text whole; a copy gives it its terminating zero.
  const std::string copy(text);
  const double number = std::strtod(copy.c_str(), nullptr);
  // Too large an exponent, as in "1e999", makes `strtod` return infinity, which counts as no
  // number.
  if (!std::isfinite(number)) return std::nullopt;
  return number;
}

// Only `text` is folded, so `word` has to be given in lower case.
bool is_word_in_any_case(std::string_view text, std::string_view word) {
  return text.size() == word.size() &&
         std::ranges::equal(text, word, [](char a, char b) { return core::ascii_lower(a) == b; });
}

// Converts only where the meaning is plain and returns the value as it came otherwise. For TEXT,
// true becomes "TRUE"; for NUMBER, " 12.50 " becomes 12.5; for BOOLEAN, 1 becomes true while 2
// stays a number. BOOLEAN words are not trimmed, so " true " stays text.
Value coerce_one_value(Value value, std::string_view type) {
  const std::optional<std::string_view> text = value.if_text();
  if (type == "TEXT") {
    if (const bool* flag = value.if_bool()) return Value(*flag ? "TRUE" : "FALSE");
    if (value.is_number()) return Value(core::json::to_compact(value));
  } else if (type == "NUMBER") {
    if (text) {
      if (auto number = column_decimal_number(core::trim_white_space(*text))) return Value(*number);
    }
  } else if (type == "BOOLEAN") {
    if (value.is_number()) {
      const std::optional<double> number = value.as_f64();
      if (number == 0.0) return Value(false);
      if (number == 1.0) return Value(true);
    } else if (text) {
      if (is_word_in_any_case(*text, "true")) return Value(true);
      if (is_word_in_any_case(*text, "false")) return Value(false);
    }
  }
  return value;
}

// Lowest byte first, as ZIP requires: 0x1234 in two bytes is written 0x34, 0x12. `bytes` may be at
// most 4, since a shift by 32 is undefined.
void put_zip_le(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xffu));
}

}  // namespace

// The two rights are worked out for `principal`, so the same query gives different summaries to
// different callers.
Value saved_query_summary(const core::SavedQuerySummary& query, const core::Principal& principal,
                          std::uint64_t tenant) {
  const SavedQueryRights rights = saved_query_rights(query, principal, tenant);
  std::string updated;
  core::write_rfc3339(updated, query.updated_at);
  core::json::Object out;
  out.insert("savedQueryId", Value(query.saved_query_id));
  out.insert("name", Value(query.name));
  out.insert("folder", Value(query.folder == core::SavedQueryFolder::Shared ? "shared" : "mine"));
  out.insert("ownerUserId", Value(query.owner_user_id));
  out.insert("updatedAt", Value(updated));
  out.insert("canSave", Value(rights.can_save));
  out.insert("canDelete", Value(rights.can_delete));
  return Value(std::move(out));
}

// Null and empty text both give an empty cell. A value that is not text goes in as compact JSON,
// so an array such as [1,2] is quoted for its comma. Inner quotes are doubled: a"b becomes "a""b".
std::string csv_field(const Value& value) {
  if (value.is_null()) return {};
  const std::optional<std::string_view> text_view = value.if_text();
  std::string text = text_view ? std::string(*text_view) : core::json::to_compact(value);
  if (!needs_csv_quotes(text)) return text;
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"') quoted.push_back('"');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

// Only a whole segment of two dots is refused: "a/../b" fails, "a..b" passes. The view returned is
// the caller's own, so the text behind `name` must outlive it.
std::expected<std::string_view, ApiError> check_zip_entry_name(std::string_view name) {
  const auto dot_dot = [](auto segment) { return std::string_view(segment.begin(), segment.end()) == ".."; };
  const bool fits = !name.empty() && name.size() <= kMaxZipEntryName && name.front() != '/' &&
                    name.find('\\') == std::string_view::npos &&
                    std::ranges::none_of(name | std::views::split('/'), dot_dot);
  if (!fits) return std::unexpected(invalid_error(fmt::format("bad zip entry name '{}'", name)));
  return name;
}

std::string zip_local_header(std::uint16_t dos_time, std::uint16_t dos_date, const ZipEntryHeader& entry) {
  // With the data descriptor flag, the checksum and sizes follow the entry's data, so the header
  // carries zeros in their place.
  const bool described_after = (entry.flags & qvrr::zip::kFlagDataDescriptor) != 0;
  const std::uint32_t crc = described_after ? 0 : entry.crc32;
  const std::uint32_t size = described_after ? 0 : entry.size;
  std::string out;
  out.reserve(qvrr::zip::kLocalHeaderSize + entry.name.size());
  put_zip_le(out, qvrr::zip::kLocalHeaderSignature, 4);
  put_zip_le(out, qvrr::zip::kVersionNeeded, 2);
  put_zip_le(out, entry.flags, 2);
  put_zip_le(out, qvrr::zip::kMethodStored, 2);
  put_zip_le(out, dos_time, 2);
  put_zip_le(out, dos_date, 2);
  put_zip_le(out, crc, 4);
  // Compressed and uncompressed size are the same number, because the entry is stored without
  // compression.
  put_zip_le(out, size, 4);
  put_zip_le(out, size, 4);
  put_zip_le(out, static_cast<std::uint32_t>(entry.name.size()), 2);
  // The length of the extra field, of which there is none.
  put_zip_le(out, 0, 2);
  out.append(entry.name);
  return out;
}

// An array is converted item by item, one level deep; an array nested inside it stays as it is.
Value coerce_to_column_type(Value values, std::string_view type) {
  core::json::Array* items = values.if_array();
  if (items == nullptr) return coerce_one_value(std::move(values), type);
  for (Value& item : *items) item = coerce_one_value(std::move(item), type);
  return values;
}

RowAccessValueForms row_access_value_forms(const core::DatasetSchema& schema,
                                           std::span<const std::string> rule_fields,
                                           std::span<const core::RowAccessEntry> restricting,
                                           std::span<const core::RowAccessEntry> rules) {
  // A field counts as restricted once some entry of `restricting` lists a value for it other than
  // `kAllValues`.
  const auto restricted = [&](const std::string& field) {
    return std::ranges::any_of(restricting, [&](const core::RowAccessEntry& rule) {
      const auto list = rule.find(field);
      return list != rule.end() &&
             std::ranges::any_of(list->second, [](const std::string& v) { return v != core::kAllValues; });
    });
  };
  RowAccessValueForms forms;
  for (const core::RowAccessEntry& rule : rules) {
    for (const std::string& name : rule_fields) {
      const core::FieldDef* field = core::find_field(schema, name);
      const auto list = rule.find(name);
      if (field == nullptr || list == rule.end()) continue;
      for (const std::string& value : list->second) {
        const std::string_view trimmed = core::trim_white_space(value);
        if (trimmed.empty() || trimmed == core::kAllValues) continue;
        std::string form = engine::access_value_text(field->type, trimmed);
        // Kept only when the column's form differs from the trimmed text, and only for a
        // restricted field. Several spellings with one form gather in its list, repeats included.
        if (form != trimmed && restricted(name)) forms[name][std::move(form)].emplace_back(trimmed);
      }
    }
  }
  return forms;
}

}  // namespace tabrix::api
