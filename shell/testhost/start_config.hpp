#pragma once
// The test host's start configuration: a JSON file the test writes and names on the command line.
//
//   {"pageOrigin":"http://localhost:5173","cloud":{"apiBase":…,"reportBase":…,"reportWs":…,
//    "siteOrigin":…},"cloudMode":"on","files":["/tmp/a.qvrr","selftest:{…}"]}
//
// Every member is optional: `pageOrigin` one more origin the local API lets call it (beside the
// host's own pages); `cloud` and `cloudMode` the cloud's addresses and the cloud switch, which the
// cloud proxy and the commands use (none: the program's own, and the switch "off"); `files` the start's
// own files, pending as given. A member of another name is refused, so that a misspelt setting
// cannot pass unseen.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "shell/cloud/cloud_bases.hpp"

namespace qvr::shell::testhost {

struct StartConfig {
  std::optional<std::string> page_origin;
  std::optional<qvr::shell::cloud::CloudBases> cloud;
  std::optional<std::string> cloud_mode;
  std::vector<std::string> files;
  friend bool operator==(const StartConfig&, const StartConfig&) = default;
};

const tabrix::core::json::RecordForm& json_form(std::type_identity<StartConfig>);

/// The configuration in `path`, or why it does not read ("{path}: {reason}").
[[nodiscard]] std::expected<StartConfig, std::string> read_start_config(const std::filesystem::path& path);

}  // namespace qvr::shell::testhost
