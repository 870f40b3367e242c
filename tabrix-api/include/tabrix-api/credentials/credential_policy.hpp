#pragma once
// Which kinds of credential a route takes. Every route of the table names one of the eight
// policies below; the route guard holds the request's credential against it before the handler
// runs, and refuses with the policy's code and sentence (or a sentence of the credential kind's
// own) when the kind is not listed.
//
// Constants; safe to read from any thread.

#include <cstdint>
#include <span>
#include <string_view>

namespace tabrix::api {

/// The kinds of request credential; the number is what a policy lists.
enum class CredentialKind : std::uint8_t {
  Person = 0,              ///< a signed-in person
  PublicLink = 1,          ///< the principal built for a public link
  EmbeddedReport = 2,      ///< the principal built for an embedded report
  ServiceGrant = 3,        ///< also the desktop's own front end presenting its launch key
  AskToken = 4,            ///< an Ask delegation, local or signed
  WritebackDelegation = 5,
  NamedServiceGrant = 6,   ///< a grant for one named service
  Unattributed = 7,
  Scheduler = 8,
};

/// One accepted kind; an entry of `NamedServiceGrant` also names its service.
struct PolicyEntry {
  CredentialKind kind = CredentialKind::Person;
  std::string_view service;
};

/// A route's policy: the kinds it takes, in order, and its refusal (status 403).
struct CredentialPolicy {
  std::span<const PolicyEntry> kinds;
  std::string_view code;
  std::string_view message;
  /// The route authenticates its requests itself and takes no kind from the list.
  bool self_authenticating = false;
};

namespace policy_kinds {
inline constexpr PolicyEntry kDefault[] = {{CredentialKind::Person, {}}, {CredentialKind::ServiceGrant, {}}};
inline constexpr PolicyEntry kReportReaders[] = {{CredentialKind::Person, {}},
                                                 {CredentialKind::ServiceGrant, {}},
                                                 {CredentialKind::PublicLink, {}},
                                                 {CredentialKind::EmbeddedReport, {}}};
inline constexpr PolicyEntry kLinkReaders[] = {
    {CredentialKind::Person, {}}, {CredentialKind::ServiceGrant, {}}, {CredentialKind::PublicLink, {}}};
inline constexpr PolicyEntry kDataReaders[] = {{CredentialKind::Person, {}},
                                               {CredentialKind::ServiceGrant, {}},
                                               {CredentialKind::PublicLink, {}},
                                               {CredentialKind::EmbeddedReport, {}},
                                               {CredentialKind::AskToken, {}}};
inline constexpr PolicyEntry kQueryCallers[] = {
    {CredentialKind::Person, {}}, {CredentialKind::ServiceGrant, {}}, {CredentialKind::AskToken, {}}};
inline constexpr PolicyEntry kWritebackService[] = {{CredentialKind::ServiceGrant, {}}};
inline constexpr PolicyEntry kWritebackDelegation[] = {{CredentialKind::WritebackDelegation, {}}};
}  // namespace policy_kinds

inline constexpr std::string_view kWrongCredential = "this route doesn't take that credential";

inline constexpr CredentialPolicy DEFAULT_POLICY{policy_kinds::kDefault, "forbidden", kWrongCredential, false};
inline constexpr CredentialPolicy REPORT_READERS{policy_kinds::kReportReaders, "forbidden", kWrongCredential,
                                                 false};
inline constexpr CredentialPolicy LINK_READERS{policy_kinds::kLinkReaders, "forbidden", kWrongCredential, false};
inline constexpr CredentialPolicy DATA_READERS{policy_kinds::kDataReaders, "forbidden", kWrongCredential, false};
inline constexpr CredentialPolicy QUERY_CALLERS{policy_kinds::kQueryCallers, "forbidden", kWrongCredential, false};
inline constexpr CredentialPolicy SELF_AUTHENTICATED{{}, "forbidden", kWrongCredential, true};
inline constexpr CredentialPolicy WRITEBACK_SERVICE{
    policy_kinds::kWritebackService, "writeback",
    "only the User API's write-back service grant, on the internal listener, can call this route", false};
inline constexpr CredentialPolicy WRITEBACK_DELEGATION{
    policy_kinds::kWritebackDelegation, "writeback",
    "only a write-back delegation, on the internal listener, can run a write action", false};

}  // namespace tabrix::api
