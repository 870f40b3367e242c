#include "bodies/writeback_bodies.hpp"

#include <string_view>

#include "tabrix-core/json/form.hpp"

namespace tabrix::api {
namespace {

namespace json = core::json;
using json::field;
using json::FieldForm;
using json::RecordForm;

// A body that is a core record under another name reads by that record's own members: the form
// differs only in the name its refusals give. The body type adds no members, so the record the
// members are found from is the body itself.
template <class Body, class Record>
RecordForm renamed_form(std::string_view expecting) {
  static_assert(std::is_base_of_v<Record, Body> && sizeof(Body) == sizeof(Record) && std::is_standard_layout_v<Body>);
  RecordForm form = json_form(std::type_identity<Record>{});
  form.expecting = expecting;
  return form;
}

constexpr FieldForm kExternalBodyFields[] = {
    field<&ExternalBody::action>("action"),
};
constexpr RecordForm kExternalBody{"struct ExternalBody", kExternalBodyFields};

constexpr FieldForm kAuditBodyFields[] = {
    field<&AuditBody::entries>("entries"),
};
constexpr RecordForm kAuditBody{"struct AuditBody", kAuditBodyFields};

}  // namespace

const RecordForm& json_form(std::type_identity<WritebackBody>) {
  static const RecordForm form = renamed_form<WritebackBody, core::WritebackSettings>("struct WritebackBody");
  return form;
}
const RecordForm& json_form(std::type_identity<ExternalBody>) { return kExternalBody; }
const RecordForm& json_form(std::type_identity<WritebackRunBody>) {
  static const RecordForm form = renamed_form<WritebackRunBody, core::ChangeSet>("struct RunBody");
  return form;
}
const RecordForm& json_form(std::type_identity<AuditBody>) { return kAuditBody; }

}  // namespace tabrix::api
