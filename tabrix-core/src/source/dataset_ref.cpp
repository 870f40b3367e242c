/*
 * Reads which dataset a report entry points to and gives the JSON forms of the reference and of
 * the home and mode words. An entry may hold a full reference under dataset or a bare number under
 * datasetId, and the full one is tried first. The result is a dataset of the report's own
 * workspace, a reference to another home, no dataset, or an error code.
 */
#include "tabrix-core/source/dataset_ref.hpp"

#include "tabrix-core/json/form.hpp"

namespace tabrix::core {
namespace {

constexpr std::string_view kHomeWords[] = {"document", "local", "web"};
constexpr std::string_view kModeWords[] = {"kept", "readThrough"};
constexpr json::EnumForm kHome = json::enum_form<BindingHome>(kHomeWords);
constexpr json::EnumForm kMode = json::enum_form<BindingMode>(kModeWords);

constexpr json::FieldForm kDatasetRefFields[] = {
    json::field<&DatasetRef::home>("home"),
    json::field<&DatasetRef::workspace_id>("workspaceId"),
    json::field<&DatasetRef::dataset_id>("datasetId"),
};
constexpr json::RecordForm kDatasetRef{"struct DatasetRef", kDatasetRefFields};

}  // namespace

const json::EnumForm& json_form(std::type_identity<BindingHome>) { return kHome; }
const json::EnumForm& json_form(std::type_identity<BindingMode>) { return kMode; }
const json::RecordForm& json_form(std::type_identity<DatasetRef>) { return kDatasetRef; }

std::expected<ReportDataset, std::string_view> parse_dataset_ref(const json::Value& entry, BindingHome home,
                                                                 std::uint64_t workspace_id) {
  const json::Object* object = entry.if_object();
  if (object == nullptr) return NoDataset{};
  // A null reference counts as absent, so the bare id below still gets its turn. A reference that
  // is present but wrong ends in an error and does not fall back to that id.
  if (const json::Value* dataset = object->find("dataset"); dataset != nullptr && !dataset->is_null()) {
    auto ref = json::read_json_value<DatasetRef>(*dataset);
    // Both ids must be above zero, and a document home is refused because a reference has to name
    // a dataset kept outside the document.
    if (!ref || ref->workspace_id == 0 || ref->dataset_id == 0 || ref->home == BindingHome::Document)
      return std::unexpected(std::string_view("invalidReference"));
    if (ref->home == home) {
      // Within the report's own home and workspace the id says enough. With workspace 3, a
      // reference to dataset 7 in workspace 3 becomes dataset 7, while one in workspace 4 is
      // unknown.
      if (ref->workspace_id == workspace_id) return WorkspaceDataset{ref->dataset_id};
      return std::unexpected(std::string_view("unknownDataset"));
    }
    // The homes differ here and document is ruled out, so a web report can only have met a local
    // reference. Other reports get the whole reference back.
    if (home == BindingHome::Web) return std::unexpected(std::string_view("localReferenceOnWeb"));
    return *ref;
  }
  // A zero or a value that is not an unsigned number means no dataset rather than an error.
  if (const json::Value* id = object->find("datasetId"); id != nullptr)
    if (const std::uint64_t* n = id->if_unsigned(); n != nullptr && *n > 0) return WorkspaceDataset{*n};
  return NoDataset{};
}

}  // namespace tabrix::core
