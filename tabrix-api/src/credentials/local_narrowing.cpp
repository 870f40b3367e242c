/*
 * Checks the two headers that narrow the desktop launch key and produces either a narrowed
 * principal or a write-back claim. Both checks run in the same order: decode the header, require
 * the front end's marker, compare the owner parameter, then look up the person's level in the
 * workspace. The first failing step decides the refusal.
 */
#include "credentials/local_narrowing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>

#include "tabrix-core/text/base64url.hpp"
#include "tabrix-core/workspace/membership.hpp"

namespace tabrix::api {
namespace {

// The JSON a narrowing header carries, read by `read`; nothing when any step fails.
template <class Read>
auto decode_header(std::string_view header, Read&& read)
    -> std::optional<typename decltype(read(header))::value_type> {
  // A header with other characters is emptied rather than refused here, so it takes the same path
  // as any value. Padding is then stripped before decoding: "e30=" becomes "e30", which decodes to
  // "{}".
  if (!http::is_visible_ascii(header)) header = {};
  while (header.ends_with('=')) header.remove_suffix(1);
  const auto bytes = core::decode_base64url(header);
  if (!bytes) return std::nullopt;
  auto value = read(*bytes);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// Upper-case digits are refused, so an id has one accepted spelling.
bool is_action_id(std::string_view id) {
  return id.size() == 32 &&
         std::ranges::all_of(id, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// An absent header compares unequal, so it fails like a wrong value.
bool from_front_end(const RequestHead& head) { return head.first_header("x-requested-with") == "qzd"; }

}  // namespace

std::expected<core::Principal, ApiError> local_ask_scope(const RequestHead& head, core::Principal desktop,
                                                         std::string_view header) {
  auto scope = decode_header(header, [](std::string_view text) { return core::read_ask_scope(text); });
  // A zero id counts as not given, and is refused with the same sentence as an unreadable header.
  if (!scope || scope->zororud_id == 0 || scope->tenant_id == 0)
    return std::unexpected(delegation_forbidden_error("the local Ask scope doesn't read"));
  if (!from_front_end(head))
    return std::unexpected(delegation_forbidden_error("a local Ask needs x-requested-with: qzd"));
  // Copied out because the scope itself is moved into the principal at the end.
  const std::uint64_t workspace = scope->tenant_id;
  // With tenant 7 in the scope, ?owner=8 is refused and the sentence asks for ?owner=7.
  if (query_param_u64(head.target(), "owner") != workspace)
    return std::unexpected(
        delegation_forbidden_error(fmt::format("a local Ask works only in tenant {0}: send ?owner={0}", workspace)));
  // Looked up before the membership is added, since the added entry takes its role from this
  // result.
  const auto role = core::membership_level_of(desktop, workspace);
  if (!role) return std::unexpected(delegation_forbidden_error("a local Ask's tenant isn't one of yours"));
  // The level may come from a link or the tenants list, with no membership entry to match. One is
  // added only then, so an existing entry keeps its own role and no workspace is listed twice.
  if (std::ranges::find(desktop.memberships, workspace, &core::Membership::tenant_id) == desktop.memberships.end())
    desktop.memberships.push_back(core::Membership{workspace, *role, std::nullopt, false, std::nullopt});
  desktop.ask = std::move(*scope);
  return desktop;
}

std::expected<core::WritebackDelegation, ApiError> local_writeback_claim(const RequestHead& head,
                                                                         const core::Principal& desktop,
                                                                         std::string_view header) {
  auto claim = decode_header(header, [](std::string_view text) { return core::read_writeback_delegation(text); });
  // The test for a missing claim comes first, because the id checks after it dereference the
  // claim.
  if (!claim || claim->run_id == 0 || claim->tenant_id == 0 || claim->dataset_id == 0 ||
      claim->invoker_user_id == 0 || !is_action_id(claim->action_id))
    return std::unexpected(writeback_forbidden_error("the local write-back claim doesn't read"));
  if (!from_front_end(head))
    return std::unexpected(writeback_forbidden_error("a local write-back run needs x-requested-with: qzd"));
  const std::uint64_t workspace = claim->tenant_id;
  if (query_param_u64(head.target(), "owner") != workspace)
    return std::unexpected(writeback_forbidden_error(
        fmt::format("this local write-back run works only in workspace {0}: send ?owner={0}", workspace)));
  // Only the existence of a level matters here; its role is dropped because the principal stays as
  // it is.
  if (!core::membership_level_of(desktop, workspace))
    return std::unexpected(writeback_forbidden_error("a local write-back run's tenant isn't one of yours"));
  return std::move(*claim);
}

}  // namespace tabrix::api
