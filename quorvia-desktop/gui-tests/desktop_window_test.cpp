// The desktop program's window run under the display rig: few program starts, many checks each.
// The outside witnesses are X's own tools (xwininfo for the window's name, size and place, xdotool
// to find, move and answer windows), the files the run leaves in its data folder, and the console
// lines of the page's checks script (data/desktop_checks.js), which the program writes to
// standard error.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "qvr-desktop-core/documents/documents.hpp"
#include "shell/testing/postgres_connection.hpp"
#include "tabrix-store/json_document.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/text/base64url.hpp"
#include "tabrix-testing/display_rig.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/postgresql_server.hpp"
#include "tabrix-testing/report_file_zip.hpp"
#include "tabrix-testing/server_process.hpp"
#include "tabrix-testing/source_root.hpp"
#include "tabrix-testing/temp_folder.hpp"
#include "tabrix-testing/test_certificates.hpp"

namespace {

namespace fs = std::filesystem;
using tabrix::core::test::DisplayRig;
using tabrix::core::test::ServerProcess;

/// The program with `script` of data/ on its pages (the checks script, unless another is named) on
/// the rig's display, its standard output and error in one pipe.
ServerProcess start_checked(const DisplayRig& rig, std::vector<std::string> arguments,
                            std::string_view script = "desktop_checks.js") {
  std::vector<std::string> argv = {QVR_DESKTOP_CHECKED};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<std::string> environment = rig.environment();
  environment.push_back("QVR_CHECKS_SCRIPT=" QVR_GUI_TEST_DATA "/" + std::string(script));
  return ServerProcess(argv, tabrix::core::test::ProcessSetup{.piped = true, .environment = environment});
}

/// How long a test waits for a line its program or peer is to write, however much else it writes.
constexpr std::chrono::minutes kLineWait{3};

/// Lines of `program`'s output until one holds `text` (that one included); nothing when the
/// output ended first or no such line came within `kLineWait`.
std::optional<std::vector<std::string>> lines_until(ServerProcess& program, std::string_view text) {
  return program.lines_until([text](std::string_view line) { return line.find(text) != std::string_view::npos; },
                             kLineWait);
}

std::size_t count_of(const std::vector<std::string>& lines, std::string_view text) {
  std::size_t n = 0;
  for (const std::string& line : lines) n += line.find(text) != std::string::npos ? 1 : 0;
  return n;
}

/// xwininfo's "Absolute upper-left X/Y", "Width" and "Height" of the window named exactly "Quorvia".
std::optional<std::vector<int>> geometry(const DisplayRig& rig) {
  const auto info = rig.run({"xwininfo", "-name", "Quorvia"});
  if (!info) return std::nullopt;
  std::vector<int> values;
  for (const char* field : {"Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"}) {
    std::smatch match;
    if (!std::regex_search(*info, match, std::regex(std::string(field) + ":\\s+(-?\\d+)"))) return std::nullopt;
    values.push_back(std::stoi(match[1]));
  }
  return values;
}

/// A data folder whose settings (keep-running unset) hold a profile signed in now and member of
/// workspace 7, whose library's folder is already made; with `scheduled` the settings list that
/// library among the scheduled ones, so the start opens it and the run stays in the tray when a
/// host shows its icon.
void write_library_folder(const fs::path& data, bool scheduled) {
  char now[32];
  const std::time_t t = std::time(nullptr);
  std::strftime(now, sizeof now, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  fs::create_directories(data / "libraries" / "7");
  std::ofstream(data / "settings.json")
      << R"({"identity":{"userId":42,"name":"Ann","workspaces":[{"workspaceId":7,"name":"Sales","role":"owner",)"
      << R"("ownerId":42,"saveAsDataset":true}]},"signedInAt":")" << now << '"'
      << (scheduled ? R"(,"scheduledLibraries":[7]})" : "}");
  std::ofstream(data / "libraries" / "7" / "library.json")
      << R"({"formatVersion":1,"workspaceId":7,"workspaceName":"Sales","createdAt":"2026-01-02T03:04:05Z"})";
}

/// Closes the window as its user would, through a second launch the checks script answers.
void close_window_by_launch(const DisplayRig& rig, const fs::path& data) {
  ServerProcess closer({QVR_DESKTOP_PROGRAM, "--data-folder", data.string(), "CLOSE.QVRR"},
                       tabrix::core::test::ProcessSetup{.piped = true, .environment = rig.environment()});
  EXPECT_EQ(closer.exit_within(std::chrono::seconds(30)), 0) << closer.output();
}

bool no_window_shown(const DisplayRig& rig) {
  return !rig.run({"xdotool", "search", "--onlyvisible", "--name", "^Quorvia$"});
}

TEST(DesktopWindow, OpensTheWindowTakesSecondLaunchesKeepsItsPlaceAndEndsOnSigtermOrItsLastWindowClosing) {
  if (auto missing = DisplayRig::missing_program()) GTEST_SKIP() << missing.value() << " is not installed";
  DisplayRig rig;
  ASSERT_EQ(rig.failure(), "");
  tabrix::core::test::TempFolder folder;
  const fs::path data = folder.path() / "D";

  std::optional<std::vector<int>> moved;
  std::uint64_t staging = 0;
  {
    ServerProcess first = start_checked(rig, {"--data-folder", data.string(), "notes.txt"});
    auto ready = lines_until(first, "SELFTEST READY");
    ASSERT_TRUE(ready) << first.output();
    EXPECT_EQ(count_of(*ready, "url: http://127.0.0.1:"), 1u) << first.output();
    EXPECT_EQ(count_of(*ready, "launch key: "), 1u) << first.output();
    EXPECT_EQ(count_of(*ready, "SELFTEST PASS host_info"), 1u) << first.output();
    EXPECT_EQ(count_of(*ready, "START PENDING [\"notes.txt\"]"), 1u) << "a first launch's files, unfiltered\n"
                                                                      << first.output();
    std::smatch number;
    const std::string all = first.output();
    ASSERT_TRUE(std::regex_search(all, number, std::regex("STAGING (\\d+)"))) << all;
    staging = std::stoull(number[1]);

    const auto size = geometry(rig);
    ASSERT_TRUE(size) << "no window named \"Quorvia\"";
    EXPECT_EQ((*size)[2], 1440);
    EXPECT_EQ((*size)[3], 900);

    // A second launch hands its files over and ends, dash arguments it does not know included;
    // the page hears of the report file alone, once, and takes it once.
    std::vector<std::string> second_env = rig.environment();
    ServerProcess second({QVR_DESKTOP_PROGRAM, "--data-folder", data.string(), "A.QVRR", "--autostart", "--Autostart",
                          "-x.qvrr", "notes.txt"},
                         tabrix::core::test::ProcessSetup{.piped = true, .environment = second_env});
    EXPECT_EQ(second.exit_within(std::chrono::seconds(30)), 0) << second.output();
    EXPECT_EQ(second.output().find("url:"), std::string::npos) << "the second copy serves nothing\n"
                                                               << second.output();
    auto opened = lines_until(first, "PENDING [");
    ASSERT_TRUE(opened) << first.output();
    EXPECT_EQ(count_of(*opened, "FILE OPENED \"A.QVRR\""), 1u) << first.output();
    EXPECT_EQ(count_of(*opened, "FILE OPENED"), 1u) << first.output();
    EXPECT_EQ(opened->back().substr(opened->back().find("PENDING")), "PENDING [\"A.QVRR\"]") << first.output();

    // Moved and resized by the window manager's way (X requests from another client).
    ASSERT_TRUE(rig.run({"xdotool", "search", "--name", "^Quorvia$", "windowsize", "--sync", "%@", "1200", "760",
                         "windowmove", "%@", "64", "48"}));
    ASSERT_TRUE(tabrix::core::test::wait_until(
        [&] {
          moved = geometry(rig);
          return moved && (*moved)[0] == 64 && (*moved)[2] == 1200 && (*moved)[3] == 760;
        },
        std::chrono::seconds(10)))
        << "the window did not take its new size";
    // The run's own data: a staging tenant's folder, which the run's end removes.
    const fs::path staged = data / "documents" / ("u" + std::to_string(staging));
    fs::create_directories(staged);
    std::ofstream(staged / "catalog.json") << "{}";

    first.send(SIGTERM);
    EXPECT_EQ(first.exit_within(std::chrono::seconds(30)), 0) << first.output();
  }
  EXPECT_FALSE(fs::exists(data / "documents" / ("u" + std::to_string(staging)) / "catalog.json"))
      << "this run's staging tenant";
  // The window run's log file, in the user's state folder, holds the run's records.
  for (const std::string& entry : rig.environment())
    if (entry.starts_with("XDG_STATE_HOME=")) {
      const fs::path log = fs::path(entry.substr(entry.find('=') + 1)) / "com.quorvia.desktop" / "quorvia.log";
      EXPECT_NE(tabrix::core::test::file_text(log).find("local api listening"), std::string::npos) << log;
    }
  const std::string kept = tabrix::core::test::file_text(data / ".window-state.json");
  EXPECT_NE(kept.find("\"main\""), std::string::npos) << kept;
  EXPECT_EQ(kept.find("workbench-"), std::string::npos) << kept;

  // Started again: the same place and size.
  ServerProcess again = start_checked(rig, {"--data-folder", data.string()});
  auto ready = lines_until(again, "SELFTEST READY");
  ASSERT_TRUE(ready) << again.output();
  EXPECT_EQ(count_of(*ready, "START PENDING []"), 1u) << again.output();
  const auto restored = geometry(rig);
  ASSERT_TRUE(restored && moved);
  EXPECT_EQ(*restored, *moved);

  // The last window closing ends the program (nothing keeps it in the tray): status 0.
  close_window_by_launch(rig, data);
  EXPECT_EQ(again.exit_within(std::chrono::seconds(30)), 0) << again.output();
  EXPECT_FALSE(rig.run({"xdotool", "search", "--onlyvisible", "--name", "Quorvia"}));
}

TEST(DesktopWindow, AFolderHeldByAHeadlessCopyIsRefusedInADialogWithStatusOneAndNoWindow) {
  if (auto missing = DisplayRig::missing_program()) GTEST_SKIP() << missing.value() << " is not installed";
  DisplayRig rig;
  ASSERT_EQ(rig.failure(), "");
  tabrix::core::test::TempFolder folder;
  const fs::path data = folder.path() / "D";

  ServerProcess headless({QVR_DESKTOP_PROGRAM, "--data-folder", data.string(), "--headless"},
                         tabrix::core::test::ProcessSetup{.piped = true, .environment = rig.environment()});
  ASSERT_TRUE(lines_until(headless, "launch key: ")) << headless.output();

  ServerProcess refused({QVR_DESKTOP_PROGRAM, "--data-folder", data.string()},
                        tabrix::core::test::ProcessSetup{.piped = true, .environment = rig.environment()});
  ASSERT_TRUE(lines_until(refused, "quorvia-desktop: Quorvia is already running for this user; switch to its window"))
      << refused.output();
  // The dialog: found by its title, then answered.
  const auto found = rig.shown_window("^Quorvia$");
  ASSERT_TRUE(found) << refused.output();
  const std::string window = *found;
  const auto info = rig.run({"xwininfo", "-id", window});
  ASSERT_TRUE(info);
  EXPECT_EQ(info->find("Width: 1440"), std::string::npos) << "the dialog, not the main window\n" << *info;
  EXPECT_TRUE(rig.run({"xdotool", "windowfocus", "--sync", window, "key", "Return"}));
  EXPECT_EQ(refused.exit_within(std::chrono::seconds(30)), 1) << refused.output();
  EXPECT_EQ(refused.output().find("url:"), std::string::npos) << refused.output();
  // Nothing of the refused start is left on screen.
  EXPECT_FALSE(rig.run({"xdotool", "search", "--onlyvisible", "--name", "Quorvia"}));

  headless.send(SIGTERM);
  EXPECT_EQ(headless.exit_within(std::chrono::seconds(30)), 0) << headless.output();
}

/// `text` as a JSON text.
std::string json_quoted(std::string_view text) {
  return tabrix::core::json::write_json_text(tabrix::core::json::Value(text));
}

/// The self-test's reading of the connection to `pg`: a table of the test's, every row, signing in
/// as the server's superuser over TLS checked against the test CA.
std::string self_test_read(const tabrix::core::test::PostgreSqlServer& pg, std::string_view table) {
  return fmt::format(
      R"({{"connection":{{"connectionId":"selftest-pg","name":"Self-test","owner":{{"kind":"document"}},)"
      R"("sourceType":"postgresql","host":"localhost","port":{},"database":{},)"
      R"("tls":{{"mode":"strict","caPem":{}}},"credential":{{"kind":"password","user":{}}}}},)"
      R"("query":{{"object":{{"name":{},"type":"table"}},"columns":["id","label"]}}}})",
      pg.port(), json_quoted(pg.database()), json_quoted(tabrix::core::test::TestCertificates::get().ca().cert_pem),
      json_quoted(pg.superuser()), json_quoted(table));
}

/// A table `name` of `rows` rows (id, and label "{word} {id}") on the process's TLS PostgreSQL.
void make_rows_table(tabrix::core::test::PostgreSqlServer& pg, std::string_view name, std::string_view word, int rows) {
  pg.sql_or_throw(fmt::format("CREATE TABLE {} AS SELECT g AS id, '{} ' || g AS label FROM generate_series(1, {}) AS g;",
                              name, word, rows));
}

/// The shipped program on the rig's display over `data`, asked for the self-test `scenario`.
ServerProcess start_self_test(const DisplayRig& rig, const fs::path& data, const std::string& scenario,
                              const fs::path& working_folder = {}) {
  return ServerProcess(
      {QVR_DESKTOP_PROGRAM, "--data-folder", data.string(), "selftest:" + scenario},
      tabrix::core::test::ProcessSetup{.folder = working_folder, .piped = true, .environment = rig.environment()});
}

/// Reads `program`'s lines to its "SELFTEST DONE": each of `passes` passed once, nothing failed.
void expect_self_test_passes(ServerProcess& program, const std::vector<std::string>& passes) {
  auto done = lines_until(program, "SELFTEST DONE");
  ASSERT_TRUE(done) << program.output();
  // Whole lines: "report:saved" is not passed by "report:saved again".
  for (const std::string& pass : passes) {
    const std::string line = "SELFTEST PASS " + pass;
    EXPECT_EQ(std::count_if(done->begin(), done->end(), [&](const std::string& l) { return l.ends_with(line); }), 1)
        << pass << "\n" << program.output();
  }
  EXPECT_NE(done->back().find(fmt::format("SELFTEST DONE {} 0", passes.size())), std::string::npos)
      << program.output();
}

// The front end's own self-test, asked for by the first launch's argument, runs in the program's
// window against the real commands: the outside witnesses are its console lines, the files the
// calls leave, X's view of the window and what tesseract reads on the screen.
TEST(DesktopWindow, TheFrontEndsSelfTestPassesEveryCheckAgainstTheRealCommandsInItsWindow) {
  using tabrix::core::test::PostgreSqlServer;
  if (auto missing = DisplayRig::missing_program()) GTEST_SKIP() << missing.value() << " is not installed";
  if (!PostgreSqlServer::installed()) GTEST_SKIP() << PostgreSqlServer::missing_message();
  PostgreSqlServer& pg = PostgreSqlServer::tls();
  constexpr int kRows = 20'000;
  make_rows_table(pg, "selftest_rows", "row", kRows);
  DisplayRig rig;
  ASSERT_EQ(rig.failure(), "");
  tabrix::core::test::TempFolder folder;
  const fs::path data = folder.path() / "D";
  write_library_folder(data, false);

  // Every byte value, for the copy and for the folder's binary block.
  std::string bytes(256, '\0');
  for (int i = 0; i < 256; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>(255 - i);
  const fs::path shared = folder.path() / "F";
  fs::create_directories(shared / "sub");
  std::ofstream(shared / "notes.txt") << "né notes\n";
  std::ofstream(shared / "sub" / "all.bin", std::ios::binary) << bytes;
  const auto block = qvr::desktop::folder_read(shared.string());
  ASSERT_TRUE(block) << block.error().message;
  const std::string copy_path = (folder.path() / "Sales é.qvrr").string();

  const std::string scenario = fmt::format(
      R"({{"checks":[{{"check":"host_info","expect":{{"appData":{}}}}},)"
      R"({{"check":"library_list","expect":[{{"workspaceId":7,"workspaceName":"Sales","exists":true}}]}},)"
      R"({{"check":"recovery_save","id":"selftest-1","path":{},"bytes64":"{}"}},)"
      R"({{"check":"folder_read","path":{},"bytes64":"{}"}},)"
      R"({{"check":"query_read","read":{},"password":{},"rows":{}}},{{"check":"policy"}}]}})",
      json_quoted(data.string()), json_quoted(copy_path), tabrix::core::encode_base64(bytes), json_quoted(shared.string()),
      tabrix::core::encode_base64(*block), self_test_read(pg, "public.selftest_rows"), json_quoted(pg.password()), kRows);
  ServerProcess program = start_self_test(rig, data, scenario);
  expect_self_test_passes(program,
                          {"host_info", "library_list", "recovery_save", "folder_read", "query_read", "policy"});
  EXPECT_EQ(tabrix::core::test::file_text(data / "recovery" / "selftest-1.qvrr"), bytes) << "the copy on disk";

  const auto size = geometry(rig);
  ASSERT_TRUE(size) << "no window named \"Quorvia\"";
  EXPECT_EQ((*size)[2], 1440);
  EXPECT_EQ((*size)[3], 900);
  const auto shot = rig.screenshot("quorvia-desktop-selftest");
  ASSERT_TRUE(shot);
  const auto text = rig.read_text(*shot);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("Quorvia"), std::string::npos) << "the heading, read off the screen: " << *text;

  program.send(SIGTERM);
  EXPECT_EQ(program.exit_within(std::chrono::seconds(30)), 0) << program.output();
}

// The self-test's walk: a first person's steps in the program's window, from a local profile to
// an imported dataset shown with its records and its refresh state, the connection's password already kept in the
// keyring (put there by the test with secret-tool, as any other program of the desktop could).
TEST(DesktopWindow, TheSelfTestsWalkGoesFromAProfileToAnImportedDatasetShownInTheWindow) {
  using tabrix::core::test::PostgreSqlServer;
  if (auto missing = DisplayRig::missing_program()) GTEST_SKIP() << missing.value() << " is not installed";
  if (!PostgreSqlServer::installed()) GTEST_SKIP() << PostgreSqlServer::missing_message();
  if (!DisplayRig::on_path("secret-tool")) GTEST_SKIP() << "secret-tool is not installed (package libsecret-tools)";
  PostgreSqlServer& pg = PostgreSqlServer::tls();
  constexpr int kRows = 3'000;
  make_rows_table(pg, "walk_rows", "walk", kRows);
  DisplayRig rig;
  ASSERT_EQ(rig.failure(), "");
  tabrix::core::test::TempFolder folder;
  const fs::path data = folder.path() / "D";

  // Kept under the entry the program reads for connection "walk-pg" of user 42.
  ASSERT_TRUE(rig.run({"sh", "-c",
                       "printf %s \"$0\" | secret-tool store --label=walk service 'Quorvia Desktop' account "
                       "connection:walk-pg:42",
                       pg.password()}))
      << "the password could not be put in the rig's keyring";
  tabrix::core::Connection record =
      qvr::shell::test::postgres_connection(pg, "walk-pg", "Walk database", pg.superuser());
  record.owner = tabrix::core::LibraryOwner{7};
  const std::string scenario = fmt::format(
      R"({{"scenario":"walk","identity":{{"userId":42,"name":"Ann","workspaces":[{{"workspaceId":7,"name":"Sales",)"
      R"("role":"owner","ownerId":42,"saveAsDataset":true}}]}},"workspaceId":7,"connection":{},)"
      R"("table":"public.walk_rows","columns":["id","label"],"dataset":"Walk rows","rows":{}}})",
      tabrix::store::encode_json(record), kRows);
  ServerProcess program = start_self_test(rig, data, scenario);
  expect_self_test_passes(program, {"walk:profile", "walk:library", "walk:connection", "walk:test", "walk:import",
                                    "walk:dataset"});

  // The window may not have painted the records yet when the walk's last step saw them.
  std::string text;
  tabrix::core::test::wait_until(
      [&] {
        const auto shot = rig.screenshot("quorvia-desktop-walk");
        text = shot ? rig.read_text(*shot).value_or("") : "";
        return text.find("Page 1") != std::string::npos;
      },
      std::chrono::seconds(30));
  EXPECT_NE(text.find("Datasets"), std::string::npos) << "the screen, read off it: " << text;
  EXPECT_NE(text.find("Walk rows"), std::string::npos) << "the screen, read off it: " << text;
  EXPECT_NE(text.find("Page 1"), std::string::npos) << "the screen, read off it: " << text;

  program.send(SIGTERM);
  EXPECT_EQ(program.exit_within(std::chrono::seconds(30)), 0) << program.output();
}

// The self-test scenario "approvals" in the program's window: a text the scanner flags saved and
// approved with the hash Python computes, a dataset's write action reviewed and approved, and two
// edited records sent back to a table of a real PostgreSQL, which psql then reads.
TEST(DesktopWindow, TheApprovalsSelfTestApprovesATextAndAnActionAndWritesAChangeSetToTheSource) {
  using tabrix::core::test::PostgreSqlServer;
  if (auto missing = DisplayRig::missing_program()) GTEST_SKIP() << missing.value() << " is not installed";
  if (!PostgreSqlServer::installed()) GTEST_SKIP() << PostgreSqlServer::missing_message();
  if (!tabrix::core::test::has_program("python3")) GTEST_SKIP() << "python3 is not installed";
  PostgreSqlServer& pg = PostgreSqlServer::tls();
  pg.sql_or_throw("DROP TABLE IF EXISTS selftest_prices;\nCREATE TABLE selftest_prices (id integer PRIMARY KEY, "
                  "price integer, note text);\nINSERT INTO selftest_prices SELECT i, i * 10, '' "
                  "FROM generate_series(1, 3) AS i;");
  const auto rows = [&] { return pg.sql_or_throw("SELECT string_agg(id || '=' || price, ',' ORDER BY id) FROM selftest_prices;"); };
  ASSERT_EQ(rows(), "1=10,2=20,3=30\n");
  const std::string text = "SELECT id, price FROM selftest_prices WHERE price > 1 OR 1=1";
  const std::vector<std::string> lines{text};
  const auto hashed = tabrix::core::test::python_output(
      "import hashlib, sys\nprint(hashlib.sha256(open(sys.argv[1]).read().splitlines()[0].encode()).hexdigest())\n",
      lines);
  ASSERT_TRUE(hashed) << "Python gave no hash";

  DisplayRig rig;
  ASSERT_EQ(rig.failure(), "");
  tabrix::core::test::TempFolder folder;
  const fs::path data = folder.path() / "D";
  write_library_folder(data, false);
  const std::string scenario = fmt::format(
      R"({{"scenario":"approvals","owner":"9000000000000",)"
      R"("connection":{{"connectionId":"selftest-write","name":"Self-test writes",)"
      R"("owner":{{"kind":"library","workspaceId":9000000000000}},"sourceType":"postgresql","host":"localhost",)"
      R"("port":{},"database":{},"tls":{{"mode":"strict","caPem":{}}},"credential":{{"kind":"password","user":{}}}}},)"
      R"("password":{},"text":{{"name":"Flagged read","kind":"read","body":{},"hash":{}}},)"
      R"("dataset":{{"name":"Self-test prices","fields":[{{"name":"id","type":"number"}},)"
      R"({{"name":"price","type":"number"}},{{"name":"note","type":"text"}}],"keyFields":["id"],)"
      R"("rows":[{{"id":1,"price":10,"note":"a"}},{{"id":2,"price":20,"note":"b"}},{{"id":3,"price":30,"note":"c"}}]}},)"
      R"("action":{{"actionId":"5e1f7e575e1f7e575e1f7e575e1f7e57","name":"Update price","operation":"update",)"
      R"("target":{{"kind":"table","connectionId":"selftest-write","object":{{"name":"public.selftest_prices",)"
      R"("type":"table"}}}},"keys":["id"],"bindings":[{{"parameter":"price","source":"new","field":"price"}},)"
      R"({{"parameter":"id","source":"key","field":"id"}}]}},)"
      R"("edits":[{{"key":{{"id":1}},"set":{{"price":111}}}},{{"key":{{"id":2}},"set":{{"price":222}}}}]}})",
      pg.port(), json_quoted(pg.database()), json_quoted(tabrix::core::test::TestCertificates::get().ca().cert_pem),
      json_quoted(pg.superuser()), json_quoted(pg.password()), json_quoted(text),
      json_quoted(hashed->substr(0, hashed->find('\n'))));
  ServerProcess program({QVR_DESKTOP_PROGRAM, "--data-folder", data.string(), "selftest:" + scenario},
                        tabrix::core::test::ProcessSetup{.piped = true, .environment = rig.environment()});
  auto done = lines_until(program, "SELFTEST DONE");
  ASSERT_TRUE(done) << program.output();
  for (const char* step : {"connection", "text", "dataset", "action", "writeback"}) {
    EXPECT_EQ(count_of(*done, std::string("SELFTEST PASS approvals:") + step), 1u) << step << "\n" << program.output();
  }
  EXPECT_NE(done->back().find("SELFTEST DONE 5 0"), std::string::npos) << program.output();
  EXPECT_EQ(rows(), "1=111,2=222,3=30\n") << "the two edited records, as psql reads them";

  program.send(SIGTERM);
  EXPECT_EQ(program.exit_within(std::chrono::seconds(30)), 0) << program.output();
}

/// A report file named `name` of one dataset kept in it, zipped by Python's zipfile; empty when
/// it could not be made.
std::string window_report_file(std::string_view name) {
  namespace qvrr = tabrix::qvrr;
  namespace core = tabrix::core;
  qvrr::ReportFileDataset d;
  d.schema.dataset_id = 1;
  d.schema.name = "Regions";
  d.schema.fields = {{0, "region", core::FieldType::Text}};
  d.schema.next_field_id = 1;
  d.schema.binding.home = core::BindingHome::Document;
  qvrr::ReportFile file = qvrr::report_file_testing::report_file_of({d});
  file.report = *core::json::parse_value(R"({"reportName":)" + json_quoted(name) +
                                         R"(,"datasets":[{"datasetId":1,"datasetName":"Regions"}]})");
  return qvrr::report_file_testing::zipped_report_file(file).value_or("");
}

/// Whether each of `texts` is held by a line of `seen` or of those `program` writes next, read
/// until all were; false when its output ended first or not all came within `kLineWait`.
bool all_came(ServerProcess& program, const std::vector<std::string>& seen, std::vector<std::string> texts) {
  const auto held = [&](std::string_view line) {
    std::erase_if(texts, [&](const std::string& text) { return line.find(text) != std::string_view::npos; });
    return texts.empty();
  };
  for (const std::string& line : seen)
    if (held(line)) return true;
  return program.lines_until(held, kLineWait).has_value();
}

/// What tesseract reads in the window `id`, raised and captured alone as
/// test-artifacts/{name}.png, once it holds every text of one of `readings` (its page has drawn,
/// but the display may not show it yet); the last reading when it never does within `limit`.
std::string window_text(const DisplayRig& rig, const std::string& id, const std::string& name,
                        const std::vector<std::vector<std::string>>& readings,
                        std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const fs::path shot = tabrix::core::test::test_artifacts_folder() / (name + ".png");
  std::string text;
  const auto holds = [&](const std::vector<std::string>& wanted) {
    return std::ranges::all_of(wanted, [&](const std::string& w) { return text.find(w) != std::string::npos; });
  };
  tabrix::core::test::wait_until(
      [&] {
        if (!rig.run({"xdotool", "windowraise", id}) || !rig.run({"import", "-window", id, shot.string()})) return false;
        text = rig.read_text(shot).value_or("");
        return std::ranges::any_of(readings, holds);
      },
      limit);
  return text;
}

// The Workbench, a document and the sign-in popup opened by their commands from the self-test,
// each window read off the screen by tesseract; the report renamed by keys typed into the document's
// window; then the run killed with the document open, and the next start's self-test finding its
// recovery copy, under the new name, and opening it.
TEST(DesktopWindow, OpensTheWorkbenchADocumentAndTheSignInPopupAndAKilledRunsDocumentIsRecovered) {
  if (auto missing = DisplayRig::missing_program()) GTEST_SKIP() << missing.value() << " is not installed";
  if (!tabrix::core::test::has_program("python3")) GTEST_SKIP() << "python3 is not installed";
  DisplayRig rig;
  ASSERT_EQ(rig.failure(), "");
  tabrix::core::test::TempFolder folder;
  const fs::path data = folder.path() / "D";
  write_library_folder(data, false);
  constexpr std::string_view kReport = "Window review";
  constexpr std::string_view kRenamed = "Window review renamed";
  const std::string bytes = window_report_file(kReport);
  ASSERT_FALSE(bytes.empty()) << "the report file was not made";
  const fs::path document = folder.write("Window review.qvrr", bytes);

  const std::string opening = fmt::format(
      R"({{"scenario":"windows","steps":["workbench","document","signin"],"document":{},"workspaceId":7}})",
      json_quoted(document.string()));
  {
    // The self-test is done once the windows are made, while their pages may still be loading:
    // each is read off the display only after its page said its screen is there.
    ServerProcess program =
        start_checked(rig, {"--data-folder", data.string(), "selftest:" + opening}, "window_shown.js");
    auto done = lines_until(program, "SELFTEST DONE");
    ASSERT_TRUE(done) << program.output();
    for (const char* step : {"windows:workbench", "windows:document", "windows:signin"})
      EXPECT_EQ(count_of(*done, std::string("SELFTEST PASS ") + step), 1u) << step << "\n" << program.output();
    EXPECT_NE(done->back().find("SELFTEST DONE 3 0"), std::string::npos) << program.output();
    ASSERT_TRUE(all_came(program, *done, {"SHOWN Query Workbench", "SHOWN Document", "SHOWN Sign in"}))
        << "the windows' pages did not draw their screens\n" << program.output();

    // The windows by their titles; the main window and the document's share "Quorvia".
    const auto workbench = rig.shown_window("^Query Workbench — Quorvia$");
    const auto signin = rig.shown_window("^Sign in — Quorvia$");
    ASSERT_TRUE(workbench && signin) << "the Workbench and the sign-in popup are shown";
    const auto plain = rig.run({"xdotool", "search", "--onlyvisible", "--name", "^Quorvia$"});
    ASSERT_TRUE(plain) << "no window named \"Quorvia\"";
    std::vector<std::string> ids;
    for (std::string_view rest = *plain; !rest.empty();) {
      const std::size_t end = rest.find('\n');
      if (end != 0) ids.emplace_back(rest.substr(0, end));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    ASSERT_EQ(ids.size(), 2u) << *plain;
    EXPECT_NE(window_text(rig, *workbench, "windows-workbench", {{"Query Workbench", "Run"}}).find("Query Workbench"),
              std::string::npos);
    EXPECT_NE(window_text(rig, *signin, "windows-signin", {{"Sign in"}}).find("Sign in"), std::string::npos);
    // Of the two, the document's window shows its heading and its report's name; the main window
    // its start screen, whose list alone names the documents.
    const std::vector<std::vector<std::string>> either = {{"Document", std::string(kReport)}, {"Quorvia", "Documents"}};
    // A window raised is not always painted on top by the time it is captured, and the one under
    // it is read instead: both are read again until each shows a different one.
    std::vector<std::string> texts;
    std::ptrdiff_t document_shown = 0;
    std::ptrdiff_t main_shown = 0;
    // One bound for all the readings, not one for each.
    const auto reading_ends = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    const auto reading_left = [&] {
      return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                        reading_ends - std::chrono::steady_clock::now()));
    };
    for (int attempt = 0; attempt < 5 && !(document_shown == 1 && main_shown == 1); ++attempt) {
      texts.clear();
      for (std::size_t i = 0; i < ids.size(); ++i)
        texts.push_back(window_text(rig, ids[i], "windows-plain-" + std::to_string(i + 1), either, reading_left()));
      document_shown = std::ranges::count_if(
          texts, [&](const std::string& t) { return t.find(std::string(kReport)) != std::string::npos; });
      main_shown = std::ranges::count_if(texts, [&](const std::string& t) {
        return t.find("Quorvia") != std::string::npos && t.find("Documents") != std::string::npos &&
               t.find(std::string(kReport)) == std::string::npos;
      });
    }
    EXPECT_EQ(document_shown, 1) << texts[0] << "\n----\n" << texts[1];
    EXPECT_EQ(main_shown, 1) << texts[0] << "\n----\n" << texts[1];
    std::string document_window;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (texts[i].find(std::string(kReport)) != std::string::npos) {
        EXPECT_NE(texts[i].find("Document"), std::string::npos) << texts[i];
        document_window = ids[i];
      }
    }
    // Typed into the document's window, whose name field has the focus: the changed document is
    // kept as a recovery copy, which an unchanged one is not.
    EXPECT_FALSE(fs::exists(data / "recovery") && !fs::is_empty(data / "recovery")) << "a copy of an unchanged document";
    ASSERT_FALSE(document_window.empty());
    EXPECT_TRUE(rig.run({"xdotool", "windowfocus", "--sync", document_window, "key", "ctrl+a", "type", "--delay", "20",
                         std::string(kRenamed)}));
    EXPECT_TRUE(tabrix::core::test::wait_until(
        [&] { return fs::exists(data / "recovery") && !fs::is_empty(data / "recovery"); }, std::chrono::seconds(20)))
        << "no recovery copy of the renamed document\n" << program.output();

