#pragma once
// The read that brings a kept copy of a database read up to date: the dataset's source is queried
// again through its connection on this computer and the rows go to the dataset through the
// program's own local API, as an import of an existing dataset. The scheduled runner and a refresh
// on request both read this way; they record the outcome themselves (refresh_record.hpp).
//
// The read is refused before anything is looked up or sent unless the dataset still is a kept copy
// of a database read through a connection kept here (`kept_database_read`): a read-through dataset,
// one filled from another dataset, a replay, a QVQL script or a spreadsheet, and a query through
// the gateway would otherwise be claimed, fail and be tried again on every schedule. The query text
// is resolved against the approvals of this computer (typed/text_resolution.hpp) before any
// password is read, so an unapproved text never makes a sign-in. The read puts no binding of its
// own on the dataset: whatever ends it, the binding stays as it was.
//
// A password is read only for a connection that signs in with one, through the credential store on
// the engine's blocking pool, and is held in `platform::SecretBytes` until the read ends however it
// ends (also when the awaiting task is dropped), so its bytes are wiped on every path; no error
// text or log record carries it.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/credential_store.hpp"
#include "qvr-connect/import/import_run.hpp"
#include "qvr-desktop-core/desktop/desktop_state.hpp"
#include "qvr-desktop-core/refresh/read_outcome.hpp"
#include "qvr-desktop-core/refresh/reload_request.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "qvr-connect/desktop/source_read.hpp"
#include "tabrix-core/source/connection.hpp"
#include "tabrix-core/source/dataset_binding.hpp"

namespace qvr::desktop {

/// What refreshes draw on besides the desktop state; shared by any number of reads.
struct RefreshServices {
  /// Where connection passwords are kept ("connection:{id}:{account}").
  std::shared_ptr<const platform::CredentialStore> credentials;
  /// How the import opens the source, times the read and names the import.
  qvr::connect::ImportRunServices import;
};

/// The limits of every refresh read: the import's defaults, never the caller's.
inline constexpr qvr::connect::Limits kRefreshReadLimits{
    .max_rows = 10'000'000, .max_bytes = 4'294'967'296ULL, .timeout_secs = 3600};

/// "it is no longer a kept copy of a database read"
inline constexpr std::string_view kNotKeptReadMessage = "it is no longer a kept copy of a database read";

/// A refresh's ending: the read's outcome, or the message the run is recorded with as failed.
using RefreshOutcome = std::expected<RefreshReadOutcome, std::string>;

/// The parts of a binding that make it a kept copy of a database read.
struct KeptDatabaseRead {
  const tabrix::core::QuerySource& source;
  /// The connection kept on this computer; its `connection_id` is not empty.
  const tabrix::core::LocalConnection& connection;
};

/// The query source and local connection of `binding` when it is a kept copy of a database read:
/// mode `kept`, a `query` source through a `local` connection with a non-empty id, and every
/// parameter of the query with a value or `hasDefault`; none otherwise. Whether it has a refresh
/// schedule is not looked at. The references point into `binding`.
[[nodiscard]] std::optional<KeptDatabaseRead> kept_database_read(const tabrix::core::DatasetBinding& binding);

/// Reads the source of the dataset `schema` describes into it again, with the stored connection
/// record `connection` (a copy), under the owner number `owner` (the library's tenant) on every
/// request to the local API (`state.local_api_client()`), within `kRefreshReadLimits`. The import
/// target is the dataset with `reload_request_for_read(schema, reload_everything)`.
///
/// Gives the outcome summarised by `describe_read_outcome` (beginning with `summary_prefix`:
/// "Refreshed", "Reloaded everything", "Refreshed on its schedule"; ": every row read again" when
/// the binding keeps an incremental rule that this read replaced), with the import's rows, removed
/// rows and the reload kind it applied. Fails with a message alone:
/// - not a kept copy of a database read (`kept_database_read`): `kNotKeptReadMessage`, before any
///   text is resolved, any secret is read or any request is sent;
/// - a query text not approved here: the refusal's message (`resolve_approved_query_text`);
/// - the import's failure: its message (its kind is dropped).
/// A missing password is passed on as none, so the source refuses the sign-in.
///
/// `services`, `state` and `schema` are borrowed until the returned coroutine ends; safe to run
/// for several datasets at once. Holds no lock while it waits.
[[nodiscard]] boost::asio::awaitable<RefreshOutcome> read_dataset_for_refresh(
    const RefreshServices& services, tabrix::core::Connection connection, const DesktopState& state,
    const tabrix::core::DatasetSchema& schema, std::string summary_prefix, std::uint64_t owner,
    bool reload_everything);

}  // namespace qvr::desktop
