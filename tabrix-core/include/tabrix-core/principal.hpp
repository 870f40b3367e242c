#pragma once
// Who a request acts as: a signed-in person (a `Principal`, read from the person's verified token)
// or a credential bound to one workspace (a public link, an embedded report); and the two small
// vocabularies of access, the role of a person in a workspace and the level of a grant.
//
// Members are declared in the order of the stored documents; members that no operation of the
// core library reads join them with the documents' stored forms.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace tabrix::core {

namespace json {
struct EnumForm;
}

/// A person's role in a workspace. The order is the rank: compare roles with < and >=. Lookups
/// that find no standing answer an empty std::optional<AccountRole>, which ranks below guest, so
/// `role >= AccountRole::Viewer` is false for it, and it is not equal to guest.
enum class AccountRole : std::uint8_t { Guest, Viewer, Editor, Manager, Admin, Owner };

/// The level of a grant on a report or a folder, lowest first.
enum class AccessLevel : std::uint8_t { View, Edit, Manage, Admin };

/// Both are written in JSON as their lower-case words: "guest" … "owner", "view" … "admin".
const json::EnumForm& json_form(std::type_identity<AccountRole>);
const json::EnumForm& json_form(std::type_identity<AccessLevel>);

/// A person's standing in one workspace, as the person's token claims it.
struct Membership {
  std::uint64_t tenant_id = 0;
  AccountRole role = AccountRole::Guest;
  std::optional<std::uint64_t> owner_id;  ///< user id of the workspace's owner
  /// May save query results as a dataset; honoured for editors and managers only.
  bool save_as_dataset = false;
  std::optional<std::string> cell;  ///< the service cell that serves the workspace
  friend bool operator==(const Membership&, const Membership&) = default;
};

/// Present when the person views an embedded report.
struct EmbedScope {
  std::uint64_t tenant_id = 0;  ///< the workspace of the embedded report
  friend bool operator==(const EmbedScope&, const EmbedScope&) = default;
};

/// A signed-in person.
struct Principal {
  std::uint64_t user_id = 0;
  /// Workspaces the person belongs to, as the token lists them (repeats included).
  std::vector<std::uint64_t> tenants;
  /// In token order. Where a workspace is listed more than once the first entry counts, and a
  /// membership always counts over `tenants`.
  std::vector<Membership> memberships;
  std::optional<EmbedScope> embed;
  friend bool operator==(const Principal&, const Principal&) = default;
};

/// A credential that opens one workspace only: a public link, an embedded report and the like.
struct WorkspaceCredential {
  std::uint64_t tenant_id = 0;
  std::optional<std::string> cell;  ///< the service cell that serves the workspace, when known
  friend bool operator==(const WorkspaceCredential&, const WorkspaceCredential&) = default;
};

/// The identity that authentication attaches to a request.
using RequestCredential = std::variant<Principal, WorkspaceCredential>;

}  // namespace tabrix::core
