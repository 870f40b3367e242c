/*
 * Defines the JSON shapes of saved queries, their summaries, and replay queries with their
 * parameters, and holds small helpers around them. The helpers check a query's name and the size
 * of its text, cut a saved document down to its summary, and turn field names into field ids. The
 * checks change nothing: they report a problem as a message for the caller to pass on. A checked
 * name comes back trimmed, so it is the returned text that should be stored.
 */
#include "tabrix-core/dataset/saved_query.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "tabrix-core/json/date_time_form.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-core/text/unicode.hpp"

namespace tabrix::core {
namespace {

// These words are tied to the SavedQueryFolder enumerators by their order.
constexpr std::string_view kFolderWords[] = {"mine", "shared"};
constexpr json::EnumForm kFolder = json::enum_form<SavedQueryFolder>(kFolderWords);

constexpr json::FieldForm kSavedQuerySummaryFields[] = {
    json::field<&SavedQuerySummary::saved_query_id>("savedQueryId"),
    json::field<&SavedQuerySummary::name>("name"),
    json::field<&SavedQuerySummary::folder>("folder"),
    json::field<&SavedQuerySummary::owner_user_id>("ownerUserId"),
    json::field<&SavedQuerySummary::updated_at>("updatedAt"),
};
constexpr json::RecordForm kSavedQuerySummary{"struct SavedQuerySummary", kSavedQuerySummaryFields};

constexpr json::FieldForm kSavedQueryDocFields[] = {
    json::field<&SavedQueryDoc::saved_query_id>("savedQueryId"),
    json::field<&SavedQueryDoc::name>("name"),
    json::field<&SavedQueryDoc::folder>("folder"),
    json::field<&SavedQueryDoc::owner_user_id>("ownerUserId"),
    json::field<&SavedQueryDoc::text>("text"),
    json::field<&SavedQueryDoc::version>("version"),
    json::field<&SavedQueryDoc::created_at>("createdAt"),
    json::field<&SavedQueryDoc::updated_at>("updatedAt"),
    json::field<&SavedQueryDoc::updated_by>("updatedBy"),
};
constexpr json::RecordForm kSavedQueryDoc{"struct SavedQueryDoc", kSavedQueryDocFields};

constexpr json::FieldForm kReplayParamDocFields[] = {
    json::field<&ReplayParamDoc::name>("name"),
    json::field<&ReplayParamDoc::type>("type"),
    json::field<&ReplayParamDoc::default_value>("default").skip_if_empty(),
};
constexpr json::RecordForm kReplayParamDoc{"struct ReplayParamDoc", kReplayParamDocFields};

// Only readOnly is marked as defaulted, so a document written without that key can still be read;
// a missing text or version gets no such allowance.
constexpr json::FieldForm kReplayQueryDocFields[] = {
    json::field<&ReplayQueryDoc::replay_query_id>("replayQueryId"),
    json::field<&ReplayQueryDoc::name>("name"),
    json::field<&ReplayQueryDoc::folder>("folder").skip_if_empty(),
    json::field<&ReplayQueryDoc::owner_user_id>("ownerUserId"),
    json::field<&ReplayQueryDoc::params>("params"),
    json::field<&ReplayQueryDoc::text>("text"),
    json::field<&ReplayQueryDoc::version>("version"),
    json::field<&ReplayQueryDoc::created_at>("createdAt"),
    json::field<&ReplayQueryDoc::updated_at>("updatedAt"),
    json::field<&ReplayQueryDoc::updated_by>("updatedBy"),
    json::field<&ReplayQueryDoc::read_only>("readOnly").defaulted(),
};
constexpr json::RecordForm kReplayQueryDoc{"struct ReplayQueryDoc", kReplayQueryDocFields};

}  // namespace

const json::EnumForm& json_form(std::type_identity<SavedQueryFolder>) { return kFolder; }
const json::RecordForm& json_form(std::type_identity<SavedQuerySummary>) { return kSavedQuerySummary; }
const json::RecordForm& json_form(std::type_identity<SavedQueryDoc>) { return kSavedQueryDoc; }
const json::RecordForm& json_form(std::type_identity<ReplayParamDoc>) { return kReplayParamDoc; }
const json::RecordForm& json_form(std::type_identity<ReplayQueryDoc>) { return kReplayQueryDoc; }

SavedQuerySummary saved_query_summary(const SavedQueryDoc& doc) {
  // The values are given by position, so this list must follow the order in which
  // SavedQuerySummary declares its members. Swapping two members of the same type there would
  // still compile and would mix up their values.
  return {doc.saved_query_id, doc.name, doc.folder, doc.owner_user_id, doc.updated_at};
}

std::expected<std::string, std::string> checked_query_name(std::string_view kind, std::string_view name) {
  // Trimming comes before the checks, so they judge the text that is returned: "  Sales " passes
  // as "Sales", and a name of blanks alone is refused as empty. Spaces at the ends do not count
  // towards the length limit.
  const std::string_view trimmed = trim_white_space(name);
  if (trimmed.empty()) return std::unexpected(fmt::format("a {} needs a name", kind));
  // Measured with char_count, since size() would count bytes and make names outside ASCII reach
  // the limit sooner.
  if (char_count(trimmed) > kMaxQueryNameChars)
    return std::unexpected(fmt::format("a {}'s name is at most {} characters", kind, kMaxQueryNameChars));
  if (trimmed.find_first_of("[]") != std::string_view::npos)
    return std::unexpected(fmt::format("a {}'s name cannot contain [ or ]", kind));
  return std::string(trimmed);
}

std::expected<void, std::string> check_query_text(std::string_view text) {
  // A text of exactly the limit passes, and so does an empty one.
  if (text.size() > kMaxQueryTextBytes)
    return std::unexpected(fmt::format("the query text is over {} characters", kMaxQueryTextBytes));
  return {};
}

// All or nothing: one unknown name gives nullopt, so a result always has one id per name, in the
// same order, with repeats kept. An empty list of names gives an empty list of ids, which is not
// the same as nullopt.
std::optional<std::vector<std::uint32_t>> field_ids_by_name(std::span<const std::string> names,
                                                             const DatasetSchema& schema) {
  std::vector<std::uint32_t> ids;
  ids.reserve(names.size());
  for (const std::string& name : names) {
    const auto field = std::ranges::find(schema.fields, name, &FieldDef::name);
    if (field == schema.fields.end()) return std::nullopt;
    ids.push_back(field->field_id);
  }
  return ids;
}

}  // namespace tabrix::core
