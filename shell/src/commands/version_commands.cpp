// Whether this copy is recent enough for the cloud, and the updates this build does not have.

#include "commands/version_commands.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>

#include "commands/command_bodies.hpp"
#include "platform/http_client.hpp"
#include "cloud/cloud_proxy_state.hpp"
#include "tabrix-core/json/form.hpp"

namespace qvr::shell::detail {

namespace {

namespace json = tabrix::core::json;
using json::field;

constexpr json::FieldForm kUpdateOfferFields[] = {
    field<&UpdateOffer::version>("version"),
    field<&UpdateOffer::notes>("notes"),
};
constexpr json::RecordForm kUpdateOffer{"struct UpdateOffer", kUpdateOfferFields};


namespace asio = boost::asio;
namespace core = tabrix::core;
using qvr::connect::CmdError;

constexpr std::chrono::seconds kHealthTimeLimit{10};
constexpr std::string_view kMinimumHeader = "x-min-desktop-version";

// The build carries no updater: neither endpoints nor the key that checks a download.
BodyResult updates_not_configured() {
  return std::unexpected(CmdError{"notConfigured", "Updates are not set up in this build.", {}, {}, {}});
}

}  // namespace

asio::awaitable<BodyResult> version_status(std::shared_ptr<const App> app, IpcCall&) {
  // Without its proxy the program has no cloud client, and so no minimum to learn.
  const std::shared_ptr<const cloud::CloudProxyState> cloud = app->cloud;
  if (!cloud || !cloud->http_client)
    co_return json_answer(core::VersionStatus{std::string(core::kDesktopVersion), std::nullopt, false});
  co_return json_answer(co_await version_status_of(cloud->bases, cloud->reports_off, *cloud->http_client));
}

asio::awaitable<BodyResult> update_check(std::shared_ptr<const App>, IpcCall&) { co_return updates_not_configured(); }

asio::awaitable<BodyResult> update_install(std::shared_ptr<const App>, IpcCall&) {
  co_return updates_not_configured();
}

std::string health_address(std::string_view report_base) {
  while (report_base.ends_with('/')) report_base.remove_suffix(1);
  if (report_base.ends_with("/v1")) report_base.remove_suffix(3);
  return std::string(report_base) + "/health";
}

std::optional<std::string> announced_minimum(std::optional<std::string_view> header) {
  if (!header) return std::nullopt;
  const auto allowed = [](unsigned char c) { return (c >= 0x20 && c <= 0x7E) || c == '\t'; };
  if (!std::ranges::all_of(*header, allowed)) return std::nullopt;
  std::string_view value = *header;
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!value.empty() && blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && blank(value.back())) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

asio::awaitable<core::VersionStatus> version_status_of(const cloud::CloudBases& bases, bool reports_off,
                                                      const platform::HttpClient& client) {
  core::VersionStatus status{std::string(core::kDesktopVersion), std::nullopt, false};
  if (reports_off) co_return status;
  platform::HttpStreamLimits limits;
  limits.head_time_limit = kHealthTimeLimit;
  // Only the head counts: the body is dropped unread, which closes the connection, so a body of
  // any size or pace never costs the answer.
  auto reply = co_await client.send_streamed(platform::HttpRequest("GET", health_address(bases.report_base)), limits);
  if (reply) status.minimum = announced_minimum(reply->header(kMinimumHeader));
  status.update_required = status.minimum && core::is_older_version(status.version, *status.minimum);
  co_return status;
}

const json::RecordForm& json_form(std::type_identity<UpdateOffer>) { return kUpdateOffer; }

}  // namespace qvr::shell::detail
