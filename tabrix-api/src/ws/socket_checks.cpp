/*
 * Answers the questions a socket's message handling asks before it acts: whether the credential
 * still holds, which workspace is meant, whether a report may be used, and which rows of a dataset
 * its reader may see. Refusals of the access checks come back as plain text, which `send_refusal`
 * can put on the socket. `build_followed_dataset` gathers the rule, the exemption and the field
 * definitions that later filtering of outgoing rows works from. `publish_presence` tells the bus
 * what a socket is showing.
 */
#include "ws/socket_checks.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>

#include "access/access_requests.hpp"
#include "access/authorize.hpp"
#include "access/caches.hpp"
#include "tabrix-auth/trust.hpp"
#include "tabrix-bus/bus.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"

namespace tabrix::api::ws {

namespace asio = boost::asio;

// The issue time goes into both revocation checks, so a revocation can be weighed against when the
// credential was issued. The expiry second itself is already too late: with `exp` 100, the
// credential holds at 99 and not at 100.
bool credential_holds(const auth::TrustStore& trust, const core::Principal& credential, std::int64_t now_seconds) {
  if (auth::is_user_revoked(trust, credential.user_id, credential.iat)) return false;
  // An embed without a client id skips this check and depends on the user check and the expiry
  // alone.
  if (credential.embed && credential.embed->client_id &&
      auth::is_client_revoked(trust, *credential.embed->client_id, credential.iat)) {
    return false;
  }
  return now_seconds < credential.exp;
}

// Empty has two causes: the socket has no credential, or the one it has no longer holds. Only the
// second starts a token refresh, so this call can change the socket's state. Callers should ask
// again for each use instead of keeping an old answer.
std::optional<core::Principal> current_socket_credential(const ApiState& state, SocketHandle& socket) {
  std::optional<core::Principal> credential = socket.socket_credential();
  if (!credential) return std::nullopt;
  // Rounds down to whole seconds: at 100.9 the time counts as 100, so an `exp` of 101 holds until
  // 101 is reached.
  const auto now = std::chrono::floor<std::chrono::seconds>(state.engine->clock().wall_now());
  if (credential_holds(*state.trust, *credential, now.time_since_epoch().count())) return credential;
  socket.begin_token_refresh();
  return std::nullopt;
}

std::uint64_t message_workspace(std::optional<std::uint64_t> owner_id, const core::Principal& credential) noexcept {
  return request_workspace(credential, owner_id);
}

core::UserRef credential_user_ref(const core::Principal& credential) {
  return core::UserRef{credential.user_id, credential.name};
}

// Checks the report at the `needed` level and asks for no dataset's full rows. Only the message of
// a refusal is passed on, so the caller cannot tell the kinds of failure apart.
asio::awaitable<std::expected<void, std::string>> authorize_socket_report(const ApiState& state,
                                                                          const core::Principal& credential,
                                                                          std::uint64_t workspace,
                                                                          std::uint64_t report,
                                                                          core::AccessLevel needed) {
  const AccessRequest request{.all_rows_of = std::nullopt, .target = access_target::Report{report, needed}};
  auto decided = co_await authorize_dataset_access(state, credential, workspace, request);
  if (!decided) co_return std::unexpected(std::move(decided.error().message));
  co_return std::expected<void, std::string>{};
}

namespace {

// Appends to `names` without removing repeats, which is left to `rule_field_names`. An `AllOf` is
// walked through its members to any depth; a rule of a kind not tested here, such as `AllRows`,
// adds nothing.
void collect_field_names(const core::RowFilter& rule, std::vector<std::string>& names) {
  if (const auto* values = std::get_if<core::ValueRules>(&rule)) {
    for (const core::ValueRule& one : values->rules)
      for (const auto& [field, texts] : one) names.push_back(field);
  } else if (const auto* keys = std::get_if<core::KeySet>(&rule)) {
    names.insert(names.end(), keys->key_fields.begin(), keys->key_fields.end());
  } else if (const auto* all = std::get_if<core::AllOf>(&rule)) {
    for (const core::RowFilter& member : all->filters) collect_field_names(member, names);
  }
}

}  // namespace

std::vector<std::string> rule_field_names(const core::RowFilter& rule) {
  std::vector<std::string> names;
  collect_field_names(rule, names);
  // Sorting must come first, because `unique` drops only neighbours that are equal. For example,
  // region, id, region becomes id, region, region and then id, region.
  std::ranges::sort(names);
  const auto repeats = std::ranges::unique(names);
  names.erase(repeats.begin(), repeats.end());
  return names;
}

asio::awaitable<std::expected<FollowedDataset, std::string>> build_followed_dataset(const ApiState& state,
                                                                                    const core::Principal& credential,
                                                                                    std::uint64_t workspace,
                                                                                    std::uint64_t dataset) {
  FollowedDataset view;
  const auto role = role_in_workspace(credential, workspace);
  // An embed carries its person's memberships but none of their standing: exempting an admin's
  // embed would hand it the rows its rule withholds.
  view.row_access_exempt = !credential.embed && role &&
                           (*role == core::AccountRole::Admin || *role == core::AccountRole::Owner);
  // The rule is looked up for exempt readers as well. A failed lookup ends the build here, so it
  // is never mistaken for the missing filter that means all rows below.
  auto access = co_await state.access->lookup_item_access(credential, workspace, dataset);
  if (!access) co_return std::unexpected(std::move(access.error().message));
  view.rule = access->filter ? std::move(*access->filter) : core::RowFilter(core::AllRows{});
  const std::vector<std::string> names = rule_field_names(view.rule);
  auto fields = std::make_shared<std::vector<core::FieldDef>>();
  // A rule that names no field, such as `AllRows`, needs no definitions and so saves the schema
  // read.
  if (!names.empty()) {
    auto schema = co_await engine::load_dataset_schema(*state.engine, workspace, dataset);
    if (!schema) co_return std::unexpected(schema.error().to_string());
    // A name the schema does not have is passed over, so `fields` can be shorter than `names` and
    // must not be matched to it by position.
    for (const std::string& name : names)
      if (const core::FieldDef* field = core::find_field(*schema, name)) fields->push_back(*field);
  }
  view.fields = std::move(fields);
  co_return view;
}

void send_refusal(SocketHandle& socket, std::string text) {
  socket.send_message(ServerMsg{server::Error{std::move(text)}});
}

// Without `shown`, the notice carries no entry, which says that this socket shows no report here.
// The connection id goes along in both cases, so two sockets of one user stay apart.
asio::awaitable<void> publish_presence(const ApiState& state, const SocketHandle& socket,
                                       const core::Principal& credential, std::uint64_t workspace,
                                       std::uint64_t report, std::optional<FollowedReport> shown) {
  std::optional<core::PresenceEntry> entry;
  if (shown)
    entry = core::PresenceEntry{credential.user_id, credential.name, std::move(shown->mode), shown->page_index};
  core::BusMsg notice{core::bus::Presence{workspace, report, socket.connection_id(), std::move(entry)}};
  co_await bus::publish_bus_message(state.bus, std::move(notice));
}

}  // namespace tabrix::api::ws
