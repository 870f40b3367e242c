/*
 * Turns each message from the bus into cache drops, hub updates and messages to the sockets
 * concerned. `relay_bus_message` picks the handler by message type, and engine events branch once
 * more in `relay_engine`. Handlers that drop caches do so before they queue messages, so a client
 * reacting to a message does not race the drop. What a socket gets of a dataset change depends on
 * its view, which is read under its state lock; sending comes after that lock is released, because
 * it takes the same lock.
 */
#include "ws/relay.hpp"
#include "ws/socket_auth.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tabrix-core/storage/record.hpp"
#include "tabrix-core/storage/record_filter.hpp"

namespace tabrix::api::ws {
namespace {

using Recipients = std::vector<std::shared_ptr<SocketHandle>>;

/// Whether the record's members, read under the view's fields, pass its rule.
bool view_admits(const FollowedDataset& view, const core::json::Object& row) {
  // Must come before the check of the fields, as a view of all rows passes even when it has none.
  if (std::holds_alternative<core::AllRows>(view.rule)) return true;
  // Without fields the rule cannot be evaluated, so the row counts as hidden.
  if (std::holds_alternative<core::NoRows>(view.rule) || !view.fields) return false;
  core::Record record;
  // Rows name their members by field name, while the record is keyed by field id. Members that
  // match no field are ignored, and a field missing from the row stays absent from the record.
  for (const core::FieldDef& field : *view.fields)
    if (const core::json::Value* value = row.find(field.name)) record.fields[field.field_id] = *value;
  return core::filter_matches(view.rule, *view.fields, record);
}

// Only a boolean true marks a deletion; a missing mark, or one of another type, does not.
bool is_deleted_row(const core::json::Object& row) {
  const core::json::Value* mark = row.find("__deleted");
  const bool* flag = mark ? mark->if_bool() : nullptr;
  return flag && *flag;
}

// Keeps just the id, the version and the deletion mark, so no field value of a hidden row leaks. A
// member missing from the row becomes a default value.
core::json::Object deletion_stub(const core::json::Object& row) {
  const auto member = [&](std::string_view name) {
    const core::json::Value* value = row.find(name);
    return value ? *value : core::json::Value();
  };
  core::json::Object stub;
  // Matches the three appends below, whose names are distinct.
  stub.reserve(3);
  stub.push_back_unchecked("__rowId", member("__rowId"));
  stub.push_back_unchecked("__version", member("__version"));
  stub.push_back_unchecked("__deleted", true);
  return stub;
}

void queue_on_all(const Recipients& sockets, const ServerMsg& msg) {
  for (const auto& socket : sockets) socket->send_message(msg);
}

// A missing time and one that cannot be converted both give none, and a mirrored lock without an
// expiry is never listed as expired. The cast brings the time to the system clock's own precision.
std::optional<std::chrono::system_clock::time_point> lock_expiry_time(const std::optional<core::UtcDateTime>& at) {
  if (!at) return std::nullopt;
  const auto sys = at->to_sys_time();
  if (!sys) return std::nullopt;
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(*sys);
}

// Sockets that see all rows share one serialized text; the others each get a message with their
// own filtered rows. A follower without a view gets nothing.
void relay_records(WsHub& hub, const core::events::RecordsChanged& e, AccessCaches& caches) {
  caches.forget_dataset_lists(e.tenant, e.dataset_id);
  const ItemKey key{e.tenant, e.dataset_id};
  static const core::RowObjects kNoRows;
  // An event may carry no records; filtered sockets then get an empty list, while the shared text
  // passes on the missing value as it is.
  const core::RowObjects& records = e.records ? *e.records : kNoRows;
  SharedText shared;
  for (const auto& socket : hub.dataset_followers(e.tenant, e.dataset_id)) {
    // Nothing: no view; an empty optional inside: the shared text; else the socket's own rows.
    std::optional<std::optional<core::RowObjects>> own = socket->with_state([&](const SocketState& s) {
      std::optional<std::optional<core::RowObjects>> out;
      const auto view = s.dataset_views.find(key);
      if (view == s.dataset_views.end()) return out;
      if (std::holds_alternative<core::AllRows>(view->second.rule))
        out.emplace();
      else
        out.emplace(filter_changed_records(records, view->second));
      // The rows are filtered under the state lock, so the rule cannot change half way through a
      // batch.
      return out;
    });
    if (!own) continue;
    if (!*own) {
      // Written when the first socket needs it, so nothing is serialized when every follower is
      // filtered.
      if (!shared)
        shared = std::make_shared<const std::string>(write_server_msg(
            ServerMsg{server::RecordsChanged{e.tenant, e.dataset_id, e.generation, e.manifest_version, e.records}}));
      socket->send_text(shared);
      continue;
    }
    auto rows = std::make_shared<const core::RowObjects>(std::move(**own));
    socket->send_message(
        ServerMsg{server::RecordsChanged{e.tenant, e.dataset_id, e.generation, e.manifest_version, std::move(rows)}});
  }
}

// Withdraws the rows of each view bound by the rules and tells its socket. An exempt view keeps
// its rule and its socket hears nothing, as the change does not affect what it sees.
void relay_row_access(WsHub& hub, const core::events::RowAccessChanged& e, AccessCaches& caches) {
  caches.forget_row_rules(e.tenant, e.dataset_id);
  const ItemKey key{e.tenant, e.dataset_id};
  const ServerMsg msg{server::RowAccessChanged{e.tenant, e.dataset_id, e.generation, e.manifest_version}};
  for (const auto& socket : hub.dataset_followers(e.tenant, e.dataset_id)) {
    const bool exempt = socket->with_state([&](SocketState& s) {
      const auto view = s.dataset_views.find(key);
      // A follower without a view has nothing to reset but is still told.
      if (view == s.dataset_views.end()) return false;
      if (view->second.row_access_exempt) return true;
      // Reset before the message is queued: from here on record changes reach the socket as stubs
      // only, until a view with a new rule is set.
      reset_dataset_view(view->second);
      return false;
    });
    if (!exempt) socket->send_message(msg);
  }
}

// The branch is chosen at compile time for each event type, and a type without a branch is
// ignored. The cast reaches the variant that the event derives from.
void relay_engine(WsHub& hub, const core::EngineEvent& event, AccessCaches& caches) {
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::same_as<E, core::events::RecordsChanged>) {
          relay_records(hub, e, caches);
        } else if constexpr (std::same_as<E, core::events::DatasetReplaced>) {
          caches.forget_dataset_lists(e.tenant, e.dataset_id);
          queue_on_all(hub.dataset_followers(e.tenant, e.dataset_id),
                      ServerMsg{server::DatasetReplaced{e.tenant, e.dataset_id, e.generation, e.manifest_version}});
        } else if constexpr (std::same_as<E, core::events::RowAccessChanged>) {
          relay_row_access(hub, e, caches);
        } else if constexpr (std::same_as<E, core::events::DefinitionChanged>) {
          // Both caches hang on the report's definition: the datasets it uses and its current
          // version.
          caches.forget_report_datasets(e.tenant, e.report_id);
          caches.forget_current_report(e.tenant, e.report_id);
          queue_on_all(hub.report_followers(e.tenant, e.report_id),
                      ServerMsg{server::DefinitionChanged{e.tenant, e.report_id, e.version, e.by}});
        } else if constexpr (std::same_as<E, core::events::CatalogChanged>) {
          // The access re-checks that follow decide on a freshly loaded catalog.
          caches.forget_catalog(e.tenant);
        }
      },
      static_cast<const core::EngineEvent::variant&>(event));
}

