// The test host as a program: started as the tests' child on a data folder of its own, driven by
// JSON lines on its standard input and by Python's HTTP client, and compared with the same calls
// dispatched in process.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frontend_assets.hpp"
#include "ipc/shell_world.hpp"
#include "shell/assets/asset_provider.hpp"
#include "shell/assets/security_policy.hpp"
#include "shell/testing/host_process.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/text/base64url.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/server_process.hpp"
#include "tabrix-testing/start_lines.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace qvr::shell::testhost_test {
namespace {

namespace json = tabrix::core::json;
using tabrix::core::test::TempFolder;
using test::ask_over_http;
using test::HostProcess;
using test::HttpAnswer;
using test::http_request;

// `id` goes in as raw JSON text, so a number and a quoted string both fit, and a JSON body is
// pasted unquoted, which keeps the comparison byte for byte. An answer of bytes cannot stand in a
// JSON line, so it travels as base64. With id "1", status 200 and body `null`, the line is
// {"id":1,"status":200,"json":null}.
std::string answer_line(std::string_view id, int status, const IpcAnswer& answer) {
  std::string line = "{\"id\":" + std::string(id) + ",\"status\":" + std::to_string(status);
  if (answer.kind == IpcAnswerKind::Bytes) return line + ",\"base64\":\"" + tabrix::core::encode_base64(answer.body) + "\"}";
  return line + ",\"json\":" + answer.body + "}";
}

// One call, made in process, as a line on the host's input and as an HTTP request from the same
// fields.
struct CallRow {
  std::string_view cmd;
  std::string_view args;  ///< JSON arguments, or the raw body when `headers` is given
  // Its presence, not its content, makes the call a raw one: the `IpcHeaders{}` of the "bytes" row
  // is empty and still counts, while `{}` leaves the optional unset.
  std::optional<IpcHeaders> headers;
};

// Runs the rows twice, first as input lines and then over HTTP, and each time dispatches them to
// the in-process world as well. The world and the host keep state between calls, so both must be
// given the same calls in the same order or their answers drift apart.
TEST(TestHost, AnswersEveryCallWithTheBytesOfTheDispatchInProcess) {
  if (!tabrix::core::test::has_program("python3")) GTEST_SKIP() << "python3 is not installed";
  // The order matters: `identity_status` is asked before and after `identity_set`, and the checks
  // at the end pick out two rows by position.
  const CallRow rows[] = {
      {"identity_status", "{}", {}},
      {"identity_set", R"({"identity":{"userId":7,"name":"Ann","workspaces":[{"workspaceId":3,"name":"Sales","role":"viewer"}]}})", {}},
      {"identity_status", R"({"app":1,"window":"x"})", {}},
      {"library_list", "{}", {}},
      {"library_close", "{}", {}},
      {"library_close", R"({"workspaceId":-1})", {}},
      {"library_close", R"({"workspaceId":3})", {}},
      {"secret_set", R"({"connectionId":"   ","password":"x"})", {}},
      {"recovery_read", R"({"id":"a/b"})", {}},
      {"document_write", "{}", {}},
      {"document_write", "bytes", IpcHeaders{}},
      {"recent_list", "{}", {}},
      {"host_take_pending_files", "{}", {}},
      {"library_lis", "{}", {}},
      {"Library_list", "{}", {}},
      // A key given twice reaches the command's reader as written, and the reader refuses it.
      {"identity_set", R"({"identity":{"userId":7,"userId":8,"name":"Bo","workspaces":[]}})", {}},
  };
  test::ShellWorld world;
  TempFolder folder;
  HostProcess host(folder, folder.path() / "data");
  auto in_process = [&](const CallRow& row) {
    if (row.headers) return world.answer(test::raw_call(std::string(row.cmd), std::string(row.args), *row.headers));
    return world.answer(test::json_call(std::string(row.cmd), row.args));
  };
  // A failure's kind does not tell an unknown command from a refused one, so 404 is recognised by
  // the exact body. It is tested first, since otherwise `library_lis` would come out as 400.
  auto status_of = [](const IpcAnswer& answer, std::string_view cmd) {
    if (answer.body == "\"Command " + std::string(cmd) + " not found\"") return 404;
    return answer.kind == IpcAnswerKind::Failure ? 400 : 200;
  };
  std::vector<std::string> requests;
  std::vector<IpcAnswer> expected_over_http;
  int id = 0;
  for (const CallRow& row : rows) {
    SCOPED_TRACE(std::string(row.cmd) + " " + std::string(row.args));
    // Dispatched in the same turn as the host's call, so both sides meet it after the same earlier
    // calls.
    const IpcAnswer expected = in_process(row);
    const std::string id_text = std::to_string(++id);
    std::string line = "{\"id\":" + id_text + ",\"cmd\":";
    json::write_string(line, row.cmd);
    // A raw body may hold bytes that JSON text cannot, so the line carries it in base64: "bytes"
    // becomes "Ynl0ZXM=".
    if (row.headers) {
      line += ",\"body64\":\"" + tabrix::core::encode_base64(row.args) + "\",\"headers\":{}";
    } else {
      line += ",\"args\":" + std::string(row.args);
    }
    line += "}";
    EXPECT_EQ(host.call(id_text, line), answer_line(id_text, status_of(expected, row.cmd), expected));
  }
  // The expected answers are worked out anew, because both sides now carry what the first pass
  // left behind: the first `identity_status` now comes after an `identity_set`.
  for (const CallRow& row : rows) {
    expected_over_http.push_back(in_process(row));
    const IpcHeaders headers = host.page_headers({{"content-type", row.headers ? "application/octet-stream" : "application/json"}});
    requests.push_back(http_request("POST", "/ipc/" + std::string(row.cmd), headers, row.args));
  }
  const auto answers = ask_over_http(host.pages_port(), requests);
  ASSERT_TRUE(answers);
  // The answers are matched to the rows by index below, so a missing one must stop the test here.
  ASSERT_EQ(answers->size(), std::size(rows));
  for (std::size_t i = 0; i < answers->size(); ++i) {
    SCOPED_TRACE(std::string(rows[i].cmd) + " " + std::string(rows[i].args));
    const IpcAnswer& expected = expected_over_http[i];
    EXPECT_EQ((*answers)[i].status, status_of(expected, rows[i].cmd));
    EXPECT_EQ((*answers)[i].body, expected.body);
    const json::Object* fields = (*answers)[i].headers.if_object();
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->find_text("content-type"),
              expected.kind == IpcAnswerKind::Bytes ? "application/octet-stream" : "application/json");
  }
  // Literal texts, because equality with the dispatch in process would also hold if both sides
  // changed together. Index 13 is the `library_lis` row and the last is the repeated `userId` row,
  // so a row added before the first or after the second means changing these lines.
  EXPECT_EQ((*answers)[13].body, R"("Command library_lis not found")");
  EXPECT_EQ(answers->back().body, R"("invalid args `identity` for command `identity_set`: duplicate field `userId`")");
  EXPECT_EQ(host.finish(), 0);
}

