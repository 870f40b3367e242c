/*
 * Ties three dataset request records to their JSON keys through constant tables, which the
 * `json_form` overloads hand to the reader and writer by record type.
 */
#include "bodies/dataset_bodies.hpp"

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/given_member.hpp"

namespace tabrix::api {
namespace {

namespace json = core::json;
using json::field;
using json::FieldForm;
using json::RecordForm;

constexpr FieldForm kDatasetCopyBodyFields[] = {
    field<&DatasetCopyBody::name>("name"),
};
constexpr RecordForm kDatasetCopyBody{"struct CopyBody", kDatasetCopyBodyFields};

// An optional member normally reads as none when its key is absent; the wrapper takes that away,
// so {} is refused while {"folder":null} reads.
constexpr FieldForm kDatasetFolderBodyFields[] = {
    json::must_be_given(field<&DatasetFolderBody::folder>("folder")),
};
constexpr RecordForm kDatasetFolderBody{"struct FolderBody", kDatasetFolderBodyFields};

// The defaulted member stands in the middle, so an array cannot leave it out: its second element
// is always `startingAccess`, and `rule` comes third.
constexpr FieldForm kRowCountBodyFields[] = {
    field<&RowCountBody::field_names>("fieldNames"),
    field<&RowCountBody::starting_access>("startingAccess").defaulted(),
    field<&RowCountBody::rule>("rule"),
};
constexpr RecordForm kRowCountBody{"struct RowCountBody", kRowCountBodyFields};

}  // namespace

const RecordForm& json_form(std::type_identity<DatasetCopyBody>) { return kDatasetCopyBody; }
const RecordForm& json_form(std::type_identity<DatasetFolderBody>) { return kDatasetFolderBody; }
const RecordForm& json_form(std::type_identity<RowCountBody>) { return kRowCountBody; }

}  // namespace tabrix::api
