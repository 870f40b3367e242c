/*
 * Runs a dataset's stored query again through its connection and describes the result. The
 * schema's binding must hold a kept database read; its query is copied and resolved against the
 * approved texts, the target of the reload is worked out, and the password, if the connection uses
 * one, is fetched off the calling thread. All of this goes into one import request. Failures
 * become plain messages, which callers can record as the outcome of the run.
 */
#include "qvr-desktop-core/refresh/refresh_read.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <utility>
#include <variant>

#include "platform/secret_bytes.hpp"
#include "qvr-desktop-core/typed/text_resolution.hpp"
#include "qvr-desktop-core/connections/connection_secrets.hpp"
#include "qvr-desktop-core/refresh/read_outcome.hpp"
#include "qvr-desktop-core/refresh/reload_request.hpp"
#include "tabrix-engine/engine.hpp"

namespace qvr::desktop {

namespace core = tabrix::core;

// Returns a copy of the source and its connection, or nothing unless the binding is kept, comes
// from a query over a local connection with an id, and has every parameter filled. A parameter
// counts as filled by a value or by a default.
std::optional<KeptDatabaseRead> kept_database_read(const core::DatasetBinding& binding) {
  if (binding.mode != core::BindingMode::Kept || !binding.source) return std::nullopt;
  const auto* query = std::get_if<core::QuerySource>(&*binding.source);
  if (query == nullptr) return std::nullopt;
  const auto* local = std::get_if<core::LocalConnection>(&query->connection);
  if (local == nullptr || local->connection_id.empty()) return std::nullopt;
  const bool unfilled = std::ranges::any_of(query->query.parameters, [](const core::QueryParameter& parameter) {
    return !parameter.value && !parameter.has_default;
  });
  if (unfilled) return std::nullopt;
  return KeptDatabaseRead{*query, *local};
}

boost::asio::awaitable<RefreshOutcome> read_dataset_for_refresh(const RefreshServices& services,
                                                               core::Connection connection, const DesktopState& state,
                                                               const core::DatasetSchema& schema,
                                                               std::string summary_prefix, std::uint64_t owner,
                                                               bool reload_everything) {
  const std::optional<KeptDatabaseRead> kept = kept_database_read(schema.binding);
  if (!kept) co_return std::unexpected(std::string(kNotKeptReadMessage));
  core::Query read = kept->source.query;
  auto resolving = resolve_approved_query_text(state, connection, read);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::unexpected(std::move(resolved.error().message));

  connect::ImportTarget target = reload_request_for_read(schema, reload_everything);
  const bool incremental_rule = std::holds_alternative<core::IncrementalRule>(schema.binding.reload);

  // Held in this frame to the end, so it is wiped however the read ends, a dropped task included.
  std::optional<platform::SecretBytes> secret;
  // Other credentials look up no stored password. If none is found, the import is started without
  // one.
  if (std::holds_alternative<core::PasswordCredential>(connection.credential)) {
    auto reading = read_connection_secret_off_thread(state.host().engine()->blocking_pool(), services.credentials,
                                                     connection.connection_id, state.current_account_number());
    secret = co_await std::move(reading);
  }
  std::optional<std::span<const std::uint8_t>> secret_view;
  // The view borrows the bytes of `secret`, which therefore must stay alive and unmoved until the
  // import has ended.
  if (secret) {
    const std::string_view bytes = secret->view();
    secret_view = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }

  // `connection` and `read` are moved out here, so whatever needs them, such as the credential
  // check above, has to come before.
  qvr::connect::ImportRunRequest request{.client = state.local_api_client(),
                                         .owner = owner,
                                         .connection = std::move(connection),
                                         .secret = secret_view,
                                         .read = std::move(read),
                                         .limits = kRefreshReadLimits,
                                         .target = std::move(target)};
  auto importing = qvr::connect::run_import(services.import, std::move(request));
  auto imported = co_await std::move(importing);
  if (!imported) co_return std::unexpected(std::move(imported.error().message));
  co_return describe_read_outcome(*imported, summary_prefix, incremental_rule);
}

}  // namespace qvr::desktop