// Two hosts run one after the other on the same data folder. What the second one answers about the
// identity can only have come from the disk, while the files given to the first start must not
// come back.
TEST(TestHost, TheProfileOutlivesARestartTheStartsFilesWaitAsGivenAndWindowActionsAreTold) {
  TempFolder folder;
  const std::filesystem::path data = folder.path() / "data";
  // Used both as the argument and as the expected text, so its key order, its lack of spaces and
  // its spelled-out `ownerId` and `saveAsDataset` have to match what the host writes.
  constexpr std::string_view kAnn =
      R"({"userId":7,"name":"Ann","workspaces":[{"workspaceId":3,"name":"Sales","role":"editor","ownerId":null,"saveAsDataset":false}]})";
  {
    // The inner block ends this host before its settings are read and before the next one starts
    // on the folder. The second file entry looks like a command with JSON in it, and must come
    // back as plain text, quotes included.
    HostProcess host(folder, data, R"({"files":["notes.txt","selftest:{\"run\":1}"],"cloudMode":"on"})");
    EXPECT_EQ(host.call("1", R"({"id":1,"cmd":"host_take_pending_files"})"),
              R"({"id":1,"status":200,"json":["notes.txt","selftest:{\"run\":1}"]})");
    EXPECT_EQ(host.call("2", R"({"id":2,"cmd":"identity_set","args":{"identity":)" + std::string(kAnn) + "}}"),
              R"({"id":2,"status":200,"json":{"identity":)" + std::string(kAnn) + R"(,"signedIn":true}})");
    EXPECT_EQ(host.finish(), 0);
  }
  // The file is parsed and the identity written again compactly, so the file's own spacing does
  // not matter, but the order of the keys and their values do.
  const auto settings = json::parse_value(tabrix::core::test::file_text(data / "settings.json"));
  ASSERT_TRUE(settings && settings->if_object());
  const json::Value* identity = settings->if_object()->find("identity");
  ASSERT_TRUE(identity);
  std::string stored;
  json::write_compact(stored, *identity);
  EXPECT_EQ(stored, kAnn);

  HostProcess again(folder, data);
  // The first argument is the id as JSON text, so a string id is given with its quotes: the answer
  // must echo "s" and not turn it into a number or drop the quotes.
  EXPECT_EQ(again.call("\"s\"", R"({"id":"s","cmd":"identity_status"})"),
            R"({"id":"s","status":200,"json":{"identity":)" + std::string(kAnn) + R"(,"signedIn":true}})");
  // This start was given no files, so the list is empty: pending files belong to one start and are
  // not kept in the data folder.
  EXPECT_EQ(again.call("3", R"({"id":3,"cmd":"host_take_pending_files"})"), R"({"id":3,"status":200,"json":[]})");
  // `call_lines` also returns what the host writes ahead of the answer. An action line bears no
  // call id, so its place before the answer is what ties it to the call.
  EXPECT_EQ(again.call_lines("4", R"({"id":4,"cmd":"window_print","window":"main"})"),
            (std::vector<std::string>{R"({"action":"print_window","label":"main"})", R"({"id":4,"status":200,"json":null})"}));
  // A line that cannot be parsed has no id to echo, so it is answered under null. The error is at
  // column 2 because `not` parts from `null` at its second letter. The clean exit after it shows
  // that a bad line does not end the host.
  EXPECT_EQ(again.call("null", "not a call"),
            R"({"id":null,"status":400,"json":"the line is not JSON: expected ident at line 1 column 2"})");
  EXPECT_EQ(again.finish(), 0);
}

