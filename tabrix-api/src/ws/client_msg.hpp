#pragma once
// What a client sends over the API's WebSocket: one JSON object with one member, whose key is the
// message's tag and whose value its payload. Every tag carries a payload ("heartbeat" a boolean
// whose value means nothing); records may be given as objects or as arrays of their members in
// declaration order. The records are only read: the server never sends them.
//
// The socket's `DatasetRef` is not the stored documents' `core::DatasetRef` (which has a home and
// a workspace): it names a dataset to follow, by its number within its workspace.
//
// Pure values; safe to read from any thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "tabrix-core/json/error.hpp"

namespace tabrix::core::json {
struct RecordForm;
struct UnionForm;
}  // namespace tabrix::core::json

namespace tabrix::api::ws {

/// A report, within a workspace.
struct ReportRef {
  std::uint64_t report_id = 0;
  /// The workspace that owns the report; none: the workspace of the socket's own credential.
  std::optional<std::uint64_t> owner_id;
  friend bool operator==(const ReportRef&, const ReportRef&) = default;
};

/// Follow a report, with some of the datasets it binds, and show this socket's presence on it.
struct Subscribe {
  std::uint64_t report_id = 0;
  std::optional<std::uint64_t> owner_id;  ///< as in ReportRef
  /// Datasets of the report followed with it, repeats kept as given.
  std::vector<std::uint64_t> dataset_ids;
  std::string mode = "dash";  ///< the presence mode other followers see; any text
  std::uint32_t page_index = 0;
  friend bool operator==(const Subscribe&, const Subscribe&) = default;
};

/// A new presence of this socket on a followed report.
struct PresenceUpdate {
  std::uint64_t report_id = 0;
  std::optional<std::uint64_t> owner_id;  ///< as in ReportRef
  std::string mode;                       ///< required, unlike Subscribe's; any text
  std::uint32_t page_index = 0;
  friend bool operator==(const PresenceUpdate&, const PresenceUpdate&) = default;
};

/// A dataset to follow or stop following. Id 0 reads; following it is refused by the hub.
struct DatasetRef {
  std::uint64_t dataset_id = 0;
  std::optional<std::uint64_t> owner_id;  ///< as in ReportRef
  friend bool operator==(const DatasetRef&, const DatasetRef&) = default;
};

/// The tags of a client message, in declaration order: the index of each in `ClientMsg`.
enum class ClientTag : std::uint8_t {
  Auth,                ///< std::string: a bearer token, an embed token or the desktop launch key
  Subscribe,           ///< Subscribe
  Unsubscribe,         ///< ReportRef
  SubscribeDataset,    ///< DatasetRef
  UnsubscribeDataset,  ///< DatasetRef
  Presence,            ///< PresenceUpdate
  LockRequest,         ///< ReportRef
  LockRelease,         ///< ReportRef
  EditRequest,         ///< ReportRef
  LockBreak,           ///< ReportRef
  Heartbeat,           ///< bool, whose value means nothing
};

/// One client message: the alternative at the index of its tag holds the payload. Several tags
/// share a payload type, so a message is made and read by its tag, not by the payload's type:
///   ClientMsg m = make_client_msg<ClientTag::LockRequest>(ReportRef{7});
///   if (m.tag() == ClientTag::LockRequest) use(m.get<ClientTag::LockRequest>());
struct ClientMsg : std::variant<std::string, Subscribe, ReportRef, DatasetRef, DatasetRef, PresenceUpdate, ReportRef,
                                ReportRef, ReportRef, ReportRef, bool> {
  using variant::variant;

  [[nodiscard]] ClientTag tag() const noexcept { return static_cast<ClientTag>(index()); }
  /// The payload; requires `tag() == T`.
  template <ClientTag T>
  [[nodiscard]] const auto& get() const {
    return std::get<static_cast<std::size_t>(T)>(*this);
  }
};

/// A message of tag T carrying `payload`.
template <ClientTag T, class P>
[[nodiscard]] ClientMsg make_client_msg(P&& payload) {
  return ClientMsg(std::in_place_index<static_cast<std::size_t>(T)>, std::forward<P>(payload));
}

/// The text of one client message's tag: "auth", "subscribe", … "heartbeat".
[[nodiscard]] std::string_view client_tag_text(ClientTag tag) noexcept;

const core::json::RecordForm& json_form(std::type_identity<ReportRef>);
const core::json::RecordForm& json_form(std::type_identity<Subscribe>);
const core::json::RecordForm& json_form(std::type_identity<PresenceUpdate>);
const core::json::RecordForm& json_form(std::type_identity<DatasetRef>);
const core::json::UnionForm& json_form(std::type_identity<ClientMsg>);

/// Reads the text of one socket frame as a client message: the one object, then only white space
/// ("trailing characters" otherwise). A refusal's `to_string()` is the text the hub hands back to
/// the client, with the line and column where reading stopped.
[[nodiscard]] std::expected<ClientMsg, core::json::Error> read_client_msg(std::string_view text);

}  // namespace tabrix::api::ws
