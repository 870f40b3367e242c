// The browser sign-in's failure when the system browser cannot be opened: the command's code and
// the opener's text kept whole after the fixed words, also when it is empty.
#include <gtest/gtest.h>

#include "qvr-connect/desktop/command_result.hpp"
#include "tabrix-core/json/form.hpp"

namespace tabrix::core {
namespace {

using namespace qvr::connect;

TEST(BrowserOpenError, NamesTheOpenersErrorAfterTheFixedWords) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "could not open the browser: "},
      {"no handler for https", "could not open the browser: no handler for https"},
      {"xdg-open: \"x\"\nline 2", "could not open the browser: xdg-open: \"x\"\nline 2"},
  };
  for (const auto& [opener, message] : cases) {
    const CmdError error = browser_open_error(opener);
    EXPECT_EQ(error, (CmdError{"signin", message, std::nullopt, std::nullopt, std::nullopt})) << opener;
  }
  EXPECT_EQ(json::write_json_text(browser_open_error("")),
            R"({"code":"signin","message":"could not open the browser: "})");
}

}  // namespace
}  // namespace tabrix::core
