#include "bodies/commit_body.hpp"

#include "tabrix-core/json/body_dialect.hpp"

namespace tabrix::api {
namespace {

namespace json = core::json;

constexpr json::FieldForm kCommitOperationsFields[] = {
    json::field<&CommitOperations::operations>("operations"),
    json::field<&CommitOperations::writeback_run_id>("writebackRunId"),
};
// Objects only: were an array read as this record too, a list holding one list of operations
// would pass for the object shape.
constexpr json::RecordForm kCommitOperations{"struct CommitOperations", kCommitOperationsFields,
                                             /*array_form=*/false};

// Untagged: each shape reads the same buffered body, the object first.
constexpr json::VariantForm kCommitBodyVariants[] = {
    json::newtype_variant<CommitOperations>({}, "Wrapped"),
    json::newtype_variant<std::vector<core::Operation>>({}, "List"),
};
constexpr json::UnionForm kCommitBody =
    json::union_form<CommitBody>("CommitBody", json::UnionStyle::Untagged, {}, kCommitBodyVariants);

}  // namespace

const json::RecordForm& json_form(std::type_identity<CommitOperations>) { return kCommitOperations; }
const json::UnionForm& json_form(std::type_identity<CommitBody>) { return kCommitBody; }

std::span<const core::Operation> CommitBody::operations() const noexcept {
  if (const auto* wrapped = std::get_if<CommitOperations>(this)) return wrapped->operations;
  return std::get<std::vector<core::Operation>>(*this);
}

std::optional<std::uint64_t> CommitBody::writeback_run_id() const noexcept {
  if (const auto* wrapped = std::get_if<CommitOperations>(this)) return wrapped->writeback_run_id;
  return std::nullopt;
}

std::expected<CommitBody, json::Error> deserialize_commit_body(std::string_view text) {
  return json::read_json_text<CommitBody>(text, json::kRequestBodyDialect);
}

}  // namespace tabrix::api
