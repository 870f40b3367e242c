/*
 * Answers questions about a request's credential without the caller unpacking the variant: its
 * kind, the person behind it, and the fixed spelling of a service scope.
 */
#include "tabrix-api/credentials/credential.hpp"

#include <algorithm>
#include <array>

namespace tabrix::api {

// credential_kind casts the variant's index straight to the enum, so both lists must keep the same
// order. A new alternative has to be added to both, and the size here raised.
static_assert(std::variant_size_v<RequestCredential> == 9);
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(CredentialKind::NamedServiceGrant),
                                                        RequestCredential>,
                             credential::NamedServiceGrant>);
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(CredentialKind::Scheduler), RequestCredential>,
                             credential::Scheduler>);

CredentialKind credential_kind(const RequestCredential& credential) noexcept {
  return static_cast<CredentialKind>(credential.index());
}

const core::Principal* credential_person(const RequestCredential& credential) noexcept {
  return std::visit(
      [](const auto& c) -> const core::Principal* {
        using C = std::decay_t<decltype(c)>;
        // This grant's person is optional, so it is handled before the general case. The pointer
        // returned points into the credential and is valid only while that lives.
        if constexpr (std::is_same_v<C, credential::NamedServiceGrant>)
          return c.person ? &*c.person : nullptr;
        else if constexpr (requires { c.principal; })
          return &c.principal;
        else
          return nullptr;
      },
      credential);
}

std::string_view canonical_service_name(std::string_view scope) noexcept {
  static constexpr std::array<std::string_view, 7> kScopes = {"runs",      "reports",        "query-datasets",
                                                              "writeback", "zororuds",       "support-copies",
                                                              "directory"};
  const auto found = std::ranges::find(kScopes, scope);
  // The result views a literal from the table, not the argument, so it outlives the input.
  // Matching is exact: "runs" gives "runs", while "Runs" gives "?".
  return found == kScopes.end() ? std::string_view("?") : *found;
}

}  // namespace tabrix::api