// Each file the start reads from the data folder, a FIFO in its place: the start goes on past it,
// as past a file that does not read, and the host answers and ends as ever.
TEST(TestHost, AFifoInPlaceOfAFileTheStartReadsHoldsNothingUp) {
  // Each name gets a folder of its own, so one FIFO at a time is in the way and a failure points
  // to a single file.
  for (const char* name : {"settings.json", "cloud-session.bin", "credentials.json"}) {
    SCOPED_TRACE(name);
    TempFolder folder;
    const std::filesystem::path data = folder.path() / "data";
    std::filesystem::create_directories(data);
    // Opening a FIFO to read normally blocks until something opens it to write, which nothing here
    // does, so a start that opened it like a regular file would hang. The folder is made
    // beforehand because `mkfifo` creates no parent folders.
    ASSERT_EQ(::mkfifo((data / name).c_str(), 0600), 0);
    // Its start lines come within the host's deadline, or the host throws.
    HostProcess host(folder, data, std::nullopt, test::kFileCredentialStore);
    // With nothing readable in the FIFO's place, the host must come up signed out and not fail the
    // call.
    EXPECT_EQ(host.call("1", R"({"id":1,"cmd":"identity_status"})"),
              R"({"id":1,"status":200,"json":{"identity":null,"signedIn":false}})");
    EXPECT_EQ(host.finish(), 0);
  }
}

