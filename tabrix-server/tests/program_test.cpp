// The built program as a person or CI runs it: its two lines on standard output, "/health" over
// real HTTP (Python's http.client), a clean end on SIGTERM or SIGINT (status 0, no leak report,
// the lock released), a second copy on the same folder refused while the first still answers, a
// start after the first was killed, a dataset whose import a killed run held taken at once by the
// next run, the command line, a posted script's stream in chunks of at least
// 64 KiB read over a raw socket, a run stopped by a client that went away, a script on one
// program cancelled through another that shares its Redis, a WebSocket that never authenticates
// closed on time, two programs sharing a Redis and a documents folder whose sockets see each
// other's edit locks, edit requests and re-authentications, and a person's token that Node signed
// taken as its session cookie only by a program whose trust store holds the key.
#include "tabrix-server/program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/blocking_pool.hpp"
#include "tabrix-bus/scope_key.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/reports/reports.hpp"
#include "tabrix-store/shared_file_store.hpp"
#include "tabrix-store/tenant_router.hpp"
#include "tabrix-testing/async_test_support.hpp"
#include "tabrix-testing/http_client.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/redis_server.hpp"
#include "tabrix-testing/temp_folder.hpp"
#include "tabrix-testing/token_signer.hpp"
#include "tabrix-testing/ws_client.hpp"
#include "program_process.hpp"
#include "two_programs.hpp"