// Tells followers who edited the dataset, but gives the counts only to a view of every row, since
// they would reveal edits to hidden rows.
void relay_edited(WsHub& hub, const core::bus::DatasetEdited& m) {
  const ItemKey key{m.tenant, m.dataset_id};
  for (const auto& socket : hub.dataset_followers(m.tenant, m.dataset_id)) {
    // Nothing: no view; else whether the counts may be told.
    const std::optional<bool> counts = socket->with_state([&](const SocketState& s) -> std::optional<bool> {
      const auto view = s.dataset_views.find(key);
      if (view == s.dataset_views.end()) return std::nullopt;
      return sees_every_row(view->second);
    });
    if (!counts) continue;
    std::optional<core::EditCounts> edits;
    if (*counts) edits = m.edits;
    socket->send_message(
        ServerMsg{server::DatasetEdited{m.tenant, m.dataset_id, m.by, edits, m.generation, m.manifest_version}});
  }
}

// Takes over a lock's new state, tells the report's followers and then renews the presence list,
// which shows who holds the lock.
void relay_lock(WsHub& hub, const core::bus::Lock& m) {
  std::optional<LockMirrorEntry> entry;
  if (m.holder) entry = LockMirrorEntry{*m.holder, lock_expiry_time(m.expires_at)};
  // Set before the broadcast at the end, because `presence_list` reads the mirror to mark the
  // holder.
  hub.set_lock_mirror(m.tenant, m.report_id, std::move(entry));
  const ItemKey key{m.tenant, m.report_id};
  for (const auto& socket : hub.report_followers(m.tenant, m.report_id)) {
    std::optional<bool> broken;
    // Only the connection that lost the lock forgets it and is told `broken`; the others get the
    // new holder with `broken` unset. Both happen only if that connection still follows the
    // report.
    if (m.broken_connection && *m.broken_connection == socket->connection_id()) {
      broken = true;
      socket->with_state([&](SocketState& s) { s.held_locks.erase(key); });
    }
    socket->send_message(ServerMsg{server::LockChanged{m.tenant, m.report_id, m.holder, broken}});
  }
  hub.broadcast_presence(m.tenant, m.report_id);
}

