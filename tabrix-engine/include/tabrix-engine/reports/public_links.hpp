#pragma once
// A report's public link token and the tracked recipients of its link.
//
// The token lives on the report's entry of the workspace catalog (`ReportSummary::public_link`);
// a request that carries only the token finds the workspace and report through the link index,
// one small document per token shared by every workspace, "directory/links/{token}.json"
// (`LinkIndexDoc`). The order of writes keeps one promise: every token the catalog names has its
// index. Minting a token therefore
//   1. creates the new token's index, create-only (a failure leaves everything as it was);
//   2. names the token on the catalog through `update_catalog`, which re-applies the change to a
//      fresh catalog after every lost race; when a rival minted a valid token meanwhile, the
//      rival's token stays and the catalog is saved unchanged in that respect;
//   3. only then removes the index that no longer opens anything: the replaced token's, or the
//      own new one when the rival's token was kept. When the catalog change fails, the new index
//      goes (a failure of that removal is ignored). A removal that fails after a successful save
//      is only a warning: the leftover index names a token the catalog no longer carries, so it
//      opens nothing.
//
// A token is expired when its `expiresAt` is present and the request time is at or after it. An
// expired token keeps its place on the catalog, and its index, until the next `ensure_link_token`
// replaces it.
//
// Every operation borrows `engine` until its coroutine ends and may run from many tasks and
// processes at once; the catalog's conditional save alone serialises them. Store failures come
// back as the Store kind; a successful catalog write sends one `catalogChanged` event.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-core/trace.hpp"
#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-engine/engine_error.hpp"
#include "tabrix-engine/reports/sharing.hpp"

namespace tabrix::core::json {
struct RecordForm;
}

namespace tabrix::engine {

class Engine;

/// The link index of one token: which workspace's report it opens. JSON form, always both members
/// in this order: {"tenantId":7,"reportId":21}.
struct LinkIndexDoc {
  std::uint64_t tenant_id = 0;
  std::uint64_t report_id = 0;
  friend bool operator==(const LinkIndexDoc&, const LinkIndexDoc&) = default;
};

const core::json::RecordForm& json_form(std::type_identity<LinkIndexDoc>);

/// "directory/links/{token}.json". The token is used as given: callers pass tokens they minted or
/// that `is_url_safe_token` accepted, so it never carries a "/".
[[nodiscard]] std::string link_index_path(std::string_view token);

/// The most characters (Unicode scalar values, a malformed byte counting as one) of a tracked
/// recipient's label, after trimming.
inline constexpr std::size_t kMaxLinkRecipientLabelChars = 255;

/// One tracked recipient as stored on the link.
struct SavedLinkRecipient {
  std::string tag;  ///< `kTrackedLinkTagLength` URL-safe characters
  core::LinkRecipient recipient;
  friend bool operator==(const SavedLinkRecipient&, const SavedLinkRecipient&) = default;
};

/// One tracked recipient of report `report_id`'s link, as the recipients' list shows it.
struct LinkRecipientRow {
  std::uint64_t report_id = 0;
  std::string tag;
  core::LinkRecipient recipient;
  friend bool operator==(const LinkRecipientRow&, const LinkRecipientRow&) = default;
};

/// Every recipient of `link` (none for no link) of report `report`, ascending by tag.
[[nodiscard]] std::vector<LinkRecipientRow> link_recipient_rows(std::uint64_t report,
                                                                const std::optional<core::PublicLink>& link);

/// The link of report `report` of `tenant` as of `now`, with a valid token. A token that is there
/// and not expired is returned as it is, and nothing is written. Otherwise a new token (43
/// characters from the engine's token source) is minted in the order above. A report without a
/// link first gets one: not enabled, no group, no expiry, set by `caller` at `now`. Replacing a
/// token clears `expiresAt` (disabling the link when it had expired), and sets `createdBy`/`setBy`
/// to `caller` and `createdAt`/`setAt` to `now`. Returns the view of the link as saved (the
/// rival's token when one won).
///
/// Errors: a report absent from the catalog or marked deleted, NotFound "report {report}" (also
/// when that is found only at the catalog change: then the new index is removed); the index's
/// creation failing (an index already under the token included), that store error with nothing
/// changed; the catalog change's errors as `update_catalog`, after removing the new index.
[[nodiscard]] boost::asio::awaitable<std::expected<PublicLinkView, EngineError>> ensure_link_token(
    Engine& engine, std::uint64_t tenant, std::uint64_t report, std::uint64_t caller, core::UtcDateTime now);

/// Gives the link of report `report` of `tenant` a new token whatever it carries, in the minting
/// order above: the new index, the catalog, then the replaced token's index removed. A report
/// without a link first gets one as `ensure_link_token` gives it. The new token clears `expiresAt`
/// (disabling the link when it had expired at `now`; a link that had not keeps `enabled`) and sets
/// `createdBy`/`setBy` to `caller` and `createdAt`/`setAt` to `now`; group, recipients and
/// `openedAt` stay. Returns the view of the link as saved. Errors as `ensure_link_token`'s.
[[nodiscard]] boost::asio::awaitable<std::expected<PublicLinkView, EngineError>> reset_link(
    Engine& engine, std::uint64_t tenant, std::uint64_t report, std::uint64_t caller, core::UtcDateTime now);

/// Adds a tracked recipient of the report's link (no `tag`) or renames the one with `tag` (compared
/// byte for byte). `label` is trimmed of White_Space at both ends; empty or longer than
/// `kMaxLinkRecipientLabelChars` is Invalid "say who the link is for, in up to 255 characters",
/// before anything else is done. Then `ensure_link_token` makes sure the link has a valid token
/// (its errors come back as they are; a token it minted stays even when the rest fails).
///
/// Adding stores {label, createdBy: caller, createdAt: now, openCount 0} under a new tag of
/// `kTrackedLinkTagLength` characters from the token source; renaming sets the label and
/// `updatedAt` to `now` and keeps the rest. A link removed in the meantime is given again as
/// `ensure_link_token` gives a new one, without a token. Errors of the catalog change, with nothing
/// written: NotFound "report {report}" (absent or deleted), NotFound "tracked link {tag}" (a rename
/// of a tag the link lacks), and the other errors of `update_catalog`.
[[nodiscard]] boost::asio::awaitable<std::expected<SavedLinkRecipient, EngineError>> save_link_recipient(
    Engine& engine, std::uint64_t tenant, std::uint64_t report, std::uint64_t caller, core::UtcDateTime now,
    std::string label, std::optional<std::string> tag);

namespace log_events {

/// WARN `tabrix_engine::sharing` "removing a replaced link token's index failed; it opens nothing":
/// tenant, report, error.
extern const core::trace::EventDef kRemovingReplacedLinkIndexFailed;

}  // namespace log_events

}  // namespace tabrix::engine