namespace tabrix::server {
namespace {

namespace fs = std::filesystem;
using test::kShutdownBound;
using test::ProgramSocket;
using test::ProgramProcess;
using test::Started;
using test::TwoProgramsTest;
using test::ask_over_http;
using test::json_text;

// The whole line is compared, so a header added, dropped or moved fails the tests that use it. It
// is spelled as Python's json.dumps prints it, with a space after each comma, names in lower case
// and headers in the order received. The content-length of 2 is the length of "ok". No CORS header
// is in it: a test that gives an origin adds those itself.
constexpr std::string_view kHealth =
    R"([200, [["content-type", "text/plain; charset=utf-8"], ["vary", "origin, access-control-request-method, access-control-request-headers"], ["x-content-type-options", "nosniff"], ["referrer-policy", "no-referrer"], ["content-length", "2"]], "ok"])";


// The process objects are locals of the test bodies, so a child still running is killed before the
// fixture's folder goes. The error files lie beside `data` and not in it, which keeps the
// program's data folder free of anything the test wrote.
class ProgramTest : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running at all. Python is needed because
  // `ask_over_http` and the longer client scripts run through it.
  void SetUp() override {
    if (!core::test::has_program("python3")) GTEST_SKIP() << "python3 is missing";
  }
  // Must be declared before `data`, whose initializer calls `folder.path()`: members are
  // initialized in the order of their declaration.
  core::test::TempFolder folder;
  fs::path data = folder.path() / "data";
};

// One run is checked from start to end, then a second on the same folder. The second start
// succeeds if the first run left nothing behind that blocks it, and it also covers SIGINT and the
// answer without an origin.
TEST_F(ProgramTest, ServesHealthOverHttpAndEndsCleanlyOnSigtermThenStartsAgain) {
  // Just a value to send and compare; no request goes to this address.
  const std::string origin = "http://127.0.0.1:9";
  ProgramProcess server({data.string(), "--origin", origin}, folder.path() / "first.err");
  const auto started = server.started();
  ASSERT_TRUE(started) << server.errors();
  EXPECT_NE(started->port, 0);
  EXPECT_EQ(started->key.size(), 43u);

  // The client sends the three one after another on one connection object and prints one line
  // each, so the index of an answer is the index of its request. The OPTIONS request is a CORS
  // preflight: it carries an Origin and the method it asks about, which the two plain requests do
  // not.
  const auto answers = ask_over_http(
      started->port, {"GET /health", "HEAD /health", "OPTIONS /v1/reports|Origin: " + origin +
                                                         "|Access-Control-Request-Method: PUT"});
  ASSERT_TRUE(answers);
  ASSERT_EQ(answers->size(), 3u);
  const std::string cors =
      R"(["access-control-allow-credentials", "true"], ["access-control-expose-headers", "etag,x-next-cursor"], )";
  // The expected line is built from `kHealth` by putting the two CORS pairs in front of "vary".
  // `cors` ends with a comma and a space, so the list stays well formed. No allow-origin pair is
  // expected here, because this GET sent no Origin header.
  std::string health(kHealth);
  health.insert(health.find(R"(["vary")"), cors);
  EXPECT_EQ((*answers)[0], health) << "no strict-transport-security on the desktop";
  // Five characters cover the bracket, the three digits of the status and the comma, so "[200,"
  // stands for exactly status 200. The other status checks on `ask_over_http` answers cut the line
  // the same way.
  EXPECT_EQ((*answers)[1].substr(0, 5), "[200,");
  EXPECT_NE((*answers)[2].find(R"(["access-control-allow-origin", "http://127.0.0.1:9"])"), std::string::npos);
  EXPECT_NE((*answers)[2].find(
                R"(["access-control-allow-headers", "content-type,x-requested-with,authorization,x-qvr-ask,x-qvr-writeback,if-match"])"),
            std::string::npos)
      << (*answers)[2];

  // The log is read once the program has ended, so lines written during the shutdown are searched
  // too.
  server.send(SIGTERM);
  EXPECT_EQ(server.exit_within(kShutdownBound), 0) << server.errors();
  const std::string errors = server.errors();
  EXPECT_NE(errors.find("local api listening port=" + std::to_string(started->port)), std::string::npos) << errors;
  EXPECT_EQ(errors.find(started->key), std::string::npos) << "the launch key is never logged";
  // The reports of the address, leak and undefined-behaviour sanitizers name their tool, as in
  // "LeakSanitizer". In a build without sanitizers this check has nothing to find.
  EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
  // Lengths are compared, so a third line or a stray byte on standard output fails. With a
  // five-digit port the first line takes 22 + 5 + 1 = 28 bytes and the second 12 + 43 + 1 = 56,
  // which makes 84.
  EXPECT_EQ(server.output().size(), ("url: http://127.0.0.1:" + std::to_string(started->port) + "\nlaunch key: " +
                                     started->key + "\n")
                                        .size())
      << "standard output holds the two lines alone";

  // Uses the folder of the run that just ended, with no wait in between: a lock that outlived its
  // program would make this start fail.
  ProgramProcess again({data.string()}, folder.path() / "again.err");
  const auto restarted = again.started();
  ASSERT_TRUE(restarted) << again.errors();
  const auto health_again = ask_over_http(restarted->port, {"GET /health"});
  ASSERT_TRUE(health_again);
  EXPECT_EQ(*health_again, std::vector<std::string>{std::string(kHealth)}) << "no origin given: no CORS headers";
  again.send(SIGINT);
  EXPECT_EQ(again.exit_within(kShutdownBound), 0) << again.errors();
}

// The child is started with a soft limit of 256 and its hard limit left as the test's own. What it
// did about that is then read from /proc, as the kernel sees it.
TEST_F(ProgramTest, RaisesItsSoftOpenFileLimitToTheHardLimit) {
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  // With a hard limit of 256 or less the child would start with nothing to gain. An infinite one
  // is shown by /proc as "unlimited", which would not equal the number built from `rlim_max`
  // below.
  if (files.rlim_max == RLIM_INFINITY || files.rlim_max <= 256) GTEST_SKIP() << "no hard limit above 256 to raise to";
  ProgramProcess server({data.string()}, folder.path() / "files.err", 256);
  ASSERT_TRUE(server.started()) << server.errors();
  const std::string hard = std::to_string(files.rlim_max);
  // The label itself is three words, "Max", "open" and "files", so the soft limit is the fourth
  // word and the hard limit the fifth. Extraction skips the padding between the columns.
  std::istringstream line(server.open_file_limits());
  std::string max, open, kind, soft, shown_hard;
  line >> max >> open >> kind >> soft >> shown_hard;
  EXPECT_EQ(soft, hard) << server.open_file_limits();
  EXPECT_EQ(shown_hard, hard);
  server.send(SIGTERM);
  EXPECT_EQ(server.exit_within(kShutdownBound), 0) << server.errors();
}

// The one real-time wait of the suite: the default authentication period of a socket.
TEST_F(ProgramTest, ASocketThatSendsNothingIsClosedForAuthTimeoutAfterTenSeconds) {
  // No option sets the period, so the run uses the program's own default. The socket is opened and
  // then left silent.
  ProgramProcess server({data.string()}, folder.path() / "socket.err");
  const auto started = server.started();
  ASSERT_TRUE(started) << server.errors();
  core::test::SocketClient client;
  ASSERT_TRUE(client.open(started->port));
  const auto opened = std::chrono::steady_clock::now();
  // The wait of 15 s is longer than the bound of 11.5 s checked below. A close that came after 13
  // s is therefore still received, and fails as late with its code and reason known.
  const core::test::Frame closed = client.next(std::chrono::seconds(15));
  const auto waited = std::chrono::steady_clock::now() - opened;
  EXPECT_TRUE(closed.closed) << closed.shown();
  // Codes from 4000 to 4999 are left by the WebSocket standard to applications, so this one comes
  // from the program and not from the protocol layer.
  EXPECT_EQ(closed.code, 4000);
  EXPECT_EQ(closed.reason, "auth timeout");
  EXPECT_GT(waited, std::chrono::seconds(10));
  EXPECT_LE(waited, std::chrono::milliseconds(11'500));
  server.send(SIGTERM);
  EXPECT_EQ(server.exit_within(std::chrono::seconds(10)), 0) << server.errors();
}

// Three processes share one folder: the first holds it, the second must be turned away without
// harm to the first, and the third must get it after the first died without a chance to clean up.
TEST_F(ProgramTest, ASecondCopyOnTheSameFolderIsRefusedWhileTheFirstAnswersAndStartsOnceItWasKilled) {
  ProgramProcess first({data.string()}, folder.path() / "first.err");
  const auto started = first.started();
  ASSERT_TRUE(started) << first.errors();

  ProgramProcess second({data.string()}, folder.path() / "second.err");
  // The result is an optional, so a second copy that hangs instead of refusing gives an empty
  // value and fails here as well. Its end also makes the comparisons of its whole output below
  // final.
  EXPECT_EQ(second.exit_within(std::chrono::seconds(60)), 1);
  EXPECT_EQ(second.errors(), "tabrix-server: Quorvia is already running for this user; switch to its window\n");
  EXPECT_EQ(second.output(), "");
  const auto answers = ask_over_http(started->port, {"GET /health"});
  ASSERT_TRUE(answers);
  EXPECT_EQ(*answers, std::vector<std::string>{std::string(kHealth)}) << "the first copy still answers";

  // SIGKILL cannot be handled, so none of the program's own shutdown code runs and the lock has to
  // go with the process.
  first.send(SIGKILL);
  // A process ended by a signal is reported as the negative signal number, -9 here. Waiting for it
  // matters: a third copy started earlier could still meet the lock of the dying one.
  EXPECT_EQ(first.exit_within(std::chrono::seconds(60)), -SIGKILL);
  ProgramProcess third({data.string()}, folder.path() / "third.err");
  const auto restarted = third.started();
  ASSERT_TRUE(restarted) << "the killed copy's lock went with it: " << third.errors();
  third.send(SIGTERM);
  EXPECT_EQ(third.exit_within(kShutdownBound), 0) << third.errors();
}

// Each write is sent once without the key and once with it. The rows are then read back from disk
// by an engine in this process, so the test does not rest on the program's own answer alone.
TEST_F(ProgramTest, TheLaunchKeyCreatesADatasetAndImportsRowsWhichTheEngineReadsBackAndNoKeyIsMissing) {
  constexpr std::uint64_t kComputer = 9'000'000'000'000;  // the desktop person's own workspace
  ProgramProcess server({data.string()}, folder.path() / "datasets.err");
  const auto started = server.started();
  ASSERT_TRUE(started) << server.errors();
  // The strings below are pieces of the request format: "|" starts a header and a tab starts the
  // body. They are joined as path, then headers, then body, and a body has to come last because
  // everything after the first tab is taken as JSON.
  const std::string key = "|authorization: Bearer " + started->key;
  const std::string sales = "\t" + json_text(R"({"name":"Sales","fields":[{"name":"Region","type":"text"}]})");
  // `json_text` turns each line break into a backslash and an "n". The three rows thus stay on one
  // line of the request list, and json.loads in the client restores the breaks before sending.
  const std::string rows = "\t" + json_text("{\"Region\":\"North\"}\n{\"Region\":\"South\"}\n{\"Region\":\"East\"}\n");
  const std::string create = "PUT /v1/datasets/0?owner=9000000000000";
  const std::string missing =
      R"([401, "{\"error\":\"missing\",\"message\":\"no report session (cookie) or token\"}"])";
  // Drops the headers between status and body. For `[401, [["a", "b"]], "x"]` it keeps `[401,` and
  // then ` "x"]`. Quotes inside the body follow a backslash, so the last comma, space and quote in
  // a row are those that open the body, unless the body itself ends in a comma and a space.
  const auto status_and_body = [](const std::string& answer) {
    return answer.substr(0, 5) + answer.substr(answer.rfind(", \"") + 1);
  };

  const auto created = ask_over_http(started->port, {create + "|content-type: application/json" + sales,
                                                     create + key + "|content-type: application/json" + sales});
  ASSERT_TRUE(created && created->size() == 2);
  EXPECT_EQ(status_and_body((*created)[0]), missing);
  ASSERT_EQ((*created)[1].substr(0, 5), "[200,") << (*created)[1];
  // The body is a JSON text inside a JSON line, so its quotes arrive with a backslash before them
  // and the pattern has to match that backslash too. Group 1 holds the digits of the id.
  std::smatch id;
  ASSERT_TRUE(std::regex_search((*created)[1], id, std::regex(R"(\\"datasetId\\":(\d+))"))) << (*created)[1];
  const std::string import = "POST /v1/datasets/" + id[1].str() + "/import?owner=9000000000000&importId=first";

  // The refused import comes first on purpose. A count of 3 in the second answer, and not 6, shows
  // that the rows sent without a key were not taken.
  const auto imported = ask_over_http(started->port, {import + rows, import + key + rows});
  ASSERT_TRUE(imported && imported->size() == 2);
  EXPECT_EQ(status_and_body((*imported)[0]), missing);
  ASSERT_EQ((*imported)[1].substr(0, 5), "[200,") << (*imported)[1];
  EXPECT_NE((*imported)[1].find(R"(\"recordCount\":3)"), std::string::npos) << (*imported)[1];
  // Ending the program first means the engine below reads what a finished run left on disk, with
  // no other process writing there.
  server.send(SIGTERM);
  ASSERT_EQ(server.exit_within(kShutdownBound), 0) << server.errors();

  // What the program stored, read by an engine of this test over the same documents.
  auto pool = std::make_shared<qvr::platform::BlockingPool>(1);
  auto files = store::SharedFileStore::open(data / "documents");
  ASSERT_TRUE(files);
  auto engine = engine::new_engine(store::DocumentStore::routed(std::make_shared<store::TenantRouter>(*files), pool),
                                   engine::EngineSettings(), qvr::platform::real_clock());
  boost::asio::io_context io;
  auto manifest = store::test::run_on(
      io, engine::current_manifest(*engine, kComputer, std::stoull(id[1].str()), std::nullopt));
  ASSERT_TRUE(manifest) << manifest.error().to_string();
  // The same number as in the HTTP answer, this time from the stored documents.
  EXPECT_EQ(manifest->record_count, 3u);
}

// The steps depend on each other: make a dataset, start an import that cannot finish, wait until
// its lease is on disk, kill the program, and let the next run import into the same dataset.
TEST_F(ProgramTest, AnImportOfARunKilledWhileItHeldTheDatasetDoesNotHoldOffTheNextRun) {
  ProgramProcess killed({data.string()}, folder.path() / "killed.err");
  const auto started = killed.started();
  ASSERT_TRUE(started) << killed.errors();
  const std::string key = "|authorization: Bearer " + started->key;
  const auto created = ask_over_http(
      started->port, {"PUT /v1/datasets/0?owner=9000000000000" + key + "|content-type: application/json\t" +
                      json_text(R"({"name":"Sales","fields":[{"name":"Region","type":"text"}]})")});
  ASSERT_TRUE(created && created->size() == 1);
  std::smatch id;
  ASSERT_TRUE(std::regex_search((*created)[0], id, std::regex(R"(\\"datasetId\\":(\d+))"))) << (*created)[0];
  // Relative to the documents folder, with "u" and the owner's number in front. It serves twice:
  // as the file to wait for, and as the text the next run's log must name.
  const std::string lease = "u9000000000000/datasets/" + id[1].str() + "/lease";

  // An import whose body stops after its first row: the run holds the dataset's lease for it.
  core::test::HttpClient stalled(started->port);
  // The head promises 1000 bytes and the row sent is 19 bytes long with its line break. The
  // program is left waiting for 981 more, so the import stays open for as long as `stalled` lives.
  stalled.send("POST /v1/datasets/" + id[1].str() +
               "/import?owner=9000000000000&importId=stalled HTTP/1.1\r\n"
               "host: 127.0.0.1\r\nauthorization: Bearer " + started->key +
               "\r\ncontent-type: application/x-ndjson\r\n"
               "content-length: 1000\r\n\r\n{\"Region\":\"North\"}\n");
  const fs::path lease_file = data / "documents" / lease;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // A kill before the lease is written would leave nothing for the next run to give back, and the
  // test would pass without testing it. The file is looked for every 10 ms, for at most 20 s, and
  // the check after the loop tells a find from a timeout.
  while (!fs::exists(lease_file) && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(lease_file)) << killed.errors();
  killed.send(SIGKILL);
  ASSERT_EQ(killed.exit_within(std::chrono::seconds(60)), -SIGKILL);

  // The lease is unexpired for 30 s; the next run gives it back before it serves.
  ProgramProcess next({data.string()}, folder.path() / "next.err");
  const auto restarted = next.started();
  ASSERT_TRUE(restarted) << next.errors();
  // Sent with the key this run printed, `restarted->key`, and not with the one read from the
  // killed run.
  const auto imported = ask_over_http(
      restarted->port, {"POST /v1/datasets/" + id[1].str() + "/import?owner=9000000000000&importId=next" +
                        "|authorization: Bearer " + restarted->key + "|content-type: application/x-ndjson\t" +
                        json_text("{\"Region\":\"South\"}\n")});
  ASSERT_TRUE(imported && imported->size() == 1);
  EXPECT_EQ((*imported)[0].substr(0, 5), "[200,") << (*imported)[0] << next.errors();
  // One row and not two: the row the stalled import had already sent is not part of the dataset.
  EXPECT_NE((*imported)[0].find(R"(\"recordCount\":1)"), std::string::npos) << (*imported)[0];
  next.send(SIGTERM);
  ASSERT_EQ(next.exit_within(kShutdownBound), 0) << next.errors();
  // Read after the exit. The message and the lease's path are searched for separately, so the log
  // may word the text between them freely.
  const std::string errors = next.errors();
  EXPECT_NE(errors.find("gave back a lease of the previous run"), std::string::npos) << errors;
  EXPECT_NE(errors.find(lease), std::string::npos) << errors;
}

/// The status and body of an answer of `ask_over_http`, as "[status, body]" in its JSON form.
std::string status_and_body(const std::string& answer) {
  // For `[403, [["a", "b"]], "x"]` the first part ends after the first comma and its space, giving
  // `[403, `, and the second starts after the last `]], `, giving `"x"]`. An answer needs at least
  // one header, since the two closing brackets come from the last pair and the list around it.
  return answer.substr(0, answer.find(',') + 2) + answer.substr(answer.rfind("]], ") + 4);
}

// The same three requests with the same cookie go to two runs on one data folder. The sole
// difference between the runs is the `--trust-store` option, so the change from 200 and 403 to 401
// has to come from it.
TEST_F(ProgramTest, WithATrustStoreAMintedEditorsSessionCookieIsTakenAndWithoutOneItIsRefused) {
  if (!core::test::has_program("node")) GTEST_SKIP() << "node is needed to sign the token";
  // The program checks tokens against the machine's clock.
  const std::int64_t now = std::time(nullptr);
  // "a" names the signing key and "editor" the token, and both are used below to look up the
  // results. The token was issued 60 s ago and runs out in 600 s, which covers the whole test. The
  // "kid" of its header must be the one written to the trust file.
  const std::vector<core::test::TokenToSign> orders{
      {"editor", "a", R"({"alg":"ES256","kid":"k1"})",
       R"({"sub":"42","name":"Ann","memberships":[{"tenantId":7,"role":"editor"}],"iat":)" + std::to_string(now - 60) +
           R"(,"exp":)" + std::to_string(now + 600) + R"(,"jti":"p-1"})"}};
  constexpr std::string_view kKeys[] = {"a"};
  const auto minted = core::test::sign_with_node(kKeys, orders);
  ASSERT_TRUE(minted) << "node did not sign";
  const fs::path trust = folder.path() / "trust";
  fs::create_directories(trust);
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the program that reads it is started.
  std::ofstream(trust / "report-token-trust.json")
      << R"({"keys":[)" + core::test::trust_key_json("k1", minted->pems.at("a")) + "]}";

  const std::string cookie = "|cookie: lle_dvicqh=" + minted->tokens.at("editor");
  // The first two are things an editor of tenant 7 may do. The third is refused to this person
  // even with a valid token, which shows that the cookie opens the editor's routes and not the
  // write-back one.
  const std::vector<std::string> requests{
      "PUT /v1/datasets/0?owner=7" + cookie + "|content-type: application/json\t" +
          json_text(R"({"name":"Sales","fields":[{"name":"Region","type":"text"}]})"),
      "GET /v1/datasets?owner=7" + cookie,
      "POST /v1/datasets/7/writeback/run?owner=7" + cookie + "|content-type: application/json\t" + json_text("{}"),
  };
  ProgramProcess trusted({data.string(), "--trust-store", trust.string()}, folder.path() / "trusted.err");
  const auto started = trusted.started();
  ASSERT_TRUE(started) << trusted.errors();
  const auto answers = ask_over_http(started->port, requests);
  ASSERT_TRUE(answers && answers->size() == 3);
  EXPECT_EQ((*answers)[0].substr(0, 5), "[200,") << (*answers)[0];
  EXPECT_EQ((*answers)[1].substr(0, 5), "[200,") << (*answers)[1];
  EXPECT_NE((*answers)[1].find(R"(\"name\":\"Sales\")"), std::string::npos) << (*answers)[1];
  // A 403, not a 401: the person was recognized and the action was refused. The whole body is
  // compared, with its code.
  EXPECT_EQ(status_and_body((*answers)[2]),
            R"([403, "{\"error\":\"writeback\",\"message\":\"only a write-back delegation, on the internal listener, )"
            R"(can run a write action\",\"code\":\"writeback\"}"])");
  trusted.send(SIGTERM);
  ASSERT_EQ(trusted.exit_within(kShutdownBound), 0) << trusted.errors();
  EXPECT_EQ(trusted.errors().find(minted->tokens.at("editor")), std::string::npos) << "no token is logged";
  // The folder "u7" comes from the tenant's number and the 42 from the token's "sub", so the
  // person reached the store and not just the check at the door.
  std::ifstream catalog(data / "documents" / "u7" / "catalog.json");
  EXPECT_NE(std::string(std::istreambuf_iterator<char>(catalog), {}).find(R"("createdBy":42)"), std::string::npos)
      << "the dataset was created as the token's person";

  ProgramProcess untrusted({data.string()}, folder.path() / "untrusted.err");
  const auto restarted = untrusted.started();
  ASSERT_TRUE(restarted) << untrusted.errors();
  const auto refused = ask_over_http(restarted->port, requests);
  ASSERT_TRUE(refused && refused->size() == 3);
  // The dataset made by the first run is still in this folder, yet even listing it is refused, and
  // so is the write-back request that got a 403 before.
  for (const std::string& answer : *refused) EXPECT_EQ(answer.substr(0, 5), "[401,") << answer;
  untrusted.send(SIGTERM);
  ASSERT_EQ(untrusted.exit_within(kShutdownBound), 0) << untrusted.errors();
}

// The dataset and the session are made first, because the import and the query need the ids those
// two answers carry.
TEST_F(ProgramTest, TheLaunchKeyRunsAGroupByInAQuerySessionAndTheEventsStreamBack) {
  ProgramProcess server({data.string()}, folder.path() / "query.err");
  const auto started = server.started();
  ASSERT_TRUE(started) << server.errors();
  const std::string key = "|authorization: Bearer " + started->key;
  const std::string json = "|content-type: application/json";
  const auto made = ask_over_http(
      started->port,
      {"PUT /v1/datasets/0?owner=9000000000000" + key + json + "\t" +
           json_text(R"({"name":"Sales","fields":[{"name":"Region","type":"text"},{"name":"Amount","type":"number"}]})"),
       "POST /v1/query/sessions?owner=9000000000000" + key});
  ASSERT_TRUE(made && made->size() == 2);
  std::smatch id, session;
  ASSERT_TRUE(std::regex_search((*made)[0], id, std::regex(R"(\\"datasetId\\":(\d+))"))) << (*made)[0];
  ASSERT_TRUE(std::regex_search((*made)[1], session, std::regex(R"(\\"sessionId\\":\\"([0-9a-f-]+)\\")")))
      << (*made)[1];
  // Two of the three rows share a region: North adds up to 3 + 4 = 7 and South stays 5, so a
  // result that did not group would show.
  const std::string rows = "\t" + json_text(
      "{\"Region\":\"North\",\"Amount\":3}\n{\"Region\":\"South\",\"Amount\":5}\n{\"Region\":\"North\",\"Amount\":4}\n");
  const std::string script =
      "SELECT [Region], SUM([Amount]) AS [Total] FROM [Sales] GROUP BY [Region] ORDER BY [Region]";
  // The session id and the script are put into the JSON as they are. That works because neither
  // holds a quote, a backslash or a line break; a script with one of these has to be escaped
  // first.
  const std::string run_body = R"({"sessionId":")" + session[1].str() + R"(","text":")" + script + R"("})";
  // The order counts: the client reads each answer to its end before the next request, so the rows
  // are in before the query runs. The last request is the same query without the key.
  const auto ran = ask_over_http(
      started->port, {"POST /v1/datasets/" + id[1].str() + "/import?owner=9000000000000&importId=first" + key + rows,
                      "POST /v1/query?owner=9000000000000" + key + json + "\t" + json_text(run_body),
                      "POST /v1/query?owner=9000000000000" + json + "\t" + json_text(run_body)});
  ASSERT_TRUE(ran && ran->size() == 3);
  ASSERT_EQ((*ran)[0].substr(0, 5), "[200,") << (*ran)[0];
  const std::string& answer = (*ran)[1];
  ASSERT_EQ(answer.substr(0, 5), "[200,") << answer;
  EXPECT_NE(answer.find(R"(["content-type", "application/x-ndjson"])"), std::string::npos) << answer;
  EXPECT_NE(answer.find(R"(["cache-control", "no-store"])"), std::string::npos) << answer;
  // The two rows must follow each other directly and in the order of the regions. Each stands on a
  // line of its own, whose break appears in the printed answer as a backslash and an "n".
  EXPECT_NE(answer.find(R"(\n[\"North\",7.0]\n[\"South\",5.0]\n)"), std::string::npos) << answer;
  // The pattern ends with the closing quote and bracket of the answer, so the "done" event has to
  // be the last line of the stream. Its "versions" must name the dataset just queried and no
  // other.
  EXPECT_TRUE(std::regex_search(answer, std::regex(R"(\{\\"event\\":\\"done\\",\\"elapsedMs\\":\d+,\\"versions\\":\{\\")" +
                                                   id[1].str() + R"(\\":\d+\}\}\\n"\]$)")))
      << answer;
  EXPECT_EQ((*ran)[2].substr(0, 5), "[401,") << (*ran)[2];
  server.send(SIGTERM);
  EXPECT_EQ(server.exit_within(kShutdownBound), 0) << server.errors();
}

/// The Python helpers of the query tests: requests with a program's launch key, and a dataset
/// "Sales" made and filled with `rows` (Region, Amount) through the dataset routes, their regions
/// all different or all the same.
constexpr std::string_view kQueryClient = R"(
import http.client, json, re, socket, sys
OWNER = "?owner=9000000000000"
def ask(conn, key, method, path, body=None, ctype="application/json"):
    headers = {"authorization": "Bearer " + key}
    if body is not None:
        headers["content-type"] = ctype
    conn.request(method, path, body=body, headers=headers)
    return conn.getresponse()
def make_sales(conn, key, rows, one_region=False):
    made = ask(conn, key, "PUT", "/v1/datasets/0" + OWNER, json.dumps(
        {"name": "Sales", "fields": [{"name": "Region", "type": "text"}, {"name": "Amount", "type": "number"}]}))
    dataset = int(re.search(r'"datasetId":(\d+)', made.read().decode()).group(1))
    lines = "".join(json.dumps({"Region": "R" if one_region else "Region %d" % i, "Amount": i}) + "\n" for i in range(rows))
    imported = ask(conn, key, "POST", "/v1/datasets/%d/import%s&importId=first" % (dataset, OWNER), lines,
                   "application/x-ndjson")
    assert imported.status == 200, imported.read()
    imported.read()
def open_session(conn, key):
    return json.loads(ask(conn, key, "POST", "/v1/query/sessions" + OWNER).read())["sessionId"]
)";