// The autostart entry is looked for under the test's own data folder, so the user's real one is
// not what is checked. Its Exec path is compared in canonical form, with links and dots resolved.
TEST(TestHost, StartAtSignInWritesTheEntryOfTheHostInItsDataFolder) {
  TempFolder folder;
  const std::filesystem::path data = folder.path() / "data";
  HostProcess host(folder, data);
  // The change names only `startAtSignIn`, yet `startAtSignInAsked` is true in the answer as well.
  EXPECT_EQ(host.call("1", R"({"id":1,"cmd":"background_settings_set","args":{"change":{"startAtSignIn":true}}})"),
            R"({"id":1,"status":200,"json":{"keepRunning":true,"startAtSignIn":true,"startAtSignInAsked":true,"scheduledLibraries":0,"staysInTray":false}})");
  // Quoted by the desktop-entry rules, whose escapes no build folder here needs.
  EXPECT_EQ(tabrix::core::test::file_text(data / "xdg-config" / "autostart" / "com.quorvia.desktop.desktop"),
            "[Desktop Entry]\nType=Application\nName=Quorvia\nExec=\"" +
                std::filesystem::canonical(QVR_SHELL_TESTHOST).string() + "\" --autostart\n");
  // Asked again in a separate call, so the answer shows the setting was kept and not merely
  // echoed.
  EXPECT_EQ(host.call("2", R"({"id":2,"cmd":"background_settings_get"})"),
            R"({"id":2,"status":200,"json":{"keepRunning":true,"startAtSignIn":true,"startAtSignInAsked":true,"scheduledLibraries":0,"staysInTray":false}})");
  EXPECT_EQ(host.finish(), 0);
}