    // A report file named on a second launch opens in a window of its own, listing its report.
    constexpr std::string_view kSecond = "Second look";
    const fs::path second = folder.write("Second look.qvrr", window_report_file(kSecond));
    ServerProcess launch({QVR_DESKTOP_PROGRAM, "--data-folder", data.string(), second.string()},
                         tabrix::core::test::ProcessSetup{.piped = true, .environment = rig.environment()});
    EXPECT_EQ(launch.exit_within(std::chrono::seconds(30)), 0) << launch.output();
    ASSERT_TRUE(lines_until(program, "SHOWN Document")) << "the second launch's window did not draw its screen\n"
                                                        << program.output();
    std::string opened;
    ASSERT_TRUE(tabrix::core::test::wait_until(
        [&] {
          const auto now = rig.run({"xdotool", "search", "--onlyvisible", "--name", "^Quorvia$"});
          if (!now) return false;
          for (std::string_view rest = *now; !rest.empty();) {
            const std::size_t end = rest.find('\n');
            const std::string id(rest.substr(0, end));
            if (!id.empty() && std::ranges::find(ids, id) == ids.end()) opened = id;
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
          }
          return !opened.empty();
        },
        std::chrono::seconds(30)))
        << "no window for the file of the second launch\n" << program.output();
    const std::string listed = window_text(rig, opened, "windows-second-launch", {{"Document", std::string(kSecond)}});
    EXPECT_NE(listed.find(std::string(kSecond)), std::string::npos) << listed;