// A client library would join the chunks and hide their sizes, so the script reads the bytes of
// the socket itself. It asks for the connection to be closed, which lets it read until the end and
// take the body apart afterwards.
TEST_F(ProgramTest, AScriptsStreamArrivesInChunksOfAtLeast64KiBButTheLast) {
  ProgramProcess server({data.string()}, folder.path() / "chunks.err");
  const auto started = server.started();
  ASSERT_TRUE(started) << server.errors();
  // The query itself goes over a raw socket, its chunked body taken apart here, chunk by chunk.
  const std::string client = std::string(kQueryClient) + R"(
port, key = open(sys.argv[1]).read().split()
conn = http.client.HTTPConnection("127.0.0.1", int(port))
make_sales(conn, key, 20000)
body = json.dumps({"sessionId": open_session(conn, key), "maxRows": 100000,
                   "text": "SELECT [Region], [Amount] FROM [Sales]"}).encode()
raw = socket.create_connection(("127.0.0.1", int(port)))
raw.sendall(("POST /v1/query%s HTTP/1.1\r\nhost: 127.0.0.1\r\nauthorization: Bearer %s\r\n"
             "content-type: application/json\r\ncontent-length: %d\r\nconnection: close\r\n\r\n"
             % (OWNER, key, len(body))).encode() + body)
got = b""
while True:
    part = raw.recv(1 << 16)
    if not part:
        break
    got += part
head, _, rest = got.partition(b"\r\n\r\n")
assert b"transfer-encoding: chunked" in head.lower(), head
sizes, text = [], b""
while True:
    size_line, _, rest = rest.partition(b"\r\n")
    size = int(size_line.split(b";")[0], 16)
    if size == 0:
        break
    sizes.append(size)
    text += rest[:size]
    assert rest[size:size + 2] == b"\r\n"
    rest = rest[size + 2:]
lines = text.decode().splitlines()
print(" ".join(str(size) for size in sizes))
print(sum(1 for line in lines if line.startswith("[")))
print(lines[-1][:16])
)";
  // The port and the key are passed as one line, which the script splits at the space. It prints
  // three lines: the chunk sizes in order, the number of stream lines that start with "[", and the
  // first 16 characters of the last line.
  const auto printed = core::test::python_output(client, std::vector<std::string>{
                                                              std::to_string(started->port) + " " + started->key});
  ASSERT_TRUE(printed) << server.errors();
  std::istringstream lines(*printed);
  std::string sizes_text, rows, last;
  std::getline(lines, sizes_text);
  std::getline(lines, rows);
  std::getline(lines, last);
  std::vector<std::uint64_t> sizes;
  std::istringstream sizes_in(sizes_text);
  for (std::uint64_t size = 0; sizes_in >> size;) sizes.push_back(size);
  // At least three chunks, so two or more are held to the lower bound. A row such as `["Region
  // 12345",12345.0]` takes 25 bytes with its break, and 20,000 of them come to nearly half a
  // megabyte.
  ASSERT_GE(sizes.size(), 3u) << sizes_text;
  // The last chunk is left out because it holds whatever remained. Writing the bound as `i + 1 <
  // size` avoids subtracting from an unsigned size.
  for (std::size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_GE(sizes[i], 65'536u) << "chunk " << i << " of " << sizes_text;
  EXPECT_GT(sizes.back(), 0u);
  // Rows are JSON arrays while the events around them are objects, so counting the lines that
  // start with "[" counts the rows. Together with the next check it shows that the stream was put
  // back together without a loss.
  EXPECT_EQ(rows, "20000");
  // These are exactly the 16 characters the script cut from the last line; the values behind them
  // change from run to run.
  EXPECT_EQ(last, R"({"event":"done",)");
  server.send(SIGTERM);
  EXPECT_EQ(server.exit_within(kShutdownBound), 0) << server.errors();
}

// A runs the script and B receives the cancel. The session's id is all the client carries from one
// to the other, so whatever B knows about the run must come through Redis.
TEST_F(ProgramTest, AScriptOnOneProgramIsCancelledThroughAnotherSharingItsRedis) {
  if (!core::test::RedisServer::installed()) GTEST_SKIP() << "redis-server is not installed: skipped";
  core::test::RedisServer redis;
  // Each program gets a data folder of its own, since two copies on one folder would not both
  // start. The Redis is what they have in common.
  ProgramProcess a({(folder.path() / "a").string(), "--redis", redis.url()}, folder.path() / "a.err");
  ProgramProcess b({(folder.path() / "b").string(), "--redis", redis.url()}, folder.path() / "b.err");
  const auto on_a = a.started();
  ASSERT_TRUE(on_a) << a.errors();
  const auto on_b = b.started();
  ASSERT_TRUE(on_b) << b.errors();
  // A's answer starts once the run holds its tab, so B finds the tab busy; B knows the session
  // from Redis alone, its own folder knows nothing of A's dataset. Each join pairs 1,000 rows
  // with 1,000: the script runs for seconds, with fewer result sets than a run may return.
  const std::string client = std::string(kQueryClient) + R"(
port_a, key_a, port_b, key_b = open(sys.argv[1]).read().split()
a = http.client.HTTPConnection("127.0.0.1", int(port_a))
make_sales(a, key_a, 1000, one_region=True)
session = open_session(a, key_a)
script = "SELECT COUNT(*) AS [n] FROM [Sales] AS a JOIN [Sales] AS b ON a.Region = b.Region\n" * 40
stream = ask(a, key_a, "POST", "/v1/query" + OWNER, json.dumps({"sessionId": session, "text": script + "SELECT 1 AS [x] INTO #finished"}))
print(stream.status)
b = http.client.HTTPConnection("127.0.0.1", int(port_b))
busy = ask(b, key_b, "POST", "/v1/query" + OWNER, json.dumps({"sessionId": session, "text": "SELECT 1 AS [x]"}))
print(busy.status, busy.read().decode())
cancelled = ask(b, key_b, "POST", "/v1/query/sessions/%s/cancel%s" % (session, OWNER))
print(cancelled.status, cancelled.read().decode())
lines = stream.read().decode().splitlines()
print(json.loads(lines[-2])["code"], json.loads(lines[-2])["text"])
print(json.loads(lines[-1])["event"])
print(ask(a, key_a, "GET", "/v1/query/sessions/%s/temps%s" % (session, OWNER)).read().decode())
)";
  // The four words must stand in the order in which the script unpacks them: port and key of A,
  // then port and key of B.
  const auto printed = core::test::python_output(
      client, std::vector<std::string>{std::to_string(on_a->port) + " " + on_a->key + " " +
                                       std::to_string(on_b->port) + " " + on_b->key});
  ASSERT_TRUE(printed) << a.errors() << b.errors();
  // In order: A's stream opened, B finds the tab busy, B's cancel gives 204 with an empty body
  // (hence the space before the break), and A's stream ends with the cancel error and then "done".
  // The empty table list shows that the last statement, which would make #finished, did not run.
  EXPECT_EQ(*printed,
            "200\n"
            R"(409 {"error":"busy","message":"a script is already running in this query tab"})"
            "\n204 \n50008 Query was cancelled\ndone\n"
            R"({"tables":[]})"
            "\n")
      << a.errors() << b.errors();
  a.send(SIGTERM);
  b.send(SIGTERM);
  EXPECT_EQ(a.exit_within(kShutdownBound), 0) << a.errors();
  EXPECT_EQ(b.exit_within(kShutdownBound), 0) << b.errors();
}

