#include "tabrix-core/dataset/saved_query.hpp"

#include <algorithm>

#include "tabrix-core/json/date_time_form.hpp"
#include "tabrix-core/dataset/schema.hpp"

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
  return {doc.saved_query_id, doc.name, doc.folder, doc.owner_user_id, doc.updated_at};
}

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
