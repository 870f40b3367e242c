// The certificate command through the dispatcher, against listeners of the test's own on loopback:
// the connector's refusals and the answer before TLS reach the page as the error's code and
// message alone, and the probe the command runs keeps the connector's bounds.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <vector>

#include "commands/certificate_commands.hpp"
#include "commands/loopback_listener.hpp"
#include "ipc/shell_world.hpp"

namespace qvr::shell {
namespace certificate_commands_test {
namespace {

using test::decline_tls;
using test::failure;
using test::LoopbackListener;
using test::ShellWorld;

std::string connection_args(std::string_view type, std::string_view host, std::uint16_t port) {
  return fmt::format(R"({{"connection":{{"sourceType":"{}","host":"{}","port":{},)"
                     R"("tls":{{"pinnedThumbprint":"00"}},"database":"sales"}}}})",
                     type, host, port);
}

TEST(CertificateCommand, RefusalsAndAnswersBeforeTlsAreTheCodeAndMessageAlone) {
  struct Case {
    std::string what;
    std::string type;
    std::string host;
    bool served;  // the listener takes the connection and declines TLS
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"PostgreSQL declines TLS", "postgresql", "127.0.0.1", true,
       R"({"code":"tlsUntrusted","message":"The server does not offer TLS."})"},
      {"a host of blanks and dots", "postgresql", "  ...  ", false,
       R"({"code":"invalidInput","message":"The server name is empty."})"},
      {"the cloud metadata address", "postgresql", "169.254.169.254", false,
       R"({"code":"hostRefused","message":"That address is not allowed (a cloud metadata or reserved address)."})"},
      {"Oracle, whose client makes its own TLS", "oracle", " 127.0.0.1. ", false,
       R"({"code":"operationNotAllowed","message":"This connection's client manages its own TLS."})"},
  };
  ShellWorld world;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoopbackListener listener(decline_tls);
    if (c.served) listener.serve_one();
    EXPECT_EQ(world.call("connection_certificate", connection_args(c.type, c.host, listener.port())),
              failure(c.answer));
    if (!c.served) {
      EXPECT_FALSE(listener.connection_waiting());
    }
  }
}

TEST(CertificateCommand, ProbesWithTheProgramsResolverAndTheFifteenSecondBound) {
  ShellWorld world;
  const qvr::connect::ProbeOptions options = detail::certificate_probe_options(*world.app()->runtime);
  EXPECT_EQ(options.resolver, world.app()->runtime->connect.resolver);
  EXPECT_NE(options.resolver, nullptr);
  EXPECT_EQ(options.clock, nullptr);  // the machine's
  EXPECT_EQ(options.limit, std::chrono::seconds(15));
}

}  // namespace
}  // namespace certificate_commands_test
}  // namespace qvr::shell
