/*
 * Maps an API error body and its detail to JSON. The named members go through or_none_field, so an
 * unexpected value in one of them reads as none and does not cost the reader the others.
 */
#include "tabrix-core/api/error_body.hpp"

#include "api/or_none.hpp"
#include "tabrix-core/json/form.hpp"

namespace tabrix::core {

// Named rather than anonymous: the sources of the library compile in batches.
namespace api_error_body_form {

using api_answer_codec::or_none_field;

constexpr json::FieldForm kDetailFields[] = {
    or_none_field<&ApiErrorDetail::code>("code"),
};
constexpr json::RecordForm kDetail{.expecting = "struct ApiErrorDetail", .fields = kDetailFields, .array_form = false};

// Members under keys other than the three named here are gathered in ApiErrorBody::rest instead of
// being lost.
constexpr json::FieldForm kBodyFields[] = {
    or_none_field<&ApiErrorBody::error>("error"),
    or_none_field<&ApiErrorBody::message>("message"),
    or_none_field<&ApiErrorBody::detail>("detail"),
    json::rest<&ApiErrorBody::rest>(),
};
constexpr json::RecordForm kBody{.expecting = "struct ApiErrorBody", .fields = kBodyFields, .array_form = false};

}  // namespace api_error_body_form

const json::RecordForm& json_form(std::type_identity<ApiErrorDetail>) { return api_error_body_form::kDetail; }
const json::RecordForm& json_form(std::type_identity<ApiErrorBody>) { return api_error_body_form::kBody; }

}  // namespace tabrix::core
