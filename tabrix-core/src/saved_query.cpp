/*
 * Gives the JSON form of a saved query's summary and of its folder, and builds that summary from
 * the full document. The summary takes five members of the document, so a list entry can be
 * written without the rest.
 */
#include "tabrix-core/saved_query.hpp"

#include "tabrix-core/json/date_time_form.hpp"

namespace tabrix::core {
namespace {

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

}  // namespace

const json::EnumForm& json_form(std::type_identity<SavedQueryFolder>) { return kFolder; }
const json::RecordForm& json_form(std::type_identity<SavedQuerySummary>) { return kSavedQuerySummary; }

SavedQuerySummary saved_query_summary(const SavedQueryDoc& doc) {
  // The members are filled by position, so this order must follow the declaration of
  // SavedQuerySummary.
  return {doc.saved_query_id, doc.name, doc.folder, doc.owner_user_id, doc.updated_at};
}

}  // namespace tabrix::core