// The sockets are collected first, since `begin_token_refresh` locks each state that the filter
// has just read.
void begin_refresh_where(WsHub& hub, const std::function<bool(const SocketState&)>& which) {
  for (const auto& socket : hub.sockets_where(which)) socket->begin_token_refresh();
}

// Clears what is kept for the workspace, then closes each socket that follows something in it. A
// socket that follows reports there gets one `accessRevoked` for each; one that follows only
// datasets is just closed.
void relay_tenant_deleted(WsHub& hub, const core::bus::TenantDeleted& m, AccessCaches& caches) {
  caches.forget_workspace_caches(m.tenant);
  hub.forget_workspace(m.tenant);
  for (const auto& socket :
       hub.sockets_where([&](const SocketState& s) { return follows_anything_in_workspace(s, m.tenant); })) {
    // The ids are copied out so that the messages can be queued without the state lock.
    const std::vector<std::uint64_t> reports = socket->with_state([&](const SocketState& s) {
      std::vector<std::uint64_t> out;
      for (const auto& [key, followed] : s.followed_reports)
        if (key.first == m.tenant) out.push_back(key.second);
      return out;
    });
    for (const std::uint64_t report : reports) socket->send_message(ServerMsg{server::AccessRevoked{m.tenant, report}});
    socket->close_socket(std::string(close_reason::kWorkspaceDeleted));
  }
}

// Each grant is a pair of report and user: for (7, 42), only sockets of user 42 that follow report
// 7 are told and closed, while other users on that report stay.
void relay_grants_revoked(WsHub& hub, const core::bus::GrantsRevoked& m, AccessCaches& caches) {
  caches.forget_catalog(m.tenant);
  for (const auto& [report, user] : m.grants) {
    for (const auto& socket : hub.report_followers(m.tenant, report)) {
      // A socket without a credential has no user id, which compares unequal to any user.
      if (socket->socket_user_id() != user) continue;
      socket->send_message(ServerMsg{server::AccessRevoked{m.tenant, report}});
      socket->close_socket(std::string(close_reason::kAccessRevoked));
    }
  }
}

