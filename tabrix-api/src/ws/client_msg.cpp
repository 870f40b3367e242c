/*
 * Describes client messages to the JSON reader as constant tables and reads socket text through
 * them. Record tables tie struct members to JSON names, the variant table ties each tag to its
 * payload type, and the `json_form` overloads give out the table for a type. Order matters:
 * `ClientTag` values serve as indexes both into `ClientMsg` and into the variant table, so the
 * enum, the variant's alternatives and the table rows must be changed together.
 */
#include "ws/client_msg.hpp"

#include "tabrix-core/json/form.hpp"

namespace tabrix::api::ws {
// Named apart: the sources of a unity batch share one translation unit.
namespace client_msg_form {

namespace json = core::json;
using json::field;
using json::FieldForm;
using json::RecordForm;

// `ownerId` is the one optional member; the defaulted ones take their defaults only when absent.
constexpr FieldForm kReportRefFields[] = {
    field<&ReportRef::report_id>("reportId"),
    field<&ReportRef::owner_id>("ownerId"),
};
constexpr RecordForm kReportRef{"struct ReportRef", kReportRefFields};

// The rows follow the struct's declaration order, which a message written as an array depends on;
// add or move a member in both places.
constexpr FieldForm kSubscribeFields[] = {
    field<&Subscribe::report_id>("reportId"),
    field<&Subscribe::owner_id>("ownerId"),
    field<&Subscribe::dataset_ids>("datasetIds").defaulted(),
    field<&Subscribe::mode>("mode").defaulted(),
    field<&Subscribe::page_index>("pageIndex").defaulted(),
};
constexpr RecordForm kSubscribe{"struct Subscribe", kSubscribeFields};

// `mode` is not defaulted here, so {"reportId": 7} is a complete Subscribe but not a complete
// PresenceUpdate.
constexpr FieldForm kPresenceUpdateFields[] = {
    field<&PresenceUpdate::report_id>("reportId"),
    field<&PresenceUpdate::owner_id>("ownerId"),
    field<&PresenceUpdate::mode>("mode"),
    field<&PresenceUpdate::page_index>("pageIndex").defaulted(),
};
constexpr RecordForm kPresenceUpdate{"struct PresenceUpdate", kPresenceUpdateFields};

constexpr FieldForm kDatasetRefFields[] = {
    field<&DatasetRef::dataset_id>("datasetId"),
    field<&DatasetRef::owner_id>("ownerId"),
};
constexpr RecordForm kDatasetRef{"struct DatasetRef", kDatasetRefFields};

// Every tag carries a payload, records included: a bare tag is refused as a unit variant where a
// newtype variant was due.
constexpr json::VariantForm kClientMsgVariants[] = {
    json::newtype_variant<std::string>("auth", "Auth"),
    json::newtype_variant<Subscribe>("subscribe", "Subscribe"),
    json::newtype_variant<ReportRef>("unsubscribe", "Unsubscribe"),
    json::newtype_variant<DatasetRef>("subscribeDataset", "SubscribeDataset"),
    json::newtype_variant<DatasetRef>("unsubscribeDataset", "UnsubscribeDataset"),
    json::newtype_variant<PresenceUpdate>("presence", "Presence"),
    json::newtype_variant<ReportRef>("lockRequest", "LockRequest"),
    json::newtype_variant<ReportRef>("lockRelease", "LockRelease"),
    json::newtype_variant<ReportRef>("editRequest", "EditRequest"),
    json::newtype_variant<ReportRef>("lockBreak", "LockBreak"),
    json::newtype_variant<bool>("heartbeat", "Heartbeat"),
};
// In the external style the tag is the key around the payload, as in {"lockRequest": {"reportId":
// 7}}.
constexpr json::UnionForm kClientMsg =
    json::union_form<ClientMsg>("ClientMsg", json::UnionStyle::External, {}, kClientMsgVariants);

}  // namespace client_msg_form

namespace json = core::json;

// These overloads return references to constants with static storage, so a caller may keep them
// for the life of the program.
const json::RecordForm& json_form(std::type_identity<ReportRef>) { return client_msg_form::kReportRef; }
const json::RecordForm& json_form(std::type_identity<Subscribe>) { return client_msg_form::kSubscribe; }
const json::RecordForm& json_form(std::type_identity<PresenceUpdate>) { return client_msg_form::kPresenceUpdate; }
const json::RecordForm& json_form(std::type_identity<DatasetRef>) { return client_msg_form::kDatasetRef; }
const json::UnionForm& json_form(std::type_identity<ClientMsg>) { return client_msg_form::kClientMsg; }

// The index is not checked, so `tag` must be a declared enumerator. `LockRequest` has the value 6
// and picks the seventh row, "lockRequest".
std::string_view client_tag_text(ClientTag tag) noexcept {
  return client_msg_form::kClientMsgVariants[static_cast<std::size_t>(tag)].tag;
}

// The dialect is local, so the setting holds for this read alone.
std::expected<ClientMsg, json::Error> read_client_msg(std::string_view text) {
  json::Dialect dialect;
  dialect.typed_variant_keys = true;
  return json::read_json_text<ClientMsg>(text, dialect);
}

}  // namespace tabrix::api::ws