// The client goes away without a cancel request, so the program has to notice the closed
// connection while it writes. Later requests then tell from outside whether the run has stopped
// and whether its tab is free.
TEST_F(ProgramTest, AClientThatDropsTheStreamStopsItsRunAndTheTabIsFreeOnceTheRunEnded) {
  if (!core::test::has_program("curl")) GTEST_SKIP() << "curl is missing";
  ProgramProcess server({data.string()}, folder.path() / "dropped.err");
  const auto started = server.started();
  ASSERT_TRUE(started) << server.errors();
  // Every join pairs 1,000 rows with 1,000, its count kept in a temp table (no result set), and
  // every fifth statement streams 1,000 rows: the script runs for seconds in any build, under the
  // 50 result sets of a run, and fills a chunk every few reads, long after curl has given up.
  const std::string client = std::string(kQueryClient) + R"(
import subprocess, time
port, key = open(sys.argv[1]).read().split()
conn = http.client.HTTPConnection("127.0.0.1", int(port))
make_sales(conn, key, 1000, one_region=True)
session = open_session(conn, key)
join = "SELECT COUNT(*) AS [n] FROM [Sales] AS a JOIN [Sales] AS b ON a.Region = b.Region\n"
block = ("INSERT INTO #c " + join) * 4 + "SELECT [Region], [Amount] FROM [Sales]\n"
text = join.replace(" FROM", " INTO #c FROM", 1) + block * 48 + "SELECT 1 AS [x] INTO #finished"
body = json.dumps({"sessionId": session, "maxRows": 100000, "text": text})
dropped = subprocess.run(["curl", "-sN", "--max-time", "1.5", "-o", "/dev/null", "-w", "%{http_code}",
                          "-H", "authorization: Bearer " + key, "-H", "content-type: application/json",
                          "--data-binary", body, "http://127.0.0.1:%s/v1/query%s" % (port, OWNER)],
                         capture_output=True, text=True)
print(dropped.returncode, dropped.stdout)
deadline = time.monotonic() + 60
while True:
    again = ask(conn, key, "POST", "/v1/query" + OWNER, json.dumps({"sessionId": session, "text": "SELECT 1 AS [x]"}))
    again.read()
    if again.status != 409 or time.monotonic() > deadline:
        break
    time.sleep(0.05)
print(again.status)
temps = ask(conn, key, "GET", "/v1/query/sessions/%s/temps%s" % (session, OWNER)).read().decode()
print("finished" in temps)
)";
  // The script holds 4 x 48 + 1 = 193 joins of a million pairs each, and 48 statements that return
  // rows. After curl left, the client repeats a small query every 50 ms while the answer is 409,
  // for at most 60 s, and then looks for the table the last statement would have made.
  const auto printed = core::test::python_output(client, std::vector<std::string>{
                                                              std::to_string(started->port) + " " + started->key});
  ASSERT_TRUE(printed) << server.errors();
  // 28 is curl's exit code for a timeout, and the 200 beside it shows that the stream had begun.
  // The next 200 means the tab became free, and "False" that #finished was never made. Without
  // that last line, a script that simply ran to its end would pass too.
  EXPECT_EQ(*printed, "28 200\n200\nFalse\n") << "curl timed out after its 200; the run stopped before its end"
                                              << server.errors();
  server.send(SIGTERM);
  EXPECT_EQ(server.exit_within(kShutdownBound), 0) << server.errors();
}

