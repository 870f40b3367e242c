#pragma once
// How `version_status` learns the lowest version the cloud accepts: one GET of the report API's
// health address, whose "x-min-desktop-version" header names it. Every failure of the call means
// no minimum, so the front end cannot tell an unreachable cloud from one that names none.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "qvr-connect/desktop/command_records.hpp"
#include "tabrix-core/desktop/version_status.hpp"

namespace qvr::platform {
class HttpClient;
}  // namespace qvr::platform

namespace qvr::shell::detail {

/// The health address of `report_base`: every trailing "/" removed, then a final "/v1", then
/// "/health" appended.
[[nodiscard]] std::string health_address(std::string_view report_base);

/// The minimum a "x-min-desktop-version" header announces: the value trimmed of spaces and tabs,
/// when it holds only visible ASCII, spaces and tabs and is not empty once trimmed.
[[nodiscard]] std::optional<std::string> announced_minimum(std::optional<std::string_view> header);

/// This program's version beside the cloud's minimum: while `reports_off` nothing is asked and
/// there is no minimum; otherwise one GET of `health_address(bases.report_base)` through `client`
/// within 10 s on the client's clock, whose status and body are not looked at. Never fails.
[[nodiscard]] boost::asio::awaitable<tabrix::core::VersionStatus> version_status_of(
    const connect::CloudBases& bases, bool reports_off, const platform::HttpClient& client);

}  // namespace qvr::shell::detail
