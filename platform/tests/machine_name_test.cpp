// The machine's name: the environment first, each variable on the same rule, then the system's.
#include "platform/machine_name.hpp"

#include <gtest/gtest.h>

#include "environment_table.hpp"

namespace qvr::platform {
namespace {

using test::environment;

TEST(MachineName, TheEnvironmentThenTheSystem) {
  // The last two rows expect this value, so it is read from the running machine. Were it empty,
  // they could not be told from the row where a blank COMPUTERNAME gives an empty name.
  const std::string system = host_name();
  ASSERT_FALSE(system.empty()) << "the system gives this machine a name";
  const struct {
    std::string_view what;
    std::map<std::string, std::string, std::less<>> env;
    std::string name;
  } rows[] = {
      {"COMPUTERNAME first", {{"COMPUTERNAME", " PC-01 "}, {"HOSTNAME", "box"}}, " PC-01 "},
      {"a blank COMPUTERNAME names nothing and does not fall back", {{"COMPUTERNAME", ""}, {"HOSTNAME", "box"}}, ""},
      {"HOSTNAME without COMPUTERNAME", {{"HOSTNAME", "box"}}, "box"},
      {"a COMPUTERNAME that is not UTF-8 counts as unset", {{"COMPUTERNAME", "PC\xff"}, {"HOSTNAME", "box"}}, "box"},
      {"neither: the system's name", {}, system},
      {"neither readable: the system's name", {{"COMPUTERNAME", "\xc0"}, {"HOSTNAME", "\xff"}}, system},
  };
  // Names are compared exactly: " PC-01 " keeps its spaces. A value with the byte 0xff or 0xc0,
  // which valid UTF-8 never contains, is passed over for the next source.
  for (const auto& row : rows) EXPECT_EQ(computer_name(environment(row.env)), row.name) << row.what;
}

}  // namespace
}  // namespace qvr::platform