// The expected body and policy are built in process from the same embedded front end, so the test
// holds whatever the front end's content is.
TEST(TestHost, ServesTheFrontEndWithThePagesPolicy) {
  if (!tabrix::core::test::has_program("python3")) GTEST_SKIP() << "python3 is not installed";
  TempFolder folder;
  HostProcess host(folder, folder.path() / "data");
  // Sent with no headers of its own: a page has to load before it could present a launch key, so
  // the front end is served without one.
  const auto answers = ask_over_http(host.pages_port(), {http_request("GET", "/index.html", {}, "")});
  ASSERT_TRUE(answers);
  ASSERT_EQ(answers->size(), 1u);
  const ShellContext context = build_shell_context(frontend_assets());
  const auto page = context.assets->find_asset("/index.html");
  ASSERT_TRUE(page);
  const HttpAnswer& index = (*answers)[0];
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, std::string(page->begin(), page->end()));
  const json::Object* fields = index.headers.if_object();
  ASSERT_TRUE(fields);
  // The policy depends on the page, since its hashes are looked up under the page's key, so the
  // same key must be used here as in the request.
  EXPECT_EQ(fields->find_text("content-security-policy"),
            policy_header(context.config.security_policy, context.assets->policy_hashes_for("/index.html")));
  EXPECT_EQ(fields->find_text("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(host.finish(), 0);
}

// Sends requests that each fail a check, then one that passes them all. Besides the status and
// text of each refusal, it looks at what the calls would have changed, the folder of written files
// and the signed-in identity, because a refusal sent after the call had run would look the same
// over HTTP.
TEST(TestHost, RefusesEveryRequestThatIsNotItsOwnPagesAndRunsNothing) {
  if (!tabrix::core::test::has_program("python3")) GTEST_SKIP() << "python3 is not installed";
  TempFolder folder;
  const std::filesystem::path written = folder.path() / "written";
  // Made up front, so that a missing folder cannot be what stops a write, and so that it can be
  // listed at the end.
  std::filesystem::create_directories(written);
  HostProcess host(folder, folder.path() / "data");
  const std::string key = host.api().key;
  std::string wrong = key;
  // Only the last character changes, so the wrong key has the right length and start. The choice
  // between 'A' and 'B' makes sure it differs: a key ending in 'A' ends in 'B' here, and any other
  // ends in 'A'.
  wrong.back() = wrong.back() == 'A' ? 'B' : 'A';
  const std::string port = std::to_string(host.pages_port());
  // The port is the right one, so the host name alone is the ground for refusal.
  const std::string rebound = "attacker.example:" + port;
  constexpr std::string_view kSignIn =
      R"({"identity":{"userId":9,"name":"Mallory","workspaces":[{"workspaceId":3,"name":"Sales","role":"owner"}]}})";
  const IpcHeaders kBytes{{"content-type", "application/octet-stream"}};
  struct Row {
    std::string what;
    std::string path;  ///< "" for the row's own document_write
    IpcHeaders headers;
    std::string body;
    int status;
    std::string answer;
  };
  // The expected answers also fix the order of the checks: the rebound rows carry no key and still
  // get 403 for their host, and the foreign text/plain POST gets 403 for its origin, not 401 for
  // the missing key. Where the host and the origin are both foreign, the host is named.
  const std::vector<Row> rows = {
      {"no key", "", {{"origin", host.pages_origin()}, {"x-requested-with", "qzd"}}, "", 401,
       R"("the launch key is missing or wrong")"},
      {"a wrong key", "", {{"authorization", "Bearer " + wrong}, {"origin", host.pages_origin()}, {"x-requested-with", "qzd"}},
       "", 401, R"("the launch key is missing or wrong")"},
      {"the key in another scheme", "",
       {{"authorization", "Basic " + key}, {"origin", host.pages_origin()}, {"x-requested-with", "qzd"}}, "", 401,
       R"("the launch key is missing or wrong")"},
      {"a foreign origin", "", {{"authorization", "Bearer " + key}, {"origin", "http://127.0.0.1:1"}, {"x-requested-with", "qzd"}},
       "", 403, R"("origin 'http://127.0.0.1:1' is not allowed")"},
      {"no origin", "", {{"authorization", "Bearer " + key}, {"x-requested-with", "qzd"}}, "", 403,
       R"("requests from a browser origin need an Origin header")"},
      {"no x-requested-with", "", {{"authorization", "Bearer " + key}, {"origin", host.pages_origin()}}, "", 403,
       R"("browser writes must send x-requested-with: qzd")"},
      {"a foreign host", "", host.page_headers({{"host", rebound}}), "", 403,
       R"("host ')" + rebound + R"(' is not allowed")"},
      // What a page of any site may send without asking first: a form's text/plain POST.
      {"a foreign page's text/plain POST", "/ipc/identity_set",
       {{"origin", "http://attacker.example"}, {"content-type", "text/plain;charset=UTF-8"}}, std::string(kSignIn), 403,
       R"("origin 'http://attacker.example' is not allowed")"},
      // A page whose name was made to resolve to this machine is of the pages' origin to the browser.
      {"a rebound page's call", "/ipc/identity_set",
       {{"host", rebound}, {"origin", "http://" + rebound}, {"content-type", "text/plain;charset=UTF-8"}},
       std::string(kSignIn), 403, R"("host ')" + rebound + R"(' is not allowed")"},
      {"a rebound page's host_info", "/ipc/host_info", {{"host", rebound}, {"origin", "http://" + rebound}}, "{}", 403,
       R"("host ')" + rebound + R"(' is not allowed")"},
      {"a rebound page's front end", "/index.html", {{"host", rebound}}, "", 403,
       R"("host ')" + rebound + R"(' is not allowed")"},
      {"an event stream without the key", "/ipc/events?window=main", {}, "", 401,
       R"("the launch key is missing or wrong")"},
      {"an event stream with a wrong key", "/ipc/events?window=main", {{"authorization", "Bearer " + wrong}}, "", 401,
       R"("the launch key is missing or wrong")"},
  };
  std::vector<std::string> requests;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    // The event stream and the page are fetched with GET, the commands with POST, so no row is
    // turned away for its method.
    const std::string method = row.path.starts_with("/ipc/events") || row.path == "/index.html" ? "GET" : "POST";
    if (!row.path.empty()) {
      requests.push_back(http_request(method, row.path, row.headers, row.body));
      continue;
    }
    // The target file is named after the row's index, so a write that ran in spite of its refusal
    // names its row: "2.qvrr" would be the key in another scheme.
    IpcHeaders headers = row.headers;
    headers.insert(headers.end(), kBytes.begin(), kBytes.end());
    headers.emplace_back("x-qvr-path", (written / (std::to_string(i) + ".qvrr")).string());
    requests.push_back(http_request("POST", "/ipc/document_write", headers, "a report"));
  }
  // The same write as the front end sends it: the refusals above are the checks', not the call's.
  requests.push_back(http_request(
      "POST", "/ipc/document_write",
      host.page_headers({{"content-type", "application/octet-stream"}, {"x-qvr-path", (written / "taken.qvrr").string()}}),
      "a report"));
  const auto answers = ask_over_http(host.pages_port(), requests);
  ASSERT_TRUE(answers);
  // One more answer than rows, for the accepted write sent last.
  ASSERT_EQ(answers->size(), rows.size() + 1);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].what);
    EXPECT_EQ((*answers)[i].status, rows[i].status);
    EXPECT_EQ((*answers)[i].body, rows[i].answer);
  }
  EXPECT_EQ(answers->back().status, 200) << answers->back().body;
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(written)) files.push_back(entry.path().filename().string());
  // A directory's listing order is unspecified, but with a single expected name no sorting is
  // needed.
  EXPECT_EQ(files, std::vector<std::string>{"taken.qvrr"}) << "only the front end's write ran";
  // Two rows tried to sign in through `identity_set`. A null identity shows that neither reached
  // the command.
  EXPECT_EQ(host.call("1", R"({"id":1,"cmd":"identity_status"})"),
            R"({"id":1,"status":200,"json":{"identity":null,"signedIn":false}})")
      << "no refused sign-in ran";
  EXPECT_EQ(host.finish(), 0);
}

