#include "tabrix-core/writeback/editability.hpp"

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/given_member.hpp"

namespace tabrix::core {
namespace {

using json::field;
using json::FieldForm;
using json::must_be_given;
using json::RecordForm;

// `update` and `insert` may be null, but the stored form never leaves them out; the desktop's
// reading of a manifest answer (`kDesktopManifestDialect`) takes them absent as null.

constexpr FieldForm kUpdateFields[] = {
    field<&UpdateEditability::fields>("fields"),
    field<&UpdateEditability::clearable>("clearable"),
};
constexpr RecordForm kUpdate{"struct UpdateEditability", kUpdateFields};

constexpr FieldForm kInsertFields[] = {
    field<&InsertEditability::fields>("fields"),
    field<&InsertEditability::required>("required"),
};
constexpr RecordForm kInsert{"struct InsertEditability", kInsertFields};

constexpr FieldForm kEditabilityFields[] = {
    field<&Editability::direct>("direct"),
    field<&Editability::key_fields>("keyFields"),
    must_be_given(field<&Editability::update>("update").default_when_marked()),
    must_be_given(field<&Editability::insert>("insert").default_when_marked()),
    field<&Editability::delete_>("delete"),
    field<&Editability::reasons>("reasons"),
};
constexpr RecordForm kEditability{"struct Editability", kEditabilityFields};

}  // namespace

const json::RecordForm& json_form(std::type_identity<UpdateEditability>) { return kUpdate; }
const json::RecordForm& json_form(std::type_identity<InsertEditability>) { return kInsert; }
const json::RecordForm& json_form(std::type_identity<Editability>) { return kEditability; }

}  // namespace tabrix::core