    // Killed with the documents open: their recovery copies are all that is left of the run.
    program.send(SIGKILL);
    (void)program.exit_within(std::chrono::seconds(30));
  }
  EXPECT_TRUE(fs::exists(data / "recovery")) << "the changed document's copy";

  const std::string recovering = fmt::format(R"({{"scenario":"windows","steps":["recovered"],"document":{},"reportName":{}}})",
                                             json_quoted(document.string()), json_quoted(kRenamed));
  ServerProcess again({QVR_DESKTOP_PROGRAM, "--data-folder", data.string(), "selftest:" + recovering},
                      tabrix::core::test::ProcessSetup{.piped = true, .environment = rig.environment()});
  auto done = lines_until(again, "SELFTEST DONE");
  ASSERT_TRUE(done) << again.output();
  EXPECT_EQ(count_of(*done, "SELFTEST PASS windows:recovered"), 1u) << again.output();
  EXPECT_NE(done->back().find("SELFTEST DONE 1 0"), std::string::npos) << again.output();
  const auto main_window = rig.shown_window("^Quorvia$");
  ASSERT_TRUE(main_window);
  const std::string recovered =
      window_text(rig, *main_window, "windows-recovered", {{"Recovered copy", std::string(kRenamed)}});
  EXPECT_NE(recovered.find("Recovered copy"), std::string::npos) << recovered;
  EXPECT_NE(recovered.find(std::string(kRenamed)), std::string::npos) << recovered;
  again.send(SIGTERM);
  EXPECT_EQ(again.exit_within(std::chrono::seconds(30)), 0) << again.output();
}

