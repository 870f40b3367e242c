// A library that is not open, as a person meets it after a restart: Ann signed in as the owner of
// workspace 7 "Sales", whose library holds the dataset "Regions" and is then closed. The scenario
// frontend/e2e/closed_library.mjs walks the start page and the screens that show a library's
// datasets, reports and connections, each of which says the library is not open and offers to
// open it, and opens it from one of them; the program's own library list is read beside it.

#include <gtest/gtest.h>

#include <string>

#include "browser_scenario.hpp"
#include "library_host.hpp"
#include "shell/testing/host_process.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace qvr::shell::browser_test {
namespace {

TEST(ClosedLibrary, EveryScreenOfItsDatasetsReportsAndConnectionsSaysItIsNotOpenAndOpensIt) {
  if (const auto missing = missing_browser_program()) GTEST_SKIP() << "needs " << *missing;
  tabrix::core::test::TempFolder folder;
  LibraryHost library(folder);
  const std::string regions = library.made_dataset("Regions", R"([{"name":"region","type":"text"}])");
  LibraryHost::expect_ok(library.api("POST", "datasets/" + regions + "/import?importId=first",
                                     "{\"region\":\"North\"}\n{\"region\":\"East\"}\n", "application/x-ndjson"));
  LibraryHost::expect_ok(library.host().ipc("library_close", R"({"workspaceId":7})"));

  const ScenarioVerdict verdict =
      run_scenario("closed_library", host_context(library.host(), R"(,"owner":7,"dataset":"Regions")"), library.host());
  expect_verdict(verdict, 5);
  EXPECT_EQ(library.host().finish(), 0);
}

}  // namespace
}  // namespace qvr::shell::browser_test
