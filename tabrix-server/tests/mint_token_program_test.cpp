// scripts/mint-token against the built program: the trust blob its `init` writes is the one the
// program reads with `--trust-store`, and the link token its `link` prints opens the report's public
// link (the members' secrets left out) while the link is on, is shut out once it is off, and reaches
// no other report; a token signed by the key of another folder is not taken at all.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "program_process.hpp"
#include "tabrix-testing/http_client.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace tabrix::server::mint_token_program_test {
namespace {

namespace fs = std::filesystem;
using test::ProgramProcess;

// Appended right after the path of each request that `ask` sends, so it brings its own "?" and the
// paths given to `ask` carry no query. `link_token` passes the same number, so token and requests
// name one owner.
const std::string kOwner = "?owner=9000000000000";

// The arguments go into the shell line as they are, so callers put single quotes around paths
// themselves. Callers read an empty result as a failed run; the script's own error text is
// dropped.
std::optional<std::string> mint(const std::string& arguments) {
  return core::test::run_program("node '" TABRIX_MINT_TOKEN "' " + arguments + " 2>/dev/null");
}

// Takes off the one trailing newline, because the token goes into a cookie field: "abc\n" becomes
// "abc". Output that is empty or doesn't end in a newline gives nothing, and emptiness is tested
// before `back()`, which needs at least one character.
std::optional<std::string> link_token(const fs::path& trust, std::string_view report) {
  auto printed = mint("link '" + trust.string() + "' 9000000000000 " + std::string(report));
  if (!printed || printed->empty() || printed->back() != '\n') return std::nullopt;
  printed->pop_back();
  return printed;
}

TEST(MintTokenProgram, ALinkTokenMintedWithTheInitedFolderOpensThePublicLinkWhileItIsOn) {
  if (!core::test::has_program("node")) GTEST_SKIP() << "minting needs node";
  core::test::TempFolder folder;
  const fs::path trust = folder.path() / "trust";
  const fs::path other = folder.path() / "other";
  ASSERT_TRUE(mint("init '" + trust.string() + "'"));
  // A second key folder that the program is never started with; it only signs the foreign token.
  ASSERT_TRUE(mint("init '" + other.string() + "'"));
  struct stat key{};
  ASSERT_EQ(::stat((trust / "mint-token-key.pem").c_str(), &key), 0);
  // `st_mode` also holds the file type, so the mask leaves just the permission bits to compare.
  EXPECT_EQ(key.st_mode & 0777, 0600u) << "the private key is its owner's alone";
  EXPECT_FALSE(mint("link '" + trust.string() + "' 9000000000000 x")) << "ids are numbers";

  ProgramProcess server({(folder.path() / "data").string(), "--trust-store", trust.string()},
                       folder.path() / "mint.err");
  const auto started = server.started();
  ASSERT_TRUE(started) << server.errors();
  // Each call opens its own connection, so nothing carries over between requests but what the
  // program stored. A missing answer becomes a default `HttpAnswer`, which lets callers compare
  // the status without testing an optional.
  const auto ask = [&](std::string method, std::string path, std::vector<std::pair<std::string, std::string>> fields,
                       std::string body = {}) {
    if (!body.empty()) fields.emplace_back("content-type", "application/json");
    core::test::HttpClient client(started->port);
    return client.exchange({std::move(method), "/v1" + path + kOwner, std::move(fields), std::move(body)})
        .value_or(core::test::HttpAnswer{});
  };
  const std::vector<std::pair<std::string, std::string>> key_field{{"authorization", "Bearer " + started->key}};
  ASSERT_EQ(ask("PUT", "/datasets/0", key_field, R"({"name":"Sales","fields":[{"name":"Region","type":"text"}]})").status,
            200);
  // The order fixes the ids used below: "Board" becomes report 1 and "Other" report 2, both on
  // dataset 1 made just before.
  for (const std::string name : {"Board", "Other"}) {
    const auto made = ask("PUT", "/reports/0", key_field,
                          R"({"definition":{"reportName":")" + name + R"(","datasets":[{"datasetId":1,"datasetName":"Sales"}]}})");
    ASSERT_EQ(made.status, 200) << made.body;
  }
  const auto shared = ask("PUT", "/reports/1/public", key_field, R"({"enabled":true})");
  ASSERT_EQ(shared.status, 200) << shared.body;
  // Report 2's link is on as well, so the later 403 comes from the token naming report 1 and not
  // from a link that is off.
  ASSERT_EQ(ask("PUT", "/reports/2/public", key_field, R"({"enabled":true})").status, 200);

  const auto token = link_token(trust, "1");
  // Same owner and report as the first token, so only the signing key can explain a different
  // answer.
  const auto foreign = link_token(other, "1");
  ASSERT_TRUE(token && foreign);
  // These requests leave out the launch key, so the token alone decides what they may open.
  const auto cookie = [](const std::string& t) { return std::vector<std::pair<std::string, std::string>>{{"cookie", "lle_dvicqh=" + t}}; };
  const core::test::HttpAnswer opened = ask("GET", "/reports/1", cookie(*token));
  ASSERT_EQ(opened.status, 200) << opened.body << server.errors();
  EXPECT_NE(opened.body.find(R"("name":"Board")"), std::string::npos) << opened.body;
  EXPECT_NE(opened.body.find(R"("publicLink":{"enabled":true,)"), std::string::npos) << opened.body;
  EXPECT_EQ(opened.body.find(R"("token")"), std::string::npos) << opened.body;

  EXPECT_EQ(ask("GET", "/reports/2", cookie(*token)).status, 403) << "the link names report 1 alone";
  EXPECT_EQ(ask("GET", "/reports/1", cookie(*foreign)).status, 401) << "another folder's key is not trusted";
  // The token that got 200 above is used again unchanged, so the 403 below comes from this switch.
  ASSERT_EQ(ask("PUT", "/reports/1/public", key_field, R"({"enabled":false})").status, 200);
  const core::test::HttpAnswer shut = ask("GET", "/reports/1", cookie(*token));
  EXPECT_EQ(shut.status, 403);
  EXPECT_EQ(shut.body, R"({"error":"forbidden","message":"this link isn't available"})");

  server.send(SIGTERM);
  EXPECT_EQ(server.exit_within(std::chrono::seconds(5)), 0) << server.errors();
}

}  // namespace
}  // namespace tabrix::server::mint_token_program_test
