#include "tabrix-core/desktop/connection_approvals.hpp"

#include "tabrix-core/json/form.hpp"

namespace tabrix::core {
namespace {

constexpr json::FieldForm kApprovalsDocFields[] = {
    json::field<&ApprovalsDoc::connection_id>("connectionId"),
    json::rest<&ApprovalsDoc::body>(),
};
// A body of any members has no positions, so there is no array form.
constexpr json::RecordForm kApprovalsDoc{
    .expecting = "struct ApprovalsDoc", .fields = kApprovalsDocFields, .array_form = false};

}  // namespace

const json::RecordForm& json_form(std::type_identity<ApprovalsDoc>) { return kApprovalsDoc; }

std::expected<ApprovalsDoc, json::Error> approvals_doc(std::string connection_id, const json::Value& approvals) {
  const auto refused = [](std::string_view got) {
    return std::unexpected(json::Error{json::Error::Category::Data,
                                       "can only flatten structs and maps (got " + std::string(got) + ")", 0, 0, {}});
  };
  switch (approvals.kind()) {
    case json::Value::Kind::Null:
      return ApprovalsDoc{std::move(connection_id), {}};
    case json::Value::Kind::Object: {
      // The record is stored under `connection_id`: an id of the approvals' own would stand beside
      // it a second time, and the stored document would not read back.
      ApprovalsDoc doc{std::move(connection_id), *approvals.if_object()};
      doc.body.erase("connectionId");
      return doc;
    }
    case json::Value::Kind::Bool:
      return refused("a boolean");
    case json::Value::Kind::Unsigned:
    case json::Value::Kind::Signed:
      return refused("an integer");
    case json::Value::Kind::Float:
      return refused("a float");
    case json::Value::Kind::Text:
      return refused("a string");
    case json::Value::Kind::Array:
      return refused("a sequence");
  }
  return refused("a sequence");  // every kind is handled above
}

std::expected<std::string, json::Error> write_connection_approvals(std::string connection_id,
                                                                   const json::Value& approvals) {
  auto doc = approvals_doc(std::move(connection_id), approvals);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return json::write_json_text(*doc);
}

}  // namespace tabrix::core
