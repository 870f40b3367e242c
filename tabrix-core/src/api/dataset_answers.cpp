/*
 * Maps two dataset answers to their JSON members through constant tables, which json_form hands
 * out by the type it is asked for. Each member goes through or_none_field, so one whose value does
 * not read as its type becomes none while the others keep theirs, and a none is left out on
 * writing.
 */
#include "tabrix-core/api/dataset_answers.hpp"

#include "api/or_none.hpp"
#include "tabrix-core/json/form.hpp"

namespace tabrix::core {

// Named rather than anonymous: the sources of the library compile in batches.
namespace dataset_answers_form {

using api_answer_codec::or_none_field;

constexpr json::FieldForm kPutFields[] = {
    or_none_field<&DatasetPutAnswer::schema>("schema"),
    or_none_field<&DatasetPutAnswer::generation>("generation"),
    or_none_field<&DatasetPutAnswer::manifest_version>("manifestVersion"),
    or_none_field<&DatasetPutAnswer::record_count>("recordCount"),
};
constexpr json::RecordForm kPut{.expecting = "struct DatasetPutAnswer", .fields = kPutFields, .array_form = false};

constexpr json::FieldForm kManifestFields[] = {
    or_none_field<&DatasetManifestAnswer::generation>("generation"),
    or_none_field<&DatasetManifestAnswer::record_count>("recordCount"),
    or_none_field<&DatasetManifestAnswer::schema>("schema"),
};
constexpr json::RecordForm kManifest{
    .expecting = "struct DatasetManifestAnswer", .fields = kManifestFields, .array_form = false};

}  // namespace dataset_answers_form

// The argument only picks the overload by its type. The form has static storage, so the returned
// reference stays valid.
const json::RecordForm& json_form(std::type_identity<DatasetPutAnswer>) { return dataset_answers_form::kPut; }
const json::RecordForm& json_form(std::type_identity<DatasetManifestAnswer>) {
  return dataset_answers_form::kManifest;
}

}  // namespace tabrix::core