// Reaches each socket of a listed user, whatever it follows, and leaves sockets without a
// credential out.
void relay_account_changed(WsHub& hub, const core::bus::AccountChanged& m) {
  const auto of_listed = [&](const SocketState& s) {
    return s.credential && std::ranges::find(m.users, s.credential->user_id) != m.users.end();
  };
  queue_on_all(hub.sockets_where(of_listed), ServerMsg{server::AccountChanged{m.tenant}});
}

}  // namespace

// An exemption counts like a rule that admits all rows, whatever rule the view holds.
bool sees_every_row(const FollowedDataset& view) noexcept {
  return view.row_access_exempt || std::holds_alternative<core::AllRows>(view.rule);
}

// Returns one row for each input row, in the same order. If row 7 passes the rule, row 8 fails it
// and row 9 is deleted, the result is 7 in full and stubs for 8 and 9. A row edited out of the
// view thus disappears at the client, which cannot tell this from a deletion.
core::RowObjects filter_changed_records(const core::RowObjects& records, const FollowedDataset& view) {
  core::RowObjects out;
  out.reserve(records.size());
  for (const core::json::Object& row : records)
    out.push_back(!is_deleted_row(row) && view_admits(view, row) ? row : deletion_stub(row));
  return out;
}

// Runs to its end without suspending, so the effects of one message are complete when it returns.
// Message types without a branch are ignored.
void relay_bus_message(WsHub& hub, const core::BusMsg& msg, AccessCaches& caches) {
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::same_as<M, core::bus::Engine>) {
          relay_engine(hub, m.event, caches);
        } else if constexpr (std::same_as<M, core::bus::DatasetEdited>) {
          relay_edited(hub, m);
        } else if constexpr (std::same_as<M, core::bus::Lock>) {
          relay_lock(hub, m);
        } else if constexpr (std::same_as<M, core::bus::EditRequested>) {
          // The holder's socket lives in one process only; every other process finds none.
          if (const auto socket = hub.find_socket(m.holder_connection))
            socket->send_message(ServerMsg{server::EditRequested{m.tenant, m.report_id, m.by}});
        } else if constexpr (std::same_as<M, core::bus::Presence>) {
          // Broadcast only on a visible change: a repeated presence just renews its time, so
          // regular heartbeats do not flood the report's followers.
          if (hub.set_presence(m.tenant, m.report_id, m.connection, m.entry)) hub.broadcast_presence(m.tenant, m.report_id);
        } else if constexpr (std::same_as<M, core::bus::Revoked>) {
          // The sockets stay open and are asked for a new token, with their messages held until it
          // arrives.
          begin_refresh_where(hub, [&](const SocketState& s) { return s.credential && s.credential->user_id == m.user_id; });
        } else if constexpr (std::same_as<M, core::bus::ClientRevoked>) {
          // Matches embedded credentials issued for this client; a credential without an `embed`
          // part is never selected.
          begin_refresh_where(hub, [&](const SocketState& s) {
            return s.credential && s.credential->embed && s.credential->embed->client_id == m.client_id;
          });
        } else if constexpr (std::same_as<M, core::bus::RefreshAll>) {
          begin_refresh_where(hub, is_authenticated);
        } else if constexpr (std::same_as<M, core::bus::Reauth>) {
          (void)reauth_socket(hub, m.connection, m.principal);
        } else if constexpr (std::same_as<M, core::bus::TenantDeleted>) {
          relay_tenant_deleted(hub, m, caches);
        } else if constexpr (std::same_as<M, core::bus::GrantsRevoked>) {
          relay_grants_revoked(hub, m, caches);
        } else if constexpr (std::same_as<M, core::bus::AccountChanged>) {
          relay_account_changed(hub, m);
        }
      },
      static_cast<const core::BusMsg::variant&>(msg));
}

}  // namespace tabrix::api::ws
