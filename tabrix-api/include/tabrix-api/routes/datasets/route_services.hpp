#pragma once
// What a dataset route is given besides the engine: who is calling, and the services of other
// parts of the API that the dataset routes lean on (the access check, the workspace's request
// limit, the settings answer, the write-action description, the storage limit the request runs
// under and the keeping of scheduled jobs). The routes are plain
// functions over these, so that the HTTP server only registers them and tests hand in fakes.
//
// The records are plain values; `DatasetRouteServices` is an interface whose implementations say
// for themselves whether they are safe across threads (the routes call them from the request's
// own task only).

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "tabrix-api/error.hpp"
#include "tabrix-api/state/request_permit.hpp"
#include "tabrix-api/writeback/write_action_check.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-engine/catalog/storage.hpp"
#include "tabrix-engine/dataset_store/dataset_updates.hpp"

namespace tabrix::api {

/// The person a request acts for, as the router resolved it.
struct Person {
  std::uint64_t user_id = 0;
};

/// The credential a request came with, as the router resolved it.
struct Credential {
  /// The user id the credential carries (what run-log entries record as `userId`).
  std::uint64_t user_id = 0;
  /// The workspace a request without `owner` acts in (`request_workspace`, access/access_requests.hpp).
  std::uint64_t workspace = 0;
  /// The credential acts through a public link: it may read what the link shows, never change it.
  bool public_link = false;
};

/// Who makes a request.
struct RequestCaller {
  Person person;
  Credential credential;
};

/// What the caller asks to do with datasets; the access check decides per kind. The numbers are
/// the access check's own.
enum class DatasetAccessKind : std::uint8_t {
  /// Create or delete datasets of the workspace (workspace scope; names no dataset); asked with
  /// the dataset named, replace its rows by an import.
  ManageDatasets = 2,
  /// Change one dataset (names it).
  ChangeDataset = 5,
  /// Append rows to a dataset (names it).
  AppendRows = 9,
  /// Reload part of a dataset's rows incrementally (names it).
  ReloadRows = 13,
};

/// One question to the access check.
struct DatasetAccessRequest {
  DatasetAccessKind kind = DatasetAccessKind::ChangeDataset;
  /// The dataset the request names; none at workspace scope.
  std::optional<std::uint64_t> named_dataset;
  /// The dataset of the route (0 for a route that creates one).
  std::uint64_t dataset = 0;
  bool flag = false;

  friend bool operator==(const DatasetAccessRequest&, const DatasetAccessRequest&) = default;
};

/// The change-one-dataset question that both dataset routes ask (with the flag set).
[[nodiscard]] DatasetAccessRequest change_dataset_request(std::uint64_t dataset);
/// The workspace-scope question that creating and deleting a dataset ask.
[[nodiscard]] DatasetAccessRequest manage_datasets_request(std::uint64_t dataset);

/// The services a dataset route is given. Each returns its result or the `ApiError` that is the
/// route's answer. Arguments are borrowed until the returned coroutine ends.
class DatasetRouteServices {
 public:
  virtual ~DatasetRouteServices() = default;

  /// Whether `caller` may do what `request` asks in `workspace`; a refusal (404 "notFound", 403
  /// "forbidden", ...) is the answer. The routes rely only on success or refusal.
  virtual boost::asio::awaitable<std::expected<void, ApiError>> authorize_dataset_access(
      const RequestCaller& caller, std::uint64_t workspace, DatasetAccessRequest request) = 0;

  /// A place in the workspace's concurrent-request limit, held until the permit is dropped; none in
  /// time is `tenant_request_limit_error()`.
  virtual boost::asio::awaitable<std::expected<RequestPermit, ApiError>> take_tenant_request_permit(
      std::uint64_t workspace) = 0;

  /// The dataset's settings as the binding and rows-policy routes answer them, from the schema as
  /// stored, with the checks of its write actions.
  virtual boost::asio::awaitable<std::expected<core::json::Value, ApiError>> dataset_settings_response(
      const RequestCaller& caller, const core::DatasetSchema& schema, std::uint64_t workspace,
      std::uint64_t dataset) = 0;

  /// The write-action check of the dataset for `credential`: its description (what GET of the
  /// dataset answers) with each write action marked as runnable or not, and what the caller may
  /// write to its rows, which offers nothing unless `may_edit` (the caller's level allows edits).
  virtual boost::asio::awaitable<std::expected<WriteActionCheck, ApiError>> check_write_actions(
      const Credential& credential, const core::DatasetSchema& schema, std::uint64_t workspace,
      std::uint64_t dataset, bool may_edit) = 0;

  /// The hook that keeps the workspace's scheduled jobs in step with a dataset a route changed:
  /// by default the engine's own (`engine::sync_dataset_jobs`); empty when nobody keeps jobs.
  virtual engine::DatasetJobsSync dataset_jobs_sync();

  /// The storage limit `caller`'s request runs under in `workspace`, as the request's allowance
  /// check found it. The versions the request's imports, appends and reloads publish are checked
  /// against it; none (the default) is never refused for storage. The import route asks once per
  /// request, holding its permit, from the request's own task.
  virtual std::optional<engine::StorageLimitScope> storage_limit_scope(const RequestCaller& caller,
                                                                      std::uint64_t workspace) {
    (void)caller;
    (void)workspace;
    return std::nullopt;
  }
};

}  // namespace tabrix::api