/// The start of the error an unreadable text is answered with.
constexpr const char* kUnreadable = R"({"error":{"message":"unreadable message: )";

TEST_F(TwoProgramsTest, ALockTakenOnOneReachesTheOthersFollowersAndAnEditRequestThereReachesTheHolder) {
  // The holder is on program A and the other two on program B, so what `watcher` and `asker` hear
  // about the lock has to cross from one program to the other.
  ProgramSocket holder, watcher, asker;
  follow_report(holder, *on_a);
  follow_report(watcher, *on_b);
  follow_report(asker, *on_b);

  holder.send_text(R"({"lockRequest":{"reportId":1,"ownerId":9000000000000}})");
  const std::string taken = R"({"lockChanged":{"ownerId":9000000000000,"reportId":1,"holder":{"userId":1,"name":"You"}}})";
  // Each socket's message is read here, the holder's own included. One left unread would be taken
  // for the answer to the edit request below.
  EXPECT_EQ(holder.heard(), taken);
  EXPECT_EQ(watcher.heard(), taken) << "relayed from A through Redis";
  EXPECT_EQ(asker.heard(), taken);

  // B finds the holder's connection in the shared lock document; only A has that socket.
  asker.send_text(R"({"editRequest":{"reportId":1,"ownerId":9000000000000}})");
  // The holder and the asker both appear as user 1, so the user's number could not tell them
  // apart; the request has to find the one connection that holds the lock.
  EXPECT_EQ(holder.heard(), R"({"editRequested":{"ownerId":9000000000000,"reportId":1,"by":{"userId":1,"name":"You"}}})")
      << b->errors();
  // For each socket the text compared must be the error, not an edit request or a second lock
  // change. This is how the test shows that the asker and the watcher were not sent the request
  // and that the holder got it once.
  EXPECT_THAT(asker.after_nope(), ::testing::StartsWith(kUnreadable));
  EXPECT_THAT(watcher.after_nope(), ::testing::StartsWith(kUnreadable));
  EXPECT_THAT(holder.after_nope(), ::testing::StartsWith(kUnreadable));
}

