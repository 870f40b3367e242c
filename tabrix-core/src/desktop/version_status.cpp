#include "tabrix-core/desktop/version_status.hpp"

#include "tabrix-core/json/form.hpp"

namespace tabrix::core {
namespace {

using json::field;
using json::FieldForm;
using json::RecordForm;

constexpr FieldForm kVersionStatusFields[] = {
    field<&VersionStatus::version>("version"),
    field<&VersionStatus::minimum>("minimum"),
    field<&VersionStatus::update_required>("updateRequired"),
};
constexpr RecordForm kVersionStatus{"struct VersionStatus", kVersionStatusFields};

}  // namespace

const json::RecordForm& json_form(std::type_identity<VersionStatus>) { return kVersionStatus; }

}  // namespace tabrix::core
