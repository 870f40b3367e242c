#pragma once
// The one way the desktop reads and changes a connection's write-back state on this computer (its
// query texts with their approvals, and the write actions waiting for approval or holding one):
// the document "u{owner}/connections/{id}.approvals.json" of the library's store, read with its
// version and changed through the engine's one read-modify-write loop (`update_json_document`),
// each attempt checking that the connection exists, as `save_connection_approvals` does, and a
// saved change announced as that announces it.
//
// Changes are read-modify-write with a save on condition of the version read: no lock is held
// across an attempt, the loser of a race reads again and applies its change again to the fresh
// state, so concurrent changes all survive. Six attempts with no pause between them bound the work
// under steady contention; then "version". Nothing is written before the conditional save and a
// refused save writes nothing, so a failed update leaves the document as the last writer left it.
//
// The owner is the workspace whose library holds the connection, or the computer tenant
// (9,000,000,000,000) when none is given.
//
// Every operation is a coroutine that borrows its store or engine until it ends; any number may
// run at once from any threads' tasks.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "qvr-connect/desktop/command_result.hpp"
#include "qvr-connect/desktop/connection_writeback.hpp"
#include "tabrix-store/document_store.hpp"
#include "tabrix-store/object_version.hpp"

namespace tabrix::engine {
class Engine;
}

namespace qvr::desktop {

/// The most attempts of one update.
inline constexpr int kWritebackUpdateAttempts = 6;

/// A state with the version it was read at; none when nothing was stored.
struct VersionedWriteback {
  qvr::connect::ConnectionWriteback state;
  std::optional<tabrix::store::ObjectVersion> version;
};

/// The state of connection `connection_id` under `owner` (the computer tenant when none) with its
/// version. Refusals: a malformed id "badRequest" "a connection id is 1-128 of [A-Za-z0-9_-]"
/// before the store is touched; a failed read, or bytes that are no approvals document, by the
/// engine error (`command_error_from_engine`: "failed" with its description); a document whose
/// lists do not read, "damaged" with the reader's text. Nothing stored is the empty state without
/// a version; whether the connection exists is not looked at.
[[nodiscard]] boost::asio::awaitable<std::expected<VersionedWriteback, qvr::connect::CmdError>>
load_connection_writeback_versioned(const tabrix::store::DocumentStore& store, std::optional<std::uint64_t> owner,
                                    std::string connection_id);

/// As above, without the version: for readers that change nothing.
[[nodiscard]] boost::asio::awaitable<std::expected<qvr::connect::ConnectionWriteback, qvr::connect::CmdError>>
load_connection_writeback(const tabrix::store::DocumentStore& store, std::optional<std::uint64_t> owner,
                          std::string connection_id);

/// A change of one attempt: edits the freshly loaded state in place, or refuses (nothing is then
/// saved and the update ends with the refusal). It may run up to six times, each time on a fresh
/// state, so it must depend only on its arguments and that state.
using WritebackChange = std::function<std::expected<void, qvr::connect::CmdError>(qvr::connect::ConnectionWriteback&)>;

/// Loads, changes and saves on condition of the version read, up to six attempts; gives the state
/// as saved. Refusals: a load's or the change's as they are; an encoding failure "failed"; no
/// connection record "connectionNotFound" "That connection isn't on this computer."; six lost
/// races "version" "The connection's approvals kept changing; try again."; any other save failure
/// by the engine error. The first update of a connection creates its document.
[[nodiscard]] boost::asio::awaitable<std::expected<qvr::connect::ConnectionWriteback, qvr::connect::CmdError>>
update_connection_writeback(tabrix::engine::Engine& engine, std::optional<std::uint64_t> owner,
                            std::string connection_id, WritebackChange change);

/// The state as saved with what the change gave on the attempt that was saved.
template <class R>
struct UpdatedWriteback {
  qvr::connect::ConnectionWriteback state;
  R result;
};

/// As above for a change that gives a result of its own (the text it saved, say): `change` takes
/// the state and gives `std::expected<R, CmdError>`.
template <class F, class R = typename std::invoke_result_t<F&, qvr::connect::ConnectionWriteback&>::value_type>
[[nodiscard]] boost::asio::awaitable<std::expected<UpdatedWriteback<R>, qvr::connect::CmdError>>
update_connection_writeback_with(tabrix::engine::Engine& engine, std::optional<std::uint64_t> owner,
                                 std::string connection_id, F change) {
  std::optional<R> result;
  WritebackChange step = [&](qvr::connect::ConnectionWriteback& state) -> std::expected<void, qvr::connect::CmdError> {
    auto given = change(state);
    if (!given) return std::unexpected(std::move(given.error()));
    result = std::move(*given);
    return {};
  };
  auto saved = co_await update_connection_writeback(engine, owner, std::move(connection_id), std::move(step));
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  co_return UpdatedWriteback<R>{std::move(*saved), std::move(*result)};
}

}  // namespace qvr::desktop
