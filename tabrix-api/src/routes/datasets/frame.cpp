/*
 * Holds the small steps that dataset routes share before their operation runs: choosing the
 * workspace, reading the path id, describing the access wanted, checking a role, and settling the
 * read version and replay arguments. A step that can refuse returns the refusal as its unexpected
 * value, so the caller can stop there and answer with it. `path_id` refuses with a finished plain
 * text response, the other refusing steps with an `ApiError`.
 */
#include "tabrix-api/routes/datasets/frame.hpp"

#include <fmt/format.h>

#include <utility>

#include "tabrix-api/state/api_state.hpp"
#include "tabrix-api/state/limits.hpp"

namespace tabrix::api {

// An explicit owner wins, then a link's tenant, then an embed's, then the first membership with
// the Owner role; 0 means none applied. This only picks the number: whether the person may use
// that workspace is for the access step to decide.
std::uint64_t request_workspace(const core::Principal& principal, std::optional<std::uint64_t> owner) noexcept {
  if (owner) return *owner;
  if (principal.link) return principal.link->tenant_id;
  if (principal.embed) return principal.embed->tenant_id;
  for (const core::Membership& m : principal.memberships)
    if (m.role == core::AccountRole::Owner) return m.tenant_id;
  return 0;
}

ApiError dataset_not_found_error(std::uint64_t dataset) {
  return {404, "notFound", fmt::format("dataset {}", dataset), {}};
}

std::expected<void, ApiError> check_dataset_id(std::uint64_t dataset) {
  if (dataset == 0) return std::unexpected(dataset_not_found_error(0));
  return {};
}

std::expected<std::uint64_t, http::Response> path_id(const RouteRequest& request, std::string_view name) {
  // An absent capture becomes empty text, so it goes through the same parse as a present one
  // instead of needing its own branch.
  const std::string_view text = request.capture(name).value_or(std::string_view());
  std::uint64_t out = 0;
  if (auto read = read_param_text(text, out); !read) {
    std::string why = "Failed to deserialize the path: `" + std::string(name) + "`: " + std::string(read.error());
    return std::unexpected(http::text_response(400, http::kPlainText, std::move(why)));
  }
  return out;
}

namespace frame_detail {
// Gives one entry per name in the order of `names`, empty where the header is absent, so a caller
// can match values by position. The values are copies and do not depend on `fields` afterwards.
std::vector<std::optional<std::string>> header_values(const http::Fields& fields,
                                                      std::span<const std::string_view> names) {
  std::vector<std::optional<std::string>> out;
  out.reserve(names.size());
  for (const std::string_view name : names) {
    const auto value = fields.first(name);
    out.push_back(value ? std::optional<std::string>(*value) : std::nullopt);
  }
  return out;
}
}  // namespace frame_detail

AccessRequest dataset_target_request(std::uint64_t dataset, core::AccessLevel needed, bool every_row) {
  return {every_row ? std::optional(dataset) : std::nullopt, access_target::Dataset{dataset, needed}};
}

AccessRequest workspace_target_request() { return {std::nullopt, access_target::Workspace{}}; }

// Relies on the `AccountRole` enumerators being declared in rising rank, as does the check below;
// an enumerator added out of order would change who passes. Having no role fails.
bool is_editor_or_above(std::optional<core::AccountRole> role) noexcept {
  return role && *role >= core::AccountRole::Editor;
}

bool is_admin_or_owner(std::optional<core::AccountRole> role) noexcept {
  return role && *role >= core::AccountRole::Admin;
}

std::expected<void, ApiError> require_role(const Access& access, RoleRule rule, std::string_view sentence) {
  if (rule(access.role)) return {};
  return std::unexpected(forbidden_error(std::string(sentence)));
}

boost::asio::awaitable<std::expected<RequestPermit, ApiError>> take_request_permit(const ApiState& state,
                                                                                  std::uint64_t workspace) {
  co_return co_await state.limits->take_tenant_request_permit(workspace);
}

boost::asio::awaitable<std::expected<ReadVersion, ApiError>> resolve_read_version(
    const ApiState&, const core::Principal&, std::uint64_t, std::uint64_t,
    std::optional<std::uint64_t> manifest_version, const ReadTargetQuery& target) {
  // Either selector is refused with 501; otherwise the manifest version passes through as it came,
  // and an empty one stays empty.
  if (target.version || target.run)
    co_return std::unexpected(
        ApiError{501, "notImplemented", "a kept result or a run of a dataset can't be read on this server yet", {}});
  co_return manifest_version;
}

boost::asio::awaitable<std::expected<ReplayArgs, ApiError>> resolve_read_replay_args(
    const ApiState&, const core::Principal&, std::uint64_t, std::uint64_t, const ReplayArgsQuery& query) {
  if (query.args)
    co_return std::unexpected(
        ApiError{501, "notImplemented", "replay arguments can't be given on this server yet", {}});
  co_return ReplayArgs();
}

engine::ReadScope read_scope_for(const engine::ReadScope& scope, std::uint64_t dataset, const ReplayArgs& args) {
  // Without arguments the caller gets a plain copy of the scope; with them, they are bound to this
  // one dataset id.
  if (!args) return scope;
  return scope.with_read_parameters(dataset, args);
}

}  // namespace tabrix::api