// A socket that ends while it follows a report publishes that its presence ended. At a SIGTERM
// the sockets end after the shutdown closed the Redis client, and a publish then would open a new
// connection that keeps the program running; the rounds alternate sockets still open at the
// signal with sockets whose clients closed just before it.
TEST_F(TwoProgramsTest, AProgramWhoseSocketsFollowAReportEndsOnSigterm) {
  // Rounds 0 and 2 signal the program with its three sockets open, rounds 1 and 3 right after the
  // clients closed. Each kind runs twice, because what is tested depends on timing.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    // Lives for one round. In the even rounds it is still full when the program is told to end,
    // and is emptied after the exit was checked.
    std::vector<std::unique_ptr<ProgramSocket>> sockets;
    for (int i = 0; i < 3; ++i) {
      follow_report(*sockets.emplace_back(std::make_unique<ProgramSocket>()), *on_a);
      // A fatal assertion inside a helper returns from the helper alone. Without this check the
      // loop would go on with a socket that follows nothing.
      if (HasFatalFailure()) return;
    }
    if (round % 2 == 1) sockets.clear();
    a->send(SIGTERM);
    ASSERT_EQ(a->exit_within(kShutdownBound), 0) << a->errors();
    // `emplace` destroys the old process object, which has already ended, before it starts a new
    // program on the same folder. `on_a` has to be read again after it, since the port and the
    // launch key belong to one run.
    a.emplace(std::vector<std::string>{(folder.path() / "a").string(), "--redis", redis->url()}, folder.path() / "a.err");
    on_a = a->started();
    ASSERT_TRUE(on_a) << a->errors();
  }
}

