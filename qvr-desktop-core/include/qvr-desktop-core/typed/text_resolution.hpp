#pragma once
// The last gate before a read from a source database on this computer (a preview, an import, a
// refresh): the read's query-text reference becomes the one statement that will run, and the read
// is refused unless that statement is approved here. A kept text must be approved for its current
// hash and be a read; a typed text (carried inline by a report, or kept with `typed`) must also be
// approved by the current account for the connection's target (typed_texts.hpp).
//
// The connection's write-back state is read once and no lock is held: an approval taken back
// meanwhile takes effect at the next resolution. A coroutine that borrows the state, the connection
// and the read until it ends.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>

#include "qvr-desktop-core/desktop/desktop_state.hpp"
#include "qvr-connect/desktop/command_result.hpp"
#include "tabrix-core/source/connection.hpp"
#include "tabrix-core/source/source_query.hpp"

namespace qvr::desktop {

/// Characters (Unicode scalar values) of a typed statement, counted untrimmed.
inline constexpr std::size_t kMaxTypedStatementChars = 100'000;

/// Resolves `read`'s text in place; true when the statement that will run is a typed text.
/// - No text: false, `read` unchanged.
/// - `inline`: blank or longer than 100,000 characters "invalidText" "A typed query text has 1 to
///   100,000 characters."; else the statement, its own hash and id 0 (whatever the reference
///   carried), `object` cleared; typed.
/// - A kept text by `queryTextId`, from the state of the connection's owner: "textNotFound",
///   "textPendingReview" (`find_approved_text`), "invalidText" "'{name}' is a write text; a read
///   needs a read text."; else its name, statement, hash and parameters, `object` cleared; typed
///   when the kept text is.
/// - A typed statement the current account has not approved for the target: the refusal of
///   `typed_text_not_approved`. (The read then holds the resolved statement; callers drop it.)
[[nodiscard]] boost::asio::awaitable<std::expected<bool, qvr::connect::CmdError>> resolve_approved_query_text(
    const DesktopState& state, const tabrix::core::Connection& connection, tabrix::core::Query& read);

}  // namespace qvr::desktop
