#include "tabrix-api/routes/datasets/state_services.hpp"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/writeback/write_action.hpp"

namespace tabrix::api {

std::uint64_t default_workspace(const core::Principal& principal) noexcept {
  if (principal.link) return principal.link->tenant_id;
  if (principal.embed) return principal.embed->tenant_id;
  for (const core::Membership& m : principal.memberships)
    if (m.role == core::AccountRole::Owner) return m.tenant_id;
  return 0;
}

RequestCaller request_caller_of(const core::Principal& principal) {
  return {Person{principal.user_id},
          Credential{principal.user_id, default_workspace(principal), principal.link.has_value()}};
}

AccessRequest dataset_access_question(const DatasetAccessRequest& request) {
  const std::uint64_t dataset = request.named_dataset.value_or(request.dataset);
  const access_target::Dataset edit{dataset, core::AccessLevel::Edit};
  switch (request.kind) {
    case DatasetAccessKind::ManageDatasets:
      if (!request.named_dataset) return {std::nullopt, access_target::Workspace{}};
      return {dataset, edit};
    case DatasetAccessKind::ReloadRows: return {dataset, edit};
    case DatasetAccessKind::ChangeDataset:
      return {request.flag ? std::optional(dataset) : std::nullopt, edit};
    case DatasetAccessKind::AppendRows: break;
  }
  return {std::nullopt, edit};
}

std::expected<void, ApiError> require_dataset_creator(const Access& access) {
  if (access.role && *access.role >= WorkspaceRole::Editor) return {};
  return std::unexpected(forbidden_error(std::string(kDatasetCreatorsOnly)));
}

core::json::Value held_back_schema_json(const core::DatasetSchema& schema) {
  core::DatasetSchema shown = schema;
  if (shown.writeback) {
    for (core::WriteAction& action : shown.writeback->actions) {
      action.author_ok = false;
      action.disabled_reason = std::string(kWriteActionsUnchecked);
    }
  }
  return core::json::write_json_value(shown);
}

boost::asio::awaitable<std::expected<void, ApiError>> StateDatasetServices::authorize_dataset_access(
    const RequestCaller&, std::uint64_t workspace, DatasetAccessRequest request) {
  const AccessRequest question = dataset_access_question(request);
  auto access = co_await api::authorize_dataset_access(state_, principal_, workspace, question);
  if (!access) co_return std::unexpected(std::move(access.error()));
  if (std::holds_alternative<access_target::Workspace>(question.target)) co_return require_dataset_creator(*access);
  co_return std::expected<void, ApiError>{};
}

boost::asio::awaitable<std::expected<RequestPermit, ApiError>> StateDatasetServices::take_tenant_request_permit(
    std::uint64_t workspace) {
  co_return co_await state_.limits->take_tenant_request_permit(workspace);
}

boost::asio::awaitable<std::expected<core::json::Value, ApiError>> StateDatasetServices::dataset_settings_response(
    const RequestCaller&, const core::DatasetSchema& schema, std::uint64_t, std::uint64_t) {
  co_return held_back_schema_json(schema);
}

boost::asio::awaitable<std::expected<core::json::Value, ApiError>> StateDatasetServices::check_write_actions(
    const Credential&, const core::DatasetSchema& schema, std::uint64_t, std::uint64_t) {
  co_return held_back_schema_json(schema);
}

}  // namespace tabrix::api
