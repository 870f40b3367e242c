#pragma once
// How `version_status` learns the lowest version the cloud accepts: one GET of the report API's
// health address, whose "x-min-desktop-version" header names it. Every failure of the call means
// no minimum, so the front end cannot tell an unreachable cloud from one that names none. Beside
// it, the offer of a newer version that the update commands would answer with: UpdateOffer
// {"version","notes"}, compact, both members always; no offer is written as null.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "shell/cloud/cloud_bases.hpp"
#include "tabrix-core/desktop/version_status.hpp"

namespace qvr::platform {
class HttpClient;
}  // namespace qvr::platform

namespace tabrix::core::json {
struct RecordForm;
}  // namespace tabrix::core::json

namespace qvr::shell::detail {

/// A newer version of the program that may be installed.
struct UpdateOffer {
  std::string version;
  std::optional<std::string> notes;  ///< its release notes
  friend bool operator==(const UpdateOffer&, const UpdateOffer&) = default;
};

const tabrix::core::json::RecordForm& json_form(std::type_identity<UpdateOffer>);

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
    const cloud::CloudBases& bases, bool reports_off, const platform::HttpClient& client);

}  // namespace qvr::shell::detail
