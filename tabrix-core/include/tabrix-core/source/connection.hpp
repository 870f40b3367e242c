#pragma once
// The stored record of one source connection: its id and name, who owns it, its settings and how
// it signs in. A library keeps each desktop source connection as one such document,
// u{tenant}/connections/{id}.json; the local API's desktop-connection routes and the desktop's
// commands exchange it in the same form.
//
// No record here holds a password: a "password" credential names the user only, and the desktop
// keeps the password in the operating system's credential store under an entry derived from the
// connection id. A password typed into an ODBC connection string or a private key pasted into a
// PEM text is never written (see source_connection.hpp), and reading refusals never quote a text
// they found.
//
// JSON form of a Connection: one flat object, keys in this order:
//   {"connectionId":"c1","name":"Sales","owner":{"kind":"library","workspaceId":7},
//    "sourceType":"postgresql","host":"db","port":5432,"database":"sales",("instance":…,)
//    "tls":{"mode":"strict"},"odbc":{},"timeZone":"","credential":{"kind":"password","user":"ann"}}
// `connectionId`, `name`, `owner` and `sourceType` are required (refused in that order when
// missing); `credential` defaults to {"kind":"integrated"}; the settings keys default as
// ConnectionSpec's do; unknown keys are skipped. Only an object is read ("struct Connection").
// ConnectionOwner is {"kind":"document"} or {"kind":"library","workspaceId":u64}; Credential is
// {"kind":"integrated"}, {"kind":"password","user":…} or {"kind":"none"}. Both take their tag at
// any position, and the array form ["password","ann"], ["none"].
//
// Everything here is pure and safe to call from any thread.

#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>

#include "tabrix-core/source/source_connection.hpp"

namespace tabrix::core {

/// The connection belongs to a report file ("document").
struct DocumentOwner {
  friend bool operator==(const DocumentOwner&, const DocumentOwner&) = default;
};

/// The connection belongs to the library of a workspace ("library").
struct LibraryOwner {
  std::uint64_t workspace_id = 0;
  friend bool operator==(const LibraryOwner&, const LibraryOwner&) = default;
};

/// Who owns a connection.
struct ConnectionOwner : std::variant<DocumentOwner, LibraryOwner> {
  using variant::variant;
};

/// Signs in as the account that runs the program ("integrated").
struct IntegratedCredential {
  friend bool operator==(const IntegratedCredential&, const IntegratedCredential&) = default;
};

/// Signs in as `user`, with the password kept in the credential store ("password").
struct PasswordCredential {
  std::string user;
  friend bool operator==(const PasswordCredential&, const PasswordCredential&) = default;
};

/// Does not sign in ("none").
struct NoCredential {
  friend bool operator==(const NoCredential&, const NoCredential&) = default;
};

/// How a connection signs in; integrated unless told otherwise.
struct Credential : std::variant<IntegratedCredential, PasswordCredential, NoCredential> {
  using variant::variant;
};

/// One source connection as a library stores it.
struct Connection {
  std::string connection_id;
  std::string name;  ///< shown to people
  ConnectionOwner owner;
  ConnectionSpec settings;  ///< its keys stand among the record's own, between owner and credential
  Credential credential;
  friend bool operator==(const Connection&, const Connection&) = default;
};

const json::UnionForm& json_form(std::type_identity<ConnectionOwner>);
const json::UnionForm& json_form(std::type_identity<Credential>);
const json::RecordForm& json_form(std::type_identity<Connection>);

/// The library's record of a connection that a report binding carries: the carried id, name and
/// settings, owned by `owner`, signing in with `credential`. Builds only; stores nothing.
[[nodiscard]] Connection merge_dataset_settings(const PortableConnection& carried, const LibraryOwner& owner,
                                                const Credential& credential);

/// The copy of `connection` that a report binding carries: its id, name and settings, without
/// owner and credential.
[[nodiscard]] PortableConnection portable_connection(const Connection& connection);

}  // namespace tabrix::core
