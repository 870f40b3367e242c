/*
 * Gives the JSON forms of a connection, its owner and its credential, and converts between a full
 * connection and the portable one that travels with a dataset. The portable form drops owner and
 * credential, and merge_dataset_settings puts both back from what the caller supplies.
 */
#include "tabrix-core/source/connection.hpp"

#include "tabrix-core/json/form.hpp"

namespace tabrix::core {
namespace {

using json::field;
using json::FieldForm;
using json::RecordForm;

constexpr FieldForm kLibraryFields[] = {field<&LibraryOwner::workspace_id>("workspaceId")};
constexpr RecordForm kLibrary{"struct variant ConnectionOwner::Library", kLibraryFields};
constexpr json::VariantForm kOwnerVariants[] = {
    json::unit_variant("document", "Document"),
    json::variant("library", "Library", kLibrary),
};
constexpr json::UnionForm kOwner =
    json::union_form<ConnectionOwner>("ConnectionOwner", json::UnionStyle::Internal, "kind", kOwnerVariants);

// The user name is the one member with a key, so a password is not part of the credential's JSON.
constexpr FieldForm kPasswordFields[] = {field<&PasswordCredential::user>("user")};
constexpr RecordForm kPassword{"struct variant Credential::Password", kPasswordFields};
constexpr json::VariantForm kCredentialVariants[] = {
    json::unit_variant("integrated", "Integrated"),
    json::variant("password", "Password", kPassword),
    json::unit_variant("none", "None"),
};
constexpr json::UnionForm kCredential =
    json::union_form<Credential>("Credential", json::UnionStyle::Internal, "kind", kCredentialVariants);

// The settings are flattened: their keys stand beside connectionId and name instead of in an
// object of their own, so a key used in the settings must not repeat one of these.
constexpr FieldForm kConnectionFields[] = {
    field<&Connection::connection_id>("connectionId"),
    field<&Connection::name>("name"),
    field<&Connection::owner>("owner"),
    json::flatten<&Connection::settings>(),
    field<&Connection::credential>("credential").defaulted(),
};
// Connection settings can contain secrets, so refusals do not quote the texts they found.
constexpr RecordForm kConnection{
    .expecting = "struct Connection", .fields = kConnectionFields, .array_form = false, .hide_found_texts = true};

}  // namespace

const json::UnionForm& json_form(std::type_identity<ConnectionOwner>) { return kOwner; }
const json::UnionForm& json_form(std::type_identity<Credential>) { return kCredential; }
const json::RecordForm& json_form(std::type_identity<Connection>) { return kConnection; }

Connection merge_dataset_settings(const PortableConnection& carried, const LibraryOwner& owner,
                                  const Credential& credential) {
  // Filled by position, in the declared order of Connection. Owner and credential come from the
  // arguments because the carried connection has neither.
  return Connection{carried.connection_id, carried.name, owner, carried.settings, credential};
}

PortableConnection portable_connection(const Connection& connection) {
  return PortableConnection{connection.connection_id, connection.name, connection.settings};
}

}  // namespace tabrix::core
