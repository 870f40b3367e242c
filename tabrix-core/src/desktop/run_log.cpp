/*
 * Defines how a run log is read from and written to JSON. Its two times go through their own codec
 * functions, which look at the reader's dialect to choose between the strict and the lenient
 * date-time reading. The enums are stored as words, and json_dialect asks for the lenient reading
 * whenever the type's own dialect is used.
 */
#include "tabrix-core/desktop/run_log.hpp"

#include <fmt/format.h>

#include "time/iso_date_time.hpp"
#include "tabrix-core/json/date_time_form.hpp"

namespace tabrix::core {
namespace {

using json::field;

// A run's start and finish: RFC 3339 as written here, or, where the reader's dialect asks for it,
// the lenient ISO reading of the texts other writers of run logs left.
std::expected<void, json::Error> read_run_time(json::Source& s, UtcDateTime& out) {
  // Without the flag the ordinary UtcDateTime reader decides, so the lenient texts are accepted
  // only where a dialect asks for them.
  if (!s.dialect().iso_date_times) return read_json(s, out);
  if (s.peek() != json::Token::String) return std::unexpected(s.invalid_type("a string"));
  auto text = s.read_string();
  if (!text) return std::unexpected(std::move(text.error()));
  const auto at = parse_iso_date_time(*text);
  // The error quotes the text as read, and out is assigned only after a successful parse.
  if (!at) return std::unexpected(s.data_error(fmt::format("'{}' is not an ISO 8601 date-time", *text)));
  out = *at;
  return {};
}
std::expected<void, json::Error> read_optional_run_time(json::Source& s, std::optional<UtcDateTime>& out) {
  if (s.peek() == json::Token::Null) {
    out.reset();
    return s.read_null();
  }
  // emplace fills the optional before the read, so after an error it holds a default value rather
  // than nothing; go by the returned error, not by whether out is set.
  return read_run_time(s, out.emplace());
}
// Writing has no lenient form: whatever text a time was read from, it goes out through the
// ordinary writer.
void write_run_time(json::Sink& k, const UtcDateTime& in) { write_json(k, in); }
void write_optional_run_time(json::Sink& k, const std::optional<UtcDateTime>& in) { json::write_json(k, in); }

// These three word lists are matched to their enums by order alone, so a new word belongs at its
// enumerator's position.
constexpr std::string_view kRunKindWords[] = {"refresh", "read", "delivery", "edit"};
constexpr std::string_view kRunOutcomeWords[] = {"ok", "failed", "refused"};
constexpr std::string_view kReloadModeWords[] = {"replace", "snapshot", "incremental"};
constexpr json::EnumForm kRunKind = json::enum_form<RunKind>(kRunKindWords);
constexpr json::EnumForm kRunOutcome = json::enum_form<RunOutcome>(kRunOutcomeWords);
constexpr json::EnumForm kReloadMode = json::enum_form<ReloadMode>(kReloadModeWords);

// Only kind, startedAt and outcome carry neither a defaulted nor a skip_if_empty mark.
constexpr json::FieldForm kRunLogFields[] = {
    field<&RunLog::run_log_id>("runLogId").defaulted(),
    field<&RunLog::workspace_id>("workspaceId").defaulted(),
    field<&RunLog::dataset_id>("datasetId").defaulted(),
    field<&RunLog::report_id>("reportId").defaulted(),
    field<&RunLog::kind>("kind"),
    field<&RunLog::source>("source").defaulted(),
    field<&RunLog::user_id>("userId").defaulted(),
    field<&RunLog::started_at>("startedAt").codec<read_run_time, write_run_time>(),
    field<&RunLog::finished_at>("finishedAt").skip_if_empty().codec<read_optional_run_time, write_optional_run_time>(),
    field<&RunLog::outcome>("outcome"),
    field<&RunLog::row_count>("rowCount").skip_if_empty(),
    field<&RunLog::message>("message").defaulted(),
    field<&RunLog::mode>("mode").skip_if_empty(),
    field<&RunLog::removed>("removed").skip_if_empty(),
};
constexpr json::RecordForm kRunLog{"struct RunLog", kRunLogFields};

}  // namespace

const json::EnumForm& json_form(std::type_identity<RunKind>) { return kRunKind; }
const json::EnumForm& json_form(std::type_identity<RunOutcome>) { return kRunOutcome; }
const json::EnumForm& json_form(std::type_identity<ReloadMode>) { return kReloadMode; }
const json::RecordForm& json_form(std::type_identity<RunLog>) { return kRunLog; }
json::Dialect json_dialect(std::type_identity<RunLog>) { return {.iso_date_times = true}; }

}  // namespace tabrix::core