// Two sockets are on A and one is on B, all of the same user. This separates the three ways a
// reauth could go wrong: the wrong program, the wrong socket of the right program, or every socket
// of the user.
TEST_F(TwoProgramsTest, AReauthOfASocketOfOneProgramIsAppliedThereAlone) {
  ProgramSocket first, second, other;
  ASSERT_TRUE(first.open_with_key(on_a->port, on_a->key).starts_with(R"({"authenticated":)"));
  ASSERT_TRUE(second.open_with_key(on_a->port, on_a->key).starts_with(R"({"authenticated":)"));
  ASSERT_TRUE(other.open_with_key(on_b->port, on_b->key).starts_with(R"({"authenticated":)"));

  // Published on the shared Redis as a program publishes it, for a socket of A and then for one of
  // B: each program reads both, in order, and applies the one whose socket it holds.
  const auto publish_reauth = [&](const std::string& connection, std::int64_t exp) {
    core::Principal principal;
    principal.user_id = 1;
    principal.name = "You";
    principal.exp = exp;
    const core::BusMsg reauth{core::bus::Reauth{connection, principal}};
    // PUBLISH answers with the number of subscribers that received the message. The "2" expected
    // below shows that both programs got it, so a socket that stays silent was passed over and not
    // merely out of reach.
    const auto published = redis->cli({"PUBLISH", bus::scope_key(reauth), core::write_bus_msg(reauth)});
    ASSERT_TRUE(published);
    EXPECT_EQ(*published, "2\n") << "both programs subscribe";
  };
  // The two expiry times differ in their last digit alone, so each answer tells which message
  // caused it. The one for A goes first: had B applied it to its socket, `other` would hear the
  // time ending in 1 before its own.
  publish_reauth(first.connection_id, 4'000'000'001);
  publish_reauth(other.connection_id, 4'000'000'002);
  EXPECT_EQ(first.heard(),
            R"({"authenticated":{"userId":1,"expiresAt":4000000001,"connectionId":")" + first.connection_id + "\"}}");
  EXPECT_EQ(other.heard(),
            R"({"authenticated":{"userId":1,"expiresAt":4000000002,"connectionId":")" + other.connection_id + "\"}}")
      << "the reauth of A's socket came first and touched nothing on B";
  // `second` shares both the program and the user with `first`, so its silence shows that the
  // connection id decides. The check of `first` then rules out that the message meant for B
  // reached it as well.
  EXPECT_THAT(second.after_nope(), ::testing::StartsWith(kUnreadable));
  EXPECT_THAT(first.after_nope(), ::testing::StartsWith(kUnreadable));
}

