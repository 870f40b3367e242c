#include "tabrix-api/records/result_records.hpp"

#include "tabrix-core/json/form.hpp"

namespace tabrix::api {
namespace {

using core::json::field;
using core::json::FieldForm;
using core::json::RecordForm;

constexpr FieldForm kDistinctValueFields[] = {
    field<&DistinctValue::key>("key"),
    field<&DistinctValue::label>("label"),
    field<&DistinctValue::count>("count"),
};
constexpr RecordForm kDistinctValue{"struct DistinctValue", kDistinctValueFields};

}  // namespace

const RecordForm& json_form(std::type_identity<DistinctValue>) { return kDistinctValue; }

}  // namespace tabrix::api
