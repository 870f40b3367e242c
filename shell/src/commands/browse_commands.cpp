// Browsing a connection's databases, objects and their descriptions.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "commands/command_bodies.hpp"
#include "commands/source_session.hpp"
#include "ipc/arg_read.hpp"
#include "platform/secret_bytes.hpp"
#include "ipc/frame.hpp"
#include "qvr-connect/drivers/connect_source.hpp"
#include "qvr-connect/import/object_candidates.hpp"
#include "qvr-connect/query/object_name.hpp"
#include "qvr-desktop-core/command_error.hpp"
#include "qvr-desktop-core/desktop/desktop_state.hpp"
#include "tabrix-core/source/connection.hpp"
#include "tabrix-core/source/source_query.hpp"
#include "tabrix-core/text/text.hpp"

namespace qvr::shell::detail {

namespace {

namespace asio = boost::asio;
namespace connect = qvr::connect;
namespace core = tabrix::core;

/// A read-only session without the certificate probe of the connection test: a browsing failure
/// never carries a certificate, not even the one a driver attaches to a pin that does not match.
asio::awaitable<OpenedSession> browse_open(const App& app, const core::Connection& connection,
                                           const std::optional<platform::SecretBytes>& secret) {
  auto opening = open_source_session(app, connection, secret);
  auto opened = co_await std::move(opening);
  // error() may be read only after a failed open, hence the check; an open session passes through
  // unchanged.
  if (!opened) opened.error().certificate.reset();
  co_return opened;
}

// The failures of browsing pass through here, those of the driver and those made in this file
// alike, so that each gets its kind text in the same way.
BodyResult browse_failure(connect::ConnectorError error) {
  return std::unexpected(desktop::with_kind_text(std::move(error)));
}

/// The question a browsing command asks of its open session.
using BrowseQuestion = std::function<asio::awaitable<BodyResult>(connect::SourceSession&)>;

/// What every browsing command shares: the secret, `before_connect` (a refusal there ends the
/// command before any connection), the session, the question, then the session dropped. The
/// secret is wiped as soon as the session is open unless `keep_secret`, then at the answer.
asio::awaitable<BodyResult> browse_connection(const App& app, const core::Connection& connection,
                                              const BrowseQuestion& ask, bool keep_secret = false,
                                              const std::function<std::optional<connect::ConnectorError>()>&
                                                  before_connect = {}) {
  auto reading = connection_password(app, connection);
  std::optional<platform::SecretBytes> secret = co_await std::move(reading);
  // An empty std::function tests false, so commands that pass no check go straight to the session.
  // A check may also prepare data for the question: connection_resolve fills its candidates here,
  // which works only because this runs before `ask`.
  if (before_connect) {
    if (auto refused = before_connect()) co_return browse_failure(std::move(*refused));
  }
  auto opening = browse_open(app, connection, secret);
  auto session = co_await std::move(opening);
  // Stands before the check of `session`, so that a failed open drops the secret as well. With
  // `keep_secret` it lives until this coroutine's frame is destroyed.
  if (!keep_secret) secret.reset();
  if (!session) co_return browse_failure(std::move(session.error()));
  // The question is a lambda coroutine, which reads its captures from the closure and not from its
  // own frame. The closure behind `ask` must therefore live until the await below is over; the
  // calling command's frame holds it.
  auto asking = ask(**session);
  BodyResult answer = co_await std::move(asking);
  // Resets the pointer held inside the expected, not the expected itself, so the session is let go
  // before the answer is handed back.
  session->reset();
  co_return answer;
}

}  // namespace

asio::awaitable<BodyResult> connection_databases(std::shared_ptr<const App> app, IpcCall& call) {
  QVR_SHELL_ASYNC_ARG(core::Connection, connection, "connection");
  const BrowseQuestion ask = [](connect::SourceSession& session) -> asio::awaitable<BodyResult> {
    auto listing = session.list_databases();
    auto databases = co_await std::move(listing);
    if (!databases) co_return browse_failure(std::move(databases.error()));
    // The list has its own writer, so the success answer is put together by hand. An empty list is
    // a success too.
    co_return IpcAnswer{IpcAnswerKind::Success, write_string_list(*databases)};
  };
  // Call and await must stay in one expression. browse_connection keeps its parameters as
  // references, and the default `before_connect` is a temporary that dies at the end of the full
  // expression; storing the awaitable first and awaiting it later would leave that reference
  // dangling.
  co_return co_await browse_connection(*app, connection, ask);
}

asio::awaitable<BodyResult> connection_objects(std::shared_ptr<const App> app, IpcCall& call) {
  QVR_SHELL_ASYNC_ARG(core::Connection, connection, "connection");
  const BrowseQuestion ask = [](connect::SourceSession& session) -> asio::awaitable<BodyResult> {
    auto listing = session.list_database_objects();
    auto objects = co_await std::move(listing);
    if (!objects) co_return browse_failure(std::move(objects.error()));
    std::vector<core::ObjectRef> refs;
    refs.reserve(objects->size());
    // The names are moved out of the listing, which is not read again; hence the non-const loop
    // variable.
    for (connect::SourceObject& object : *objects) refs.push_back({std::move(object.name), object.kind});
    co_return json_answer(refs);
  };
  co_return co_await browse_connection(*app, connection, ask);
}

asio::awaitable<BodyResult> connection_describe(std::shared_ptr<const App> app, IpcCall& call) {
  QVR_SHELL_ASYNC_ARG(core::Connection, connection, "connection");
  QVR_SHELL_ASYNC_ARG(core::ObjectRef, object, "object");
  const BrowseQuestion ask = [&object](connect::SourceSession& session) -> asio::awaitable<BodyResult> {
    // The name is checked inside the question, once the session is open, so a failure to connect
    // is reported ahead of a malformed name.
    if (!connect::parse_object_name(object.name)) {
      co_return browse_failure(
          connect::connect_error(connect::ConnectorErrorKind::objectNotAllowed, "The object name is malformed."));
    }
    auto describing = session.describe_object(object, object.type);
    auto description = co_await std::move(describing);
    if (!description) co_return browse_failure(std::move(description.error()));
    // There are three outcomes: an error, a success with nothing in it, and a description. The
    // empty success becomes a failure here, while connection_resolve takes it as a reason to try
    // the next kind.
    if (!*description) {
      co_return browse_failure(connect::connect_error(connect::ConnectorErrorKind::objectNotAllowed,
                                                      "This account cannot see that object."));
    }
    co_return json_answer(**description);
  };
  co_return co_await browse_connection(*app, connection, ask);
}

// Finds what a bare name stands for: the candidates are worked out before connecting, then
// described one by one until the first that exists.
asio::awaitable<BodyResult> connection_resolve(std::shared_ptr<const App> app, IpcCall& call) {
  QVR_SHELL_ASYNC_ARG(core::Connection, connection, "connection");
  QVR_SHELL_ASYNC_ARG(std::string, name, "name");
  std::vector<connect::ObjectName> candidates;
  // An error returned here ends the command without a connection; nullopt lets it go on with
  // `candidates` filled.
  const auto find_candidates = [&]() -> std::optional<connect::ConnectorError> {
    auto found = connect::object_candidates(connection, name);
    if (!found) return std::move(found.error());
    candidates = std::move(*found);
    return std::nullopt;
  };
  const BrowseQuestion ask = [&](connect::SourceSession& session) -> asio::awaitable<BodyResult> {
    constexpr core::ObjectKind kKinds[] = {core::ObjectKind::Table, core::ObjectKind::View,
                                           core::ObjectKind::Procedure};
    // The kinds are the inner loop, so an earlier candidate wins whatever its kind: a procedure
    // under the first name is answered before a table under the second. Two candidates take at
    // most 2 x 3 = 6 descriptions, and a view under the first name is found on the second. With no
    // candidates the loop is skipped and the failure below is the answer.
    for (const connect::ObjectName& candidate : candidates) {
      // The reference says Table for all three tries; the kind being tried goes in as the separate
      // argument.
      const core::ObjectRef ref{connect::fmt_object_name(candidate), core::ObjectKind::Table};
      for (const core::ObjectKind kind : kKinds) {
        auto describing = session.describe_object(ref, kind);
        auto description = co_await std::move(describing);
        // An error ends the search at once; only an empty description moves on to the next kind or
        // candidate.
        if (!description) co_return browse_failure(std::move(description.error()));
        if (*description) co_return json_answer(**description);
      }
    }
    // The message shows the name without its surrounding white space, while object_candidates was
    // given it as it came.
    co_return browse_failure(connect::connect_error(
        connect::ConnectorErrorKind::objectNotAllowed,
        "No table, view or procedure called " + std::string(core::trim_white_space(name)) +
            " that this account can read. Check the name and its schema."));
  };
  // `find_candidates` becomes a temporary std::function here, so this await must not be split from
  // the call either. `true` keeps the secret through all the descriptions.
  co_return co_await browse_connection(*app, connection, ask, true, find_candidates);
}

}  // namespace qvr::shell::detail