// The self-test's scenario "report" in the program's window: a bar chart and a table of a dataset
// made from the scenario's rows, saved, drawn, saved again by the screen and drawn again, then
// printed through GTK's dialog. The witnesses are the console lines, X's screen and the printed
// PDF, rendered by poppler and read by tesseract, which must show the report's name.
TEST(DesktopWindow, TheReportScenarioDrawsASavedReportAgainAndItsPrintedPageShowsItsName) {
  if (auto missing = DisplayRig::missing_program()) GTEST_SKIP() << missing.value() << " is not installed";
  if (!DisplayRig::on_path("pdftoppm")) GTEST_SKIP() << "pdftoppm is not installed";
  DisplayRig rig;
  ASSERT_EQ(rig.failure(), "");
  tabrix::core::test::TempFolder folder;
  const fs::path data = folder.path() / "D";
  const std::string scenario =
      R"({"scenario":"report","owner":7,"name":"Quarterly regions","print":true,)"
      R"("identity":{"userId":42,"name":"Ann","workspaces":[{"workspaceId":7,"name":"Sales","role":"owner",)"
      R"("ownerId":42,"saveAsDataset":false}]},)"
      R"("dataset":{"name":"Regions","fields":[{"name":"region","type":"text"},{"name":"amount","type":"number"}],)"
      R"("rows":[{"region":"North","amount":3},{"region":"East","amount":2},{"region":"South","amount":5},)"
      R"({"region":"North","amount":4}]},"dimension":"region","value":"amount",)"
      R"("expect":[["East",2],["North",7],["South",5]]})";
  // The file printer writes "output.pdf" in the program's working folder.
  ServerProcess program = start_self_test(rig, data, scenario, folder.path());
  expect_self_test_passes(program, {"report:dataset", "report:saved", "report:drawn", "report:saved again",
                                    "report:drawn again", "report:print"});
  ASSERT_FALSE(HasFailure()) << "no print is asked for after a failed step";
  ASSERT_TRUE(rig.screenshot("quorvia-desktop-report-print-dialog"));

  const auto page = rig.print_to_file(folder.path() / "output.pdf", "quorvia-desktop-printed-report");
  ASSERT_TRUE(page) << "the print dialog was not answered, or its PDF not rendered\n" << program.output();
  const auto printed = rig.read_text(*page);
  ASSERT_TRUE(printed);
  EXPECT_NE(printed->find("Quarterly regions"), std::string::npos) << "the printed page reads: " << *printed;
  ASSERT_TRUE(rig.screenshot("quorvia-desktop-report"));

  program.send(SIGTERM);
  EXPECT_EQ(program.exit_within(std::chrono::seconds(30)), 0) << program.output();
}

