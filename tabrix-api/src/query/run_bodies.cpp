/*
 * Tells the JSON module how each request record maps to its C++ members, through constant field
 * tables that the json_form overloads hand out by type. Small codecs step in for counts, nullable
 * values and run ids. Structured statements are handled in two steps: their shapes are read with
 * the body, then checked_statements writes them back to JSON and reads them again against the
 * script text. That second step empties the member, so it yields statements once per body.
 */
#include "query/run_bodies.hpp"

#include <utility>

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/workspace/token_claims.hpp"
#include "tabrix-query/syntax/source_text.hpp"
#include "tabrix-query/syntax/tree_json.hpp"

namespace tabrix::api {
namespace {

namespace json = core::json;
using json::field;
using json::FieldForm;
using json::RecordForm;
using Result = std::expected<void, json::Error>;

// An optional member read by `Read`, whose own readers refuse null: null is none.
template <class T, Result (*Read)(json::Source&, T&)>
Result read_or_none(json::Source& s, std::optional<T>& out) {
  // Peeking does not consume the token, so the null still has to be read for the source to move
  // past it.
  if (s.peek() == json::Token::Null) {
    out.reset();
    return s.read_null();
  }
  // The value is created before it is read, so after a failed read `out` holds a default or
  // partial value instead of none. Callers must go by the result.
  return Read(s, out.emplace());
}
// Gives the codec a named function to pair with read_or_none.
template <class T>
void write_or_null(json::Sink& k, const std::optional<T>& v) {
  json::write_json(k, v);
}

// Run ids come as a text or a whole number and are kept as text.
Result read_run_id(json::Source& s, std::string& out) {
  // Reading into a local first leaves `out` unchanged when the read fails; on success the number
  // 42 and the text "42" both end up as "42".
  core::RunIdText id;
  if (auto r = json::read_json(s, id); !r) return r;
  out = core::run_id_as_text(std::move(id));
  return {};
}
// Null reads as the empty list, as an absent list does.
Result read_run_ids(json::Source& s, std::vector<std::string>& out) {
  // Clearing first means that neither a null nor a shorter list leaves earlier ids behind.
  out.clear();
  if (s.peek() == json::Token::Null) return s.read_null();
  // Each element is appended empty and then filled, so a refused element leaves an unfinished
  // entry at the end; the list is usable only on success.
  return json::detail::read_elements(s, "a sequence", [&] { return read_run_id(s, out.emplace_back()); });
}
void write_texts(json::Sink& k, const std::vector<std::string>& v) { json::write_json(k, v); }

// Entry order is part of the format, because a body may also be an array of its members: the third
// element is read as "structured". Moving an entry, or inserting one before the end, changes what
// such bodies mean.
constexpr FieldForm kRunBodyFields[] = {
    field<&RunBody::session_id>("sessionId"),
    field<&RunBody::text>("text"),
    field<&RunBody::structured>("structured"),
    field<&RunBody::line_offset>("lineOffset").defaulted().codec<json::read_usize, json::write_usize>(),
    field<&RunBody::include_plan>("includePlan").defaulted(),
    field<&RunBody::max_rows>("maxRows").codec<read_or_none<std::uint64_t, json::read_usize>, write_or_null<std::uint64_t>>(),
    field<&RunBody::time_zone>("timeZone"),
    field<&RunBody::bind_only>("bindOnly").defaulted(),
    field<&RunBody::pin_versions>("pinVersions").defaulted(),
    field<&RunBody::table_filters>("tableFilters").defaulted(),
};
// The name appears in refusals that callers see, so changing it changes their error texts.
constexpr RecordForm kRunBody{"struct RunBody", kRunBodyFields};

// Words pair with the enumerators by position: "live", the second, is CopyMode::Live. Both lists
// must be reordered together.
constexpr std::string_view kCopyModeWords[] = {"copy", "live", "selection"};
constexpr json::EnumForm kCopyMode = json::enum_form<CopyMode>(kCopyModeWords);

constexpr FieldForm kSelectionBodyFields[] = {
    field<&SelectionBody::columns>("columns"),
    field<&SelectionBody::rows>("rows"),
};
constexpr RecordForm kSelectionBody{"struct SelectionBody", kSelectionBodyFields};

constexpr FieldForm kReplayArgRequestFields[] = {
    field<&ReplayArgRequest::name>("name"),
    field<&ReplayArgRequest::kind>("kind").defaulted(),
    field<&ReplayArgRequest::value>("value"),
};
constexpr RecordForm kReplayArgRequest{"struct ReplayArgRequest", kReplayArgRequestFields};

constexpr FieldForm kReplayRequestFields[] = {
    field<&ReplayRequest::replay_query_id>("replayQueryId"),
    field<&ReplayRequest::args>("args").defaulted(),
};
constexpr RecordForm kReplayRequest{"struct ReplayRequest", kReplayRequestFields};

// Array order runs left to right along each row, so "folder" is the second member and "text" the
// third.
constexpr FieldForm kQueryDatasetBodyFields[] = {
    field<&QueryDatasetBody::name>("name"),           field<&QueryDatasetBody::folder>("folder"),
    field<&QueryDatasetBody::text>("text"),           field<&QueryDatasetBody::result_set>("resultSet"),
    field<&QueryDatasetBody::refresh>("refresh"),     field<&QueryDatasetBody::storage>("storage"),
    field<&QueryDatasetBody::columns>("columns"),     field<&QueryDatasetBody::selection>("selection"),
    field<&QueryDatasetBody::replay>("replay"),
};
constexpr RecordForm kQueryDatasetBody{"struct QueryDatasetBody", kQueryDatasetBodyFields};

constexpr FieldForm kQueryEditorsBodyFields[] = {
    field<&QueryEditorsBody::query_editors>("queryEditors"),
};
constexpr RecordForm kQueryEditorsBody{"struct QueryEditorsBody", kQueryEditorsBodyFields};

// The two readers are nested: null stops at read_or_none and gives none, while 42 goes on to
// read_run_id and is kept as "42".
constexpr FieldForm kLiveShareBodyFields[] = {
    field<&LiveShareBody::version>("version").defaulted(),
    field<&LiveShareBody::run_id>("runId").codec<read_or_none<std::string, read_run_id>, write_or_null<std::string>>(),
};
constexpr RecordForm kLiveShareBody{"struct LiveShareBody", kLiveShareBodyFields};

// "liveResults" needs both parts: defaulted() covers an absent key, and read_run_ids covers a
// null.
constexpr FieldForm kLivePinBodyFields[] = {
    field<&LivePinBody::dataset_id>("datasetId"),
    field<&LivePinBody::version>("version").defaulted(),
    field<&LivePinBody::live_results>("liveResults").defaulted().codec<read_run_ids, write_texts>(),
};
constexpr RecordForm kLivePinBody{"struct LivePinBody", kLivePinBodyFields};

}  // namespace

// The argument is an empty tag that only selects the overload, so no body has to exist.
// Argument-dependent lookup finds these functions through the namespace of the tagged type, so
// they must stay in the namespace of the bodies.
const RecordForm& json_form(std::type_identity<RunBody>) { return kRunBody; }
const json::EnumForm& json_form(std::type_identity<CopyMode>) { return kCopyMode; }
const RecordForm& json_form(std::type_identity<SelectionBody>) { return kSelectionBody; }
const RecordForm& json_form(std::type_identity<ReplayArgRequest>) { return kReplayArgRequest; }
const RecordForm& json_form(std::type_identity<ReplayRequest>) { return kReplayRequest; }
const RecordForm& json_form(std::type_identity<QueryDatasetBody>) { return kQueryDatasetBody; }
const RecordForm& json_form(std::type_identity<QueryEditorsBody>) { return kQueryEditorsBody; }
const RecordForm& json_form(std::type_identity<LiveShareBody>) { return kLiveShareBody; }
const RecordForm& json_form(std::type_identity<LivePinBody>) { return kLivePinBody; }

std::expected<std::optional<std::vector<query::Statement>>, json::Error> checked_statements(RunBody& body) {
  if (!body.structured) return std::nullopt;
  // The shapes were read with the body; the check against the script works on their JSON form.
  const std::string statements = query::write_statements_json(*body.structured);
  // Emptied before the check, so a failed check leaves no unchecked statements in the body, and a
  // second call returns none.
  body.structured.reset();
  // An absent text counts as an empty script, against which the positions are then checked.
  auto checked = query::read_statements_json(statements, query::build_source_text(body.text.value_or("")));
  if (!checked) return std::unexpected(std::move(checked.error()));
  return std::move(*checked);
}

}  // namespace tabrix::api
