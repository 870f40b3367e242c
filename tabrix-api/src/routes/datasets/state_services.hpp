#pragma once
// The dataset route services (route_services.hpp) over the API state, for one request: the built
// dataset handlers ask their access questions, take their permits and build their answers through
// it, and it answers them for the person the request acts as.
//
// The handlers ask access by operation kind; the access check (access/authorize.hpp) asks by
// target. `dataset_access_question` maps one onto the other:
// - `ManageDatasets` at workspace scope (creating or deleting a dataset): membership of the
//   workspace, then a role of editor or above, the roles the creator rule serves;
// - `ManageDatasets` naming the dataset (an import that replaces its rows), `ReloadRows` (an
//   incremental reload, which replaces rows too) and `ChangeDataset` with its flag (re-binding or
//   re-shaping it): edit on the dataset and every one of its rows;
// - `ChangeDataset` without the flag and `AppendRows`: edit on the dataset.
// So an editor whom row access restricts may still commit edits to the rows it sees, but may not
// import over, re-bind or re-shape the dataset.
//
// The description is the schema as `check_write_actions` (writeback/action_checks.hpp) marks its
// write actions for the request's principal, and what the caller may write to the rows counts
// only the actions it finds runnable. `held_back_schema_json` and `held_back_editability` hold
// every action back, for callers that cannot check them. The settings answer after a change is `schema_reply_json` (change_helpers.hpp), which drops
// the workspace's catalog entry first. An edit asked with every row is `require_full_dataset_edit`.
//
// One `StateDatasetServices` serves one request, from that request's task only; it borrows
// nothing and may outlive the request's handler.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "access/authorize.hpp"
#include "tabrix-api/routes/datasets/route_services.hpp"
#include "tabrix-api/error.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/workspace/principal.hpp"

namespace tabrix::api {

/// The caller as the dataset handlers see it: the person's user id, and the workspace the request
/// acts in (`request_workspace` of the principal and `owner`); through a public link it may not
/// change anything.
[[nodiscard]] RequestCaller request_caller_of(const core::Principal& principal,
                                              std::optional<std::uint64_t> owner = std::nullopt);

/// The access check's question for one of the handlers' questions (the mapping above). `ManageDatasets` at
/// workspace scope asks the `Workspace` target; its role check is `require_dataset_creator`.
[[nodiscard]] AccessRequest dataset_access_question(const DatasetAccessRequest& request);

/// The sentence of a workspace-scope dataset change refused for a role below editor.
inline constexpr std::string_view kDatasetCreatorsOnly = "only editors and above create or delete datasets";

/// The role check of `ManageDatasets` at workspace scope: `require_role` with `is_editor_or_above`
/// and `kDatasetCreatorsOnly`.
[[nodiscard]] std::expected<void, ApiError> require_dataset_creator(const Access& access);

/// The reason every write action carries while the actions cannot be checked.
inline constexpr std::string_view kWriteActionsUnchecked = "write actions can't be checked on this server yet";

/// The schema's JSON form with every write action marked not runnable: `authorOk` false and
/// `disabledReason` `kWriteActionsUnchecked`.
[[nodiscard]] core::json::Value held_back_schema_json(const core::DatasetSchema& schema);

/// What `caller` may write to the dataset's rows while no write action can be checked:
/// `core::writeback_capabilities` with `may_edit` as its `open` and no action usable.
[[nodiscard]] core::Editability held_back_editability(const core::DatasetSchema& schema, bool may_edit);

/// The services of one request acting as `principal`, over `state`.
class StateDatasetServices final : public DatasetRouteServices {
 public:
  StateDatasetServices(ApiState state, core::Principal principal)
      : state_(std::move(state)), principal_(std::move(principal)) {}

  /// Asks `authorize_dataset_access` the mapped question for the request's principal (the caller
  /// record only names it); an edit asked with every row is `require_full_dataset_edit`.
  boost::asio::awaitable<std::expected<void, ApiError>> authorize_dataset_access(
      const RequestCaller& caller, std::uint64_t workspace, DatasetAccessRequest request) override;

  /// One of the workspace's request permits (state/limits.hpp).
  boost::asio::awaitable<std::expected<RequestPermit, ApiError>> take_tenant_request_permit(
      std::uint64_t workspace) override;

  /// `schema_reply_json` of the schema.
  boost::asio::awaitable<std::expected<core::json::Value, ApiError>> dataset_settings_response(
      const RequestCaller& caller, const core::DatasetSchema& schema, std::uint64_t workspace,
      std::uint64_t dataset) override;

  /// `check_write_actions` (writeback/action_checks.hpp) for the request's principal; a public
  /// link's credential may not edit.
  boost::asio::awaitable<std::expected<WriteActionCheck, ApiError>> check_write_actions(
      const Credential& credential, const core::DatasetSchema& schema, std::uint64_t workspace,
      std::uint64_t dataset, bool may_edit) override;

 private:
  ApiState state_;
  core::Principal principal_;
};

}  // namespace tabrix::api