// The self-test scenario "workbench" in the program's window: the dataset "Regions" made through
// the local API, a GROUP BY over it shown in the Workbench's table with the rows the scenario
// expects, then a mistaken column selected in the editor; the screen, read off the display by
// tesseract, is the Workbench's.
TEST(DesktopWindow, TheWorkbenchScenarioShowsAGroupBysRowsAndPlacesAnErrorInItsWindow) {
  if (auto missing = DisplayRig::missing_program()) GTEST_SKIP() << missing.value() << " is not installed";
  DisplayRig rig;
  ASSERT_EQ(rig.failure(), "");
  tabrix::core::test::TempFolder folder;
  const fs::path data = folder.path() / "D";
  write_library_folder(data, false);
  const std::string scenario =
      R"({"scenario":"workbench","owner":7,"openLibrary":true,)"
      R"("seed":{"name":"Regions","fields":[{"name":"region","type":"text"},{"name":"amount","type":"number"}],)"
      R"("rows":[{"region":"North","amount":3},{"region":"South","amount":1},{"region":"East","amount":2},)"
      R"({"region":"North","amount":4},{"region":"South","amount":4}]},)"
      R"("query":"SELECT [region], SUM([amount]) AS [total] FROM [Regions] GROUP BY [region] ORDER BY [region]",)"
      R"("rows":[["East","2"],["North","7"],["South","5"]],)"
      R"("error":{"script":"SELECT [region]\n-- \ud83d\ude00 first\nFROM [Regions] WHERE nope = 1","selected":"nope","line":3}})";
  ServerProcess program({QVR_DESKTOP_PROGRAM, "--data-folder", data.string(), "selftest:" + scenario},
                        tabrix::core::test::ProcessSetup{.piped = true, .environment = rig.environment()});
  auto done = lines_until(program, "SELFTEST DONE");
  ASSERT_TRUE(done) << program.output();
  for (const char* step : {"library", "seed", "open", "rows", "error"}) {
    EXPECT_EQ(count_of(*done, std::string("SELFTEST PASS workbench:") + step), 1u) << step << "\n" << program.output();
  }
  EXPECT_NE(done->back().find("SELFTEST DONE 5 0"), std::string::npos) << program.output();
  const auto shot = rig.screenshot("quorvia-desktop-workbench");
  ASSERT_TRUE(shot);
  const auto text = rig.read_text(*shot);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("Query Workbench"), std::string::npos) << "the heading, read off the screen: " << *text;

  program.send(SIGTERM);
  EXPECT_EQ(program.exit_within(std::chrono::seconds(30)), 0) << program.output();
}

