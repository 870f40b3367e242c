/*
 * Answers the access, permit and reply questions of the dataset handlers for the one principal a
 * request acts as. A question asked by kind of operation is first turned into one about a target,
 * and the form of that target then decides which check runs. The remaining services hand the
 * stored state and principal to the shared route helpers. Two free functions give the schema and
 * the editability with all write actions held back.
 */
#include "routes/datasets/state_services.hpp"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "routes/datasets/change_helpers.hpp"
#include "routes/steps.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/writeback/write_action.hpp"
#include "tabrix-core/dataset/writeback.hpp"
#include "writeback/action_checks.hpp"

namespace tabrix::api {

RequestCaller request_caller_of(const core::Principal& principal, std::optional<std::uint64_t> owner) {
  return {Person{principal.user_id},
          Credential{principal.user_id, request_workspace(principal, owner), principal.link.has_value()}};
}

AccessRequest dataset_access_question(const DatasetAccessRequest& request) {
  // A named dataset wins over the request's own for every kind: with `dataset` 5 and
  // `named_dataset` 7 the question is about 7.
  const std::uint64_t dataset = request.named_dataset.value_or(request.dataset);
  constexpr core::AccessLevel kEdit = core::AccessLevel::Edit;
  switch (request.kind) {
    case DatasetAccessKind::ManageDatasets:
      if (!request.named_dataset) return workspace_target_request();
      return dataset_target_request(dataset, kEdit, true);
    case DatasetAccessKind::ReloadRows: return dataset_target_request(dataset, kEdit, true);
    case DatasetAccessKind::ChangeDataset: return dataset_target_request(dataset, kEdit, request.flag);
    // Leaves the switch for the plain edit question below. There is no default case, so a new kind
    // without its own case would also end up with that weaker question, which does not ask for
    // every row.
    case DatasetAccessKind::AppendRows: break;
  }
  return dataset_target_request(dataset, kEdit);
}

std::expected<void, ApiError> require_dataset_creator(const Access& access) {
  return require_role(access, is_editor_or_above, kDatasetCreatorsOnly);
}

core::json::Value held_back_schema_json(const core::DatasetSchema& schema) {
  // The marks are set on a copy, since the caller's schema is const and must keep its real action
  // states.
  core::DatasetSchema shown = schema;
  if (shown.writeback) {
    for (core::WriteAction& action : shown.writeback->actions) {
      action.author_ok = false;
      action.disabled_reason = std::string(kWriteActionsUnchecked);
    }
  }
  return core::json::write_json_value(shown);
}

core::Editability held_back_editability(const core::DatasetSchema& schema, bool may_edit) {
  return core::writeback_capabilities(
      schema, may_edit, [](const core::WriteAction&) { return false; }, {});
}

boost::asio::awaitable<std::expected<void, ApiError>> StateDatasetServices::authorize_dataset_access(
    const RequestCaller&, std::uint64_t workspace, DatasetAccessRequest request) {
  const AccessRequest question = dataset_access_question(request);
  // Decided from the mapped question, not from the request's kind, so any mapping that asks for
  // edit with every row takes the stricter path without a change here.
  if (const auto* dataset = std::get_if<access_target::Dataset>(&question.target);
      dataset != nullptr && dataset->needed == core::AccessLevel::Edit && question.all_rows_of == dataset->id)
    co_return co_await require_full_dataset_edit(state_, principal_, workspace, dataset->id);
  // The `api::` prefix is needed: inside the class the bare name finds this member function, not
  // the free one. The same holds for `check_write_actions` below.
  auto access = co_await api::authorize_dataset_access(state_, principal_, workspace, question);
  if (!access) co_return std::unexpected(std::move(access.error()));
  // A workspace question only proves membership, so creating or deleting datasets needs the role
  // check on top; a dataset question is already complete.
  if (std::holds_alternative<access_target::Workspace>(question.target)) co_return require_dataset_creator(*access);
  co_return std::expected<void, ApiError>{};
}

boost::asio::awaitable<std::expected<RequestPermit, ApiError>> StateDatasetServices::take_tenant_request_permit(
    std::uint64_t workspace) {
  co_return co_await take_request_permit(state_, workspace);
}

boost::asio::awaitable<std::expected<core::json::Value, ApiError>> StateDatasetServices::dataset_settings_response(
    const RequestCaller&, const core::DatasetSchema& schema, std::uint64_t workspace, std::uint64_t dataset) {
  co_return co_await schema_reply_json(state_, principal_, schema, workspace, dataset);
}

boost::asio::awaitable<std::expected<WriteActionCheck, ApiError>> StateDatasetServices::check_write_actions(
    const Credential& credential, const core::DatasetSchema& schema, std::uint64_t workspace, std::uint64_t dataset,
    bool may_edit) {
  // Both conditions must hold: a caller with `may_edit` true who came through a public link still
  // gets false.
  const bool open = may_edit && !credential.public_link;
  co_return co_await api::check_write_actions(state_, principal_, workspace, dataset, schema, open);
}

}  // namespace tabrix::api