// Each way of ending gets a fresh host with a sign-in still pending, since the first ending uses
// up its host.
TEST(TestHost, EndsPromptlyOnSigtermOrTheEndOfItsInputWhileABrowserSignInWaits) {
  for (const bool by_signal : {true, false}) {
    SCOPED_TRACE(by_signal ? "SIGTERM" : "the end of its input");
    TempFolder folder;
    HostProcess host(folder, folder.path() / "data");
    // The call answers at once and leaves the sign-in waiting behind it, which is the state the
    // host has to be ended in.
    const std::vector<std::string> lines = host.call_lines("1", R"({"id":1,"cmd":"signin_browser"})");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), R"({"id":1,"status":200,"json":null})");
    // Only the start of the line is compared, as the address itself is not fixed by this test.
    EXPECT_TRUE(lines.front().starts_with(R"({"action":"open_url","url":")")) << lines.front();
    // The sign-in's listener waits ten minutes for the browser to come back.
    const std::chrono::seconds deadline(30);
    // Thirty seconds is far below the listener's ten minutes, so a host that sat out the wait
    // would miss the deadline.
    EXPECT_EQ(by_signal ? host.terminate(deadline) : host.finish(deadline), 0);
  }
}

/// What arrives on `socket` until `until` is among it or the peer closes; each read waits at most
/// 30 s.
std::string read_socket(int socket, std::string_view until = {}) {
  timeval limit{30, 0};
  ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string got;
  char buffer[4096];
  // The empty case is tested first because an empty string is found at position 0 of any text,
  // which would end the loop before the first read.
  while (until.empty() || got.find(until) == std::string::npos) {
    const ssize_t n = ::recv(socket, buffer, sizeof buffer, 0);
    // Zero means the peer closed, and a negative value a time-out or an error. Each way the text
    // so far is returned, and the caller's checks show what is lacking.
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

// Uses a bare socket because the response stays open until the host ends, so it must be read in
// two parts, before and after `finish`.
TEST(TestHost, AWindowsEventStreamOpensAndEndsWithTheHost) {
  TempFolder folder;
  HostProcess host(folder, folder.path() / "data");
  const int socket = tabrix::core::test::connect_loopback(host.pages_port());
  ASSERT_GE(socket, 0);
  const std::string request =
      "GET /ipc/events?window=main HTTP/1.1\r\nhost: 127.0.0.1\r\nauthorization: Bearer " + host.api().key + "\r\n\r\n";
  ASSERT_EQ(::send(socket, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  // Waiting for the stream's first comment makes sure it is open before the host is told to end.
  const std::string head = read_socket(socket, ": open\n\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_NE(head.find("content-type: text/event-stream\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("cache-control: no-cache\r\n"), std::string::npos) << head;
  EXPECT_EQ(host.finish(), 0) << "an open stream does not hold the host";
  // With no `until`, this reads on to the close. "0\r\n\r\n" is the last chunk of a chunked body,
  // so finding it at the end tells a finished response from a dropped connection.
  EXPECT_TRUE(read_socket(socket).ends_with("0\r\n\r\n")) << "the stream ends whole";
  ::close(socket);
}

}  // namespace
}  // namespace qvr::shell::testhost_test
