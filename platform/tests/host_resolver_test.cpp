// The system resolver gives what Python's getaddrinfo gives for the same names, in its order, and
// fails on a name that never resolves; the test resolver answers from its map, in turn, and
// records what it was asked.
#include "platform/host_resolver.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tabrix-testing/async_test_support.hpp"
#include "tabrix-testing/outside_program.hpp"

namespace qvr::platform {
namespace {

using tabrix::core::test::has_program;
using tabrix::core::test::python_output;
using tabrix::store::test::run_sync;

// "address port" a line, as both sides print a lookup.
std::string resolver_lines(const ResolvedAddresses& addresses) {
  // Writes an IPv6 address without brackets, as in "::1 3306", because the Python side prints the
  // bare address too.
  std::string out;
  for (const auto& endpoint : addresses) {
    out += endpoint.address().to_string() + " " + std::to_string(endpoint.port()) + "\n";
  }
  return out;
}

// The type and protocol filters matter: without them getaddrinfo lists an address once for each
// socket type. Only the first two fields are printed, as IPv6 tuples carry two more.
constexpr std::string_view kResolverOracle = R"(import socket, sys
for line in open(sys.argv[1]):
    name, port = line.split()
    for family, _, _, _, address in socket.getaddrinfo(name, int(port), type=socket.SOCK_STREAM, proto=socket.IPPROTO_TCP):
        print(address[0], address[1])
)";

TEST(SystemHostResolver, GivesWhatGetaddrinfoGivesInItsOrder) {
  if (!has_program("python3")) GTEST_SKIP() << "python3 is not installed";
  auto pool = std::make_shared<BlockingPool>(1);
  const auto resolver = system_host_resolver(pool);
  // What localhost gives, and in which order, depends on the machine, so the expected answer is
  // asked of Python on the same machine and not written down.
  const std::pair<std::string, std::uint16_t> cases[] = {{"localhost", 5432}, {"127.0.0.1", 1433}, {"::1", 3306}};
  for (const auto& [name, port] : cases) {
    const auto ours = run_sync(resolver->resolve(name, port));
    ASSERT_TRUE(ours) << name << ": " << ours.error().message;
    const std::vector<std::string> line{name + " " + std::to_string(port)};
    const auto theirs = python_output(kResolverOracle, line);
    ASSERT_TRUE(theirs) << name;
    EXPECT_EQ(resolver_lines(*ours), *theirs) << name;
  }
}

TEST(SystemHostResolver, ANameThatNeverResolvesIsAnError) {
  auto pool = std::make_shared<BlockingPool>(1);
  // The .invalid domain is reserved, so no real host can come to answer to this name.
  const auto found = run_sync(system_host_resolver(pool)->resolve("no-such-host.invalid", 80));
  ASSERT_FALSE(found);
  EXPECT_FALSE(found.error().message.empty());
}

TEST(MapHostResolver, AnswersFromItsMapInTurnAndRecordsTheLookups) {
  MapHostResolver resolver;
  const auto v4 = asio::ip::make_address("127.0.0.1");
  const auto v6 = asio::ip::make_address("fd00:ec2::254");
  const auto meta = asio::ip::make_address("169.254.169.254");
  resolver.set("both.test", {v4, v6});
  resolver.set("none.test", {});
  resolver.set_in_turn("turns.test", {{v4}, {meta}});
  struct Case {
    std::string name;
    std::string answer;  // "" with an error
  };
  const Case cases[] = {
      {"both.test", "127.0.0.1 99\nfd00:ec2::254 99\n"},
      {"none.test", ""},
      {"turns.test", "127.0.0.1 99\n"},
      {"turns.test", "169.254.169.254 99\n"},
      {"turns.test", "169.254.169.254 99\n"},
      {"BOTH.test", ""},
  };
  // The rows must run in order, since the turns depend on it. "none.test" was set to an empty list
  // and succeeds with no lines, while "BOTH.test" was never set and fails.
  for (const auto& c : cases) {
    const auto found = run_sync(resolver.resolve(c.name, 99));
    if (c.name == "BOTH.test") {
      EXPECT_FALSE(found) << "names are matched exactly";
      continue;
    }
    ASSERT_TRUE(found) << c.name;
    EXPECT_EQ(resolver_lines(*found), c.answer) << c.name;
  }
  // Failed and empty lookups are recorded as well, so all six names are expected, in their order.
  std::vector<MapHostResolver::Lookup> asked;
  for (const auto& c : cases) asked.push_back({c.name, 99});
  EXPECT_EQ(resolver.asked(), asked);
  // Setting a name again replaces its earlier answer.
  resolver.set("none.test", {meta});
  const auto changed = run_sync(resolver.resolve("none.test", 1));
  ASSERT_TRUE(changed);
  EXPECT_EQ(resolver_lines(*changed), "169.254.169.254 1\n");
}

}  // namespace
}  // namespace qvr::platform
