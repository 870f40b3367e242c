/*
 * Holds the JSON tables of the report, link, favourite and sharing bodies, each a list of member
 * rows wrapped in a named record. The row's marks and the member's type together decide what an
 * absent key means: `defaulted()` gives a default, an optional reads as none, and anything else is
 * refused as missing. The overloads at the end are how the JSON module gets from a record type to
 * its table.
 */
#include "bodies/report_bodies.hpp"

#include "tabrix-core/json/date_time_form.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/given_member.hpp"

namespace tabrix::api {
namespace {

namespace json = core::json;
using json::field;
using json::FieldForm;
using json::RecordForm;

// The struct's initial `View` is no fallback: {"expiresAt":null} is refused for its missing `mode`
// rather than granting view access.
constexpr FieldForm kGrantBodyFields[] = {
    field<&GrantBody::mode>("mode"),
    field<&GrantBody::expires_at>("expiresAt"),
};
constexpr RecordForm kGrantBody{"struct GrantBody", kGrantBodyFields};

constexpr FieldForm kCreateBodyFields[] = {
    field<&CreateBody::name>("name").defaulted(),
    field<&CreateBody::expires_at>("expiresAt"),
    field<&CreateBody::source>("source"),
    field<&CreateBody::datasets>("datasets").defaulted(),
};
constexpr RecordForm kCreateBody{"struct CreateBody", kCreateBodyFields};

// The order decides which missing key is named: {"reportId":42} is refused for `grant`. It also
// tells the two ids apart in the array form, where ["g",7,42] is workspace 7 and report 42;
// swapping their rows would exchange them silently, as both are u64.
constexpr FieldForm kSupportCopyBodyFields[] = {
    field<&SupportCopyBody::grant>("grant"),
    field<&SupportCopyBody::source_tenant_id>("sourceTenantId"),
    field<&SupportCopyBody::report_id>("reportId"),
};
constexpr RecordForm kSupportCopyBody{"struct CopyBody", kSupportCopyBodyFields};

constexpr FieldForm kExpiryBodyFields[] = {
    json::must_be_given(field<&ExpiryBody::expires_at>("expiresAt")),
};
constexpr RecordForm kExpiryBody{"struct ExpiryBody", kExpiryBodyFields};

constexpr FieldForm kLabelBodyFields[] = {
    field<&LabelBody::label>("label").defaulted(),
};
constexpr RecordForm kLabelBody{"struct LabelBody", kLabelBodyFields};

// Both ids are u64 here too, so [3,9] means workspace 3, report 9 only by row order.
constexpr FieldForm kFavoriteKeyFields[] = {
    field<&FavoriteKey::tenant_id>("tenantId"),
    field<&FavoriteKey::report_id>("reportId"),
};
constexpr RecordForm kFavoriteKey{"struct FavoriteKey", kFavoriteKeyFields};

// Not defaulted, so {} is refused while {"favorites":[]} reads as an empty order.
constexpr FieldForm kOrderBodyFields[] = {
    field<&OrderBody::favorites>("favorites"),
};
constexpr RecordForm kOrderBody{"struct OrderBody", kOrderBodyFields};

// An absent `editedFromVersion` reads the same as a sent 0, so the two cannot be told apart after
// reading.
constexpr FieldForm kSaveBodyFields[] = {
    field<&SaveBody::definition>("definition"),
    field<&SaveBody::edited_from_version>("editedFromVersion").defaulted(),
    field<&SaveBody::folder_id>("folderId"),
};
constexpr RecordForm kSaveBody{"struct SaveBody", kSaveBodyFields};

// `enabled` must be sent although the struct starts it at false, so a body that forgets it is
// refused and does not switch the link off.
constexpr FieldForm kPublicBodyFields[] = {
    field<&PublicBody::enabled>("enabled"),
    field<&PublicBody::group_id>("groupId"),
    field<&PublicBody::expires_at>("expiresAt"),
};
constexpr RecordForm kPublicBody{"struct PublicBody", kPublicBodyFields};

constexpr FieldForm kEmbedBodyFields[] = {
    field<&EmbedBody::signed_in>("signedIn"),
    field<&EmbedBody::origins>("origins").defaulted(),
};
constexpr RecordForm kEmbedBody{"struct EmbedBody", kEmbedBodyFields};

// The codec keeps three cases apart: {} leaves `folder_id` none, {"folderId":null} makes it a
// present none, and {"folderId":7} holds 7. Without the codec a null would read like an absent
// key, and a move to the top level would be lost.
constexpr FieldForm kMetaBodyFields[] = {
    field<&MetaBody::name>("name"),
    field<&MetaBody::folder_id>("folderId").skip_if_empty().codec<read_folder_move, write_folder_move>(),
};
constexpr RecordForm kMetaBody{"struct MetaBody", kMetaBodyFields};

}  // namespace

const RecordForm& json_form(std::type_identity<GrantBody>) { return kGrantBody; }
const RecordForm& json_form(std::type_identity<CreateBody>) { return kCreateBody; }
const RecordForm& json_form(std::type_identity<SupportCopyBody>) { return kSupportCopyBody; }
const RecordForm& json_form(std::type_identity<ExpiryBody>) { return kExpiryBody; }
const RecordForm& json_form(std::type_identity<LabelBody>) { return kLabelBody; }
const RecordForm& json_form(std::type_identity<FavoriteKey>) { return kFavoriteKey; }
const RecordForm& json_form(std::type_identity<OrderBody>) { return kOrderBody; }
const RecordForm& json_form(std::type_identity<SaveBody>) { return kSaveBody; }
const RecordForm& json_form(std::type_identity<PublicBody>) { return kPublicBody; }
const RecordForm& json_form(std::type_identity<EmbedBody>) { return kEmbedBody; }
const RecordForm& json_form(std::type_identity<MetaBody>) { return kMetaBody; }

}  // namespace tabrix::api