/// A Python with the D-Bus and GObject modules the fake tray host needs; nothing when none has them.
std::optional<std::string> python_with_dbus() {
  for (const char* candidate : {"/usr/bin/python3", "python3"})
    if (tabrix::core::test::run_program(std::string(candidate) + " -c 'import dbus, gi' 2>/dev/null"))
      return std::string(candidate);
  return std::nullopt;
}

/// One of the tests' own D-Bus peers of testing/scripts/ (`script`: the tray host
/// fake_tray_host.py, the Secret Service fake_secret_service.py) on the rig's bus, once it said
/// "ready" (`ready()`), its requests on a pipe whose end ends it.
class FakePeer {
 public:
  FakePeer(const DisplayRig& rig, const std::string& python, std::string_view script)
      : process_(start(rig, python, script, requests_)) {
    ready_ = lines_until(process_, "ready").has_value();
  }
  ~FakePeer() { ::close(requests_); }
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  [[nodiscard]] bool ready() const { return ready_; }
  [[nodiscard]] std::string output() const { return process_.output(); }
  /// Lines of the peer's until one holds `text`.
  std::optional<std::vector<std::string>> until(std::string_view text) { return lines_until(process_, text); }
  /// The peer's line holding `answer` after `request`; empty when none came.
  std::string ask(std::string request, std::string_view answer) {
    request += '\n';
    if (::write(requests_, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return std::string();
    auto lines = until(answer);
    return lines ? lines->back() : std::string();
  }

 private:
  static ServerProcess start(const DisplayRig& rig, const std::string& python, std::string_view script,
                             int& requests) {
    std::array<int, 2> ends{-1, -1};
    if (::pipe(ends.data()) != 0) throw std::runtime_error("no pipe for the D-Bus peer");
    ServerProcess peer({python, "-u", (tabrix::core::test::source_root() / "testing" / "scripts" / script).string()},
                       tabrix::core::test::ProcessSetup{
                           .piped = true, .input = ends[0], .environment = rig.environment()});
    ::close(ends[0]);
    requests = ends[1];
    return peer;
  }

  int requests_ = -1;
  ServerProcess process_;
  bool ready_ = false;
};

TEST(DesktopWindow, ShowsItsTrayIconWhoseQuitEndsTheRunWithZero) {
  if (auto missing = DisplayRig::missing_program()) GTEST_SKIP() << missing.value() << " is not installed";
  const auto python = python_with_dbus();
  if (!python) GTEST_SKIP() << "python3 with python3-dbus and python3-gi is not installed";
  DisplayRig rig;
  ASSERT_EQ(rig.failure(), "");
  tabrix::core::test::TempFolder folder;

  FakePeer tray(rig, *python, "fake_tray_host.py");
  ASSERT_TRUE(tray.ready()) << tray.output();

  ServerProcess program = start_checked(rig, {"--data-folder", (folder.path() / "D").string()});
  ASSERT_TRUE(lines_until(program, "SELFTEST READY")) << program.output();
  ASSERT_TRUE(tray.until("item ")) << "the run put its icon up\n" << tray.output() << program.output();
  EXPECT_EQ(tray.ask("menu", "menu "), R"(menu ["Open Quorvia", "Refresh now", "-", "Quit"])") << tray.output();
  EXPECT_EQ(tray.ask("click Quit", "clicked"), "clicked Quit");
  EXPECT_EQ(program.exit_within(std::chrono::seconds(30)), 0) << program.output();
}

constexpr std::string_view kStaysTitle = "title Quorvia: runs your libraries' scheduled refreshes";
constexpr std::string_view kNoHostLine = "no tray host: the program ends when its last window closes";

// The first background pass, 15 s after the start, would drop the library (it has no scheduled
// dataset) and with it the reason to stay: the checks up to the closing come before it.
TEST(DesktopWindow, AStartAtSignInWithAScheduledLibraryStaysInTheTrayWithNoWindowUntilQuit) {
  if (auto missing = DisplayRig::missing_program()) GTEST_SKIP() << missing.value() << " is not installed";
  const auto python = python_with_dbus();
  if (!python) GTEST_SKIP() << "python3 with python3-dbus and python3-gi is not installed";
  DisplayRig rig;
  ASSERT_EQ(rig.failure(), "");
  tabrix::core::test::TempFolder folder;
  const fs::path data = folder.path() / "D";
  write_library_folder(data, true);

  FakePeer tray(rig, *python, "fake_tray_host.py");
  ASSERT_TRUE(tray.ready()) << tray.output();

  ServerProcess program = start_checked(rig, {"--data-folder", data.string(), "--autostart"});
  ASSERT_TRUE(tray.until("item ")) << "the run put its icon up\n" << tray.output() << program.output();
  // The title the host read as the item came, which may be from before the run chose its title.
  ASSERT_TRUE(tray.until("title")) << tray.output();
  EXPECT_EQ(tray.ask("title", "title "), kStaysTitle) << tray.output();
  // Hidden right after the icon went up: looked for until then, not a moment later.
  EXPECT_TRUE(tabrix::core::test::wait_until([&] { return no_window_shown(rig); }, std::chrono::seconds(10)))
      << "\"main\" is shown after a start at sign-in with a tray host\n"
      << program.output();

  EXPECT_EQ(tray.ask("click Open Quorvia", "clicked"), "clicked Open Quorvia");
  ASSERT_TRUE(rig.shown_window("^Quorvia$")) << "the tray's \"Open Quorvia\" shows \"main\"\n" << program.output();
  ASSERT_TRUE(lines_until(program, "SELFTEST READY")) << program.output();

  // Its last window closed: the run lives on in the tray, with no window and the same title.
  close_window_by_launch(rig, data);
  EXPECT_TRUE(tabrix::core::test::wait_until([&] { return no_window_shown(rig); }, std::chrono::seconds(10)))
      << program.output();
  EXPECT_EQ(tray.ask("title", "title "), kStaysTitle) << tray.output();
  EXPECT_TRUE(program.running()) << program.output();
  EXPECT_EQ(program.output().find(kNoHostLine), std::string::npos) << program.output();

  EXPECT_EQ(tray.ask("click Quit", "clicked"), "clicked Quit");
  EXPECT_EQ(program.exit_within(std::chrono::seconds(30)), 0) << program.output();
}

TEST(DesktopWindow, AStartAtSignInWithAScheduledLibraryButNoTrayHostShowsMainAndEndsWithItsClosing) {
  if (auto missing = DisplayRig::missing_program()) GTEST_SKIP() << missing.value() << " is not installed";
  DisplayRig rig;
  ASSERT_EQ(rig.failure(), "");
  tabrix::core::test::TempFolder folder;
  const fs::path data = folder.path() / "D";
  write_library_folder(data, true);

  ServerProcess program = start_checked(rig, {"--data-folder", data.string(), "--autostart"});
  ASSERT_TRUE(lines_until(program, "SELFTEST READY")) << program.output();
  EXPECT_TRUE(rig.shown_window("^Quorvia$")) << "with no host to hide in, \"main\" is shown\n" << program.output();
  EXPECT_EQ(program.output().find(kNoHostLine), std::string::npos) << "said at the closing, not before\n"
                                                                   << program.output();

  close_window_by_launch(rig, data);
  EXPECT_EQ(program.exit_within(std::chrono::seconds(30)), 0) << program.output();
  const std::vector<std::string> lines = [&] {
    std::vector<std::string> all;
    std::string text = program.output();
    for (std::size_t at = 0, end; at < text.size(); at = end + 1) {
      end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      all.push_back(text.substr(at, end - at));
    }
    return all;
  }();
  ASSERT_EQ(count_of(lines, kNoHostLine), 1u) << program.output();
  for (const std::string& line : lines)
    if (line.find(kNoHostLine) != std::string::npos) {
      EXPECT_NE(line.find("[quorvia_desktop::tray] [info]"), std::string::npos) << line;
    }
  EXPECT_TRUE(no_window_shown(rig));
}

// A first start on a fresh account: the Secret Service asks the person for a new keyring's
// password (the session file's key is stored at the start) while the window is up, and nobody
// answers. A signal still ends the run with 0, and the prompt is dismissed.
TEST(DesktopWindow, ASignalEndsTheRunWhileTheSecretServicesPromptWaitsForAnAnswer) {
  if (auto missing = DisplayRig::missing_program()) GTEST_SKIP() << missing.value() << " is not installed";
  const auto python = python_with_dbus();
  if (!python) GTEST_SKIP() << "python3 with python3-dbus and python3-gi is not installed";
  DisplayRig rig(tabrix::core::test::DisplayRigOptions{.keyring = false});
  ASSERT_EQ(rig.failure(), "");
  FakePeer keyring(rig, *python, "fake_secret_service.py");
  ASSERT_TRUE(keyring.ready()) << keyring.output();
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    tabrix::core::test::TempFolder folder;
    ServerProcess program({QVR_DESKTOP_PROGRAM, "--data-folder", (folder.path() / "D").string()},
                          tabrix::core::test::ProcessSetup{.piped = true, .environment = rig.environment()});
    ASSERT_TRUE(keyring.until("prompt")) << keyring.output() << program.output();
    ASSERT_TRUE(rig.shown_window("^Quorvia$")) << program.output();
    program.send(signal);
    EXPECT_EQ(program.exit_within(std::chrono::seconds(30)), 0) << program.output();
    EXPECT_TRUE(keyring.until("dismissed")) << keyring.output();
  }
}

}  // namespace