// The parser gives back either the options or an exit status as an int. Whole option sets are
// compared, so an argument that also changed some other field would fail.
TEST(CommandLine, ArgumentsBecomeOptionsAndABadOneIsRefused) {
  // The program's name goes in front because argument 0 is not an option. `args` is taken by
  // value, so the insertion leaves the caller's list as it was, which matters for the `bad` lists
  // printed further down.
  const auto parse = [](std::vector<const char*> args) {
    args.insert(args.begin(), "tabrix-server");
    return parse_command_line(static_cast<int>(args.size()), args.data());
  };
  // `std::get` throws when the other alternative is held, so a line that was refused fails the
  // test here and is not compared as something else.
  EXPECT_EQ(std::get<ProgramOptions>(parse({})), ProgramOptions{});
  EXPECT_EQ(std::get<ProgramOptions>(parse({})).data_folder, fs::path("./tabrix-data"));

  ProgramOptions full;
  full.data_folder = "/var/data";
  full.serving.port = 8080;
  full.serving.origins = {"http://a", "http://b"};
  full.serving.redis_url = "redis://127.0.0.1:6379";
  EXPECT_EQ(std::get<ProgramOptions>(parse({"/var/data", "--port", "8080", "--origin", "http://a", "--origin",
                                            "http://b", "--redis", "redis://127.0.0.1:6379"})),
            full);
  // An `--origin` takes one value and may be repeated. If it took all that follow, "/var/data"
  // would become a second origin and the folder would stay at its default.
  ProgramOptions origin_first;
  origin_first.data_folder = "/var/data";
  origin_first.serving.origins = {"http://a"};
  EXPECT_EQ(std::get<ProgramOptions>(parse({"--origin", "http://a", "/var/data"})), origin_first)
      << "the folder after an origin is the data folder";

  ProgramOptions trusted;
  trusted.serving.trust_store = "/keys";
  EXPECT_EQ(std::get<ProgramOptions>(parse({"--trust-store", "/keys"})), trusted);

  ProgramOptions one_worker;
  one_worker.serving.query_workers = 1;
  EXPECT_EQ(std::get<ProgramOptions>(parse({"--query-workers", "1"})), one_worker);

  ProgramOptions empty_redis;
  empty_redis.serving.redis_url = "";
  EXPECT_EQ(std::get<ProgramOptions>(parse({"--redis", ""})), empty_redis) << "given, even empty, is not absent";

  // 65536 is one above the largest port, 65535, and "a" "b" gives two folders where one is taken.
  // The first entry spells out its type because the element type of the list is deduced from it;
  // the bare braces after it are converted to that type.
  for (const std::vector<const char*>& bad :
       {std::vector<const char*>{"--port", "65536"}, {"--port", "x"}, {"--query-workers", "-1"}, {"--query-workers", "9"}, {"--unknown"},
        {"a", "b"}}) {
    const auto refused = parse(bad);
    ASSERT_TRUE(std::holds_alternative<int>(refused)) << bad[0];
    EXPECT_NE(std::get<int>(refused), 0);
  }
  // Help is also answered with an int and not with options, but with status 0, which sets it apart
  // from the refusals above.
  const auto help = parse({"--help"});
  ASSERT_TRUE(std::holds_alternative<int>(help));
  EXPECT_EQ(std::get<int>(help), 0);
}

}  // namespace
}  // namespace tabrix::server
