#pragma once
// The test host with the fake cloud as its cloud: the start configuration that names the fake's
// bases (the site origin apart) and the cloud mode, the fake's CA trusted through SSL_CERT_FILE,
// the host's secrets (the session file's key among them) in the file store of the data folder, and
// the cloud proxy's port read from "host_info".

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "shell/testing/host_process.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-testing/fake_cloud.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace qvr::shell::test {

/// The pages' origin the proxy lets call it, and the site origin of the configuration.
inline constexpr std::string_view kPage = "http://qvr.localhost";
inline constexpr std::string_view kSite = "https://www.quorvia.localhost";

/// The JSON answer of a call in the host's answer line {"id":…,"status":…,"json":…}.
inline host_json::Value answer_json(const std::string& line) {
  auto parsed = host_json::parse_value(line);
  if (!parsed || !parsed->if_object() || !parsed->if_object()->find("json"))
    throw std::runtime_error("not an answer: " + line);
  return *parsed->if_object()->find("json");
}

inline std::string cloud_config(std::uint16_t port, std::string_view mode, std::string_view site = kSite) {
  const std::string p = std::to_string(port);
  return R"({"pageOrigin":")" + std::string(kPage) + R"(","cloudMode":")" + std::string(mode) +
         R"(","cloud":{"apiBase":"https://api.quorvia.localhost:)" + p +
         R"(/api/","reportBase":"https://api.reports.quorvia.localhost:)" + p +
         R"(/v1/","reportWs":"wss://api.reports.quorvia.localhost:)" + p + R"(/v1/ws","siteOrigin":")" +
         std::string(site) + R"("}})";
}

/// A test host whose cloud is the fake: its CA trusted through SSL_CERT_FILE, its secrets (the
/// session file's key among them) in the file store of the data folder.
class CloudHost {
 public:
  CloudHost(const tabrix::core::test::TempFolder& folder, const std::filesystem::path& data,
            const tabrix::core::test::FakeCloud& fake, std::string_view mode, std::string_view site = kSite)
      : host_(folder, data, cloud_config(fake.port(), mode, site),
              {"SSL_CERT_FILE=" + fake.ca_bundle_path().string(), "QVR_CREDENTIAL_STORE=file"}),
        error_file_(folder.path() / "host.err") {
    const host_json::Value info = answer_json(host_.call("0", R"({"id":0,"cmd":"host_info"})"));
    const auto proxy = info.if_object()->find_text("cloudProxy");
    constexpr std::string_view kProxy = "http://127.0.0.1:";
    if (!proxy || !proxy->starts_with(kProxy)) throw std::runtime_error("no proxy in host_info");
    port_ = static_cast<std::uint16_t>(std::stoul(std::string(proxy->substr(kProxy.size()))));
  }

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] const std::string& key() const { return host_.api().key; }
  [[nodiscard]] HostProcess& host() { return host_; }
  /// What the host wrote to standard error so far: its log.
  [[nodiscard]] std::string log() const { return tabrix::core::test::file_text(error_file_); }

 private:
  HostProcess host_;
  std::filesystem::path error_file_;
  std::uint16_t port_ = 0;
};

}  // namespace qvr::shell::test
