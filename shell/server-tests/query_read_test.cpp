// Reading a source's rows into the web view through the test host, against a PostgreSQL of the
// test's own that logs every connection: 100,000 rows in batches judged by Python against psql's
// COPY of the same rows, the row, byte and time bounds, a text that is not approved, and the small
// reads that send one message only.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <future>
#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/testing/host_process.hpp"
#include "shell/testing/postgres_connection.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/postgresql_server.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace qvr::shell::query_read_test {
namespace {

using tabrix::core::test::PostgreSqlServer;
using tabrix::core::test::TempFolder;

constexpr const char* kReadFixture = R"(
ALTER SYSTEM SET log_connections = on;
SELECT pg_reload_conf();
CREATE TABLE big (id integer, label text, amount numeric(12,2), day date, at timestamptz);
INSERT INTO big
SELECT g,
       CASE WHEN g % 7 = 0 THEN NULL WHEN g % 3 = 0 THEN 'r' || g || ' "q", é' ELSE 'r' || g END,
       (g * 37 % 100000) / 100.0,
       DATE '2020-01-01' + (g % 2000),
       TIMESTAMPTZ '2024-03-01 00:00:00+00' + g * INTERVAL '61 seconds'
FROM generate_series(1, 100000) AS g;
CREATE TABLE medium AS SELECT * FROM big WHERE id <= 3000;
CREATE TABLE bounds AS SELECT g AS id, 'b' || g AS label FROM generate_series(1, 101) AS g;
CREATE TABLE nothing (id integer, label text);
CREATE TABLE blobs (id integer, raw bytea, label text);
INSERT INTO blobs VALUES (1, '\x0102', 'one'), (2, NULL, 'two');
CREATE VIEW slow AS SELECT 1 AS one FROM pg_sleep(3);
)";

/// The server of this file, with its tables, started at the first call.
PostgreSqlServer& read_server() {
  static PostgreSqlServer* server = [] {
    auto* started = new PostgreSqlServer();
    started->sql_or_throw(kReadFixture);
    return started;
  }();
  return *server;
}

/// What one call of query_read gave: its messages on "onRows" in order, and its answer as
/// "{status} {json}".
struct ReadCall {
  std::vector<std::string> messages;
  std::string answer;
};

/// The counts of time in `text` written as 0, so that answers compare whole.
std::string timeless(std::string text) {
  static const std::regex kTimes(R"re("(elapsedMs|durationMs)":\d+)re");
  return std::regex_replace(text, kTimes, "\"$1\":0");
}

class ReadHost {
 public:
  explicit ReadHost(const TempFolder& folder, const PostgreSqlServer& pg)
      : host_(folder, folder.path() / "data", std::nullopt, test::kFileCredentialStore),
        connection_(test::postgres_connection_json(pg, "pg", "Reads")) {
    const std::string secret = R"({"connectionId":"pg","password":)" + test::json_text(pg.password()) + "}";
    EXPECT_EQ(host_.ipc("secret_set", secret), "200 null");
  }

  /// query_read with `query` and, unless empty, `limits` (both JSON texts), on `connection` when
  /// one is given.
  ReadCall read(std::string_view query, std::string_view limits = {}, std::string_view connection = {}) {
    const std::string id = std::to_string(++calls_);
    std::string read = R"({"connection":)" + std::string(connection.empty() ? connection_ : connection) +
                       R"(,"query":)" + std::string(query);
    if (!limits.empty()) read += R"(,"limits":)" + std::string(limits);
    read += "}";
    const std::vector<std::string> lines = host_.call_lines(
        id, fmt::format(R"({{"id":{},"cmd":"query_read","args":{{"read":{},"onRows":"qvr-channel:5"}}}})", id, read));
    ReadCall call;
    constexpr std::string_view kMessage = R"({"channel":5,"webview":"main","message":)";
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
      if (lines[i].starts_with(kMessage)) {
        call.messages.push_back(lines[i].substr(kMessage.size(), lines[i].size() - kMessage.size() - 1));
      }
    }
    const std::string prefix = R"({"id":)" + id + R"(,"status":)";
    if (lines.empty() || !lines.back().starts_with(prefix)) {
      call.answer = "(no answer)";
      return call;
    }
    const std::string_view rest = std::string_view(lines.back()).substr(prefix.size());
    constexpr std::string_view kJson = R"(,"json":)";
    call.answer = std::string(rest.substr(0, 3)) + " " +
                  std::string(rest.substr(3 + kJson.size(), rest.size() - 3 - kJson.size() - 1));
    return call;
  }

  /// The typed `text` approved for the connection on this computer.
  void approve(std::string_view text) {
    const std::string args = R"({"connection":)" + connection_ + R"(,"name":"Typed","text":)" +
                             test::json_text(text) + R"(,"parameters":[]})";
    const std::string approved = host_.ipc("typed_text_approve", args);
    EXPECT_TRUE(approved.starts_with("200 ")) << approved;
  }

  test::HostProcess& host() { return host_; }

 private:
  test::HostProcess host_;
  std::string connection_;
  int calls_ = 0;
};

constexpr std::string_view kBig =
    R"({"object":{"name":"public.big","type":"table"},"columns":["id","label","amount","day","at"]})";
constexpr std::string_view kBounds = R"({"object":{"name":"public.bounds","type":"table"},"columns":["id","label"]})";

// Judges the messages of the big read (one a line in the first file) against psql's COPY of the
// table (the second file): the batch sizes, the running counts, one "done" on the last message,
// and every line, parsed by json, the CSV row as the connector shapes it.
constexpr std::string_view kJudgeBigRead = R"(
import csv, json, sys
from datetime import date, datetime, timezone
from decimal import Decimal
messages_path, csv_path = open(sys.argv[1]).read().splitlines()
messages = [json.loads(line) for line in open(messages_path, encoding="utf-8").read().splitlines()]
problems = []
rows = size = 0
records = []
for i, m in enumerate(messages):
    last = i == len(messages) - 1
    if list(m) != ["ndjson", "rows", "bytes", "elapsedMs", "done"] or m["done"] != last:
        problems.append(f"message {i}: {list(m)} done {m.get('done')}")
    text = m["ndjson"]
    lines = text.split("\n")
    if lines[-1] != "":
        problems.append(f"message {i} does not end in a newline")
    lines = lines[:-1]
    raw = len(text.encode())
    if not last and (raw < 61440 or raw - len(lines[-1].encode()) - 1 > 61439):
        problems.append(f"message {i} holds {raw} bytes")
    rows += len(lines)
    size += raw
    if (m["rows"], m["bytes"]) != (rows, size):
        problems.append(f"message {i} counts {m['rows']} {m['bytes']}, lines {rows} {size}")
    records += [json.loads(line, parse_float=Decimal) for line in lines]
def shaped(row):
    id_, label, amount, day, at = row
    stamp = datetime.fromisoformat(at).astimezone(timezone.utc)
    return {"id": int(id_), "label": None if label == "\\N" else label, "amount": Decimal(amount),
            "day": date.fromisoformat(day).isoformat(), "at": stamp.strftime("%Y-%m-%dT%H:%M:%S")}
expected = [shaped(row) for row in csv.reader(open(csv_path, encoding="utf-8", newline=""))]
records.sort(key=lambda r: r["id"])
expected.sort(key=lambda r: r["id"])
if len(records) != len(expected):
    problems.append(f"{len(records)} records, {len(expected)} rows")
for got, want in zip(records, expected):
    if got != want or list(got) != list(want):
        problems.append(f"got {got} want {want}")
        break
print(len(messages), len(records))
print("\n".join(problems[:5]) or "ok")
)";

TEST(QueryRead, StreamsTheRowsInBatchesThatPsqlsCopyOfTheSameRowsConfirms) {
  if (!PostgreSqlServer::installed()) GTEST_SKIP() << PostgreSqlServer::missing_message();
  PostgreSqlServer& pg = read_server();
  TempFolder folder;
  ReadHost host(folder, pg);
  const ReadCall call = host.read(kBig);
  ASSERT_TRUE(call.answer.starts_with("200 ")) << call.answer;
  ASSERT_GT(call.messages.size(), 100u);
  std::string messages;
  for (const std::string& message : call.messages) messages += message + "\n";
  const std::string copied =
      pg.sql_or_throw("SET TimeZone = 'UTC';\nCOPY (SELECT * FROM big) TO STDOUT (FORMAT csv, NULL '\\N');");
  const std::vector<std::string> files{folder.write("messages.ndjson", messages).string(),
                                       folder.write("copy.csv", copied).string()};
  EXPECT_EQ(tabrix::core::test::python_output(kJudgeBigRead, files),
            fmt::format("{} 100000\nok\n", call.messages.size()));

  // The answer sums up the last message.
  const std::string last = call.messages.back();
  const std::size_t counts = last.find(R"(,"rows":)");
  const std::string totals = last.substr(counts + 1, last.find(R"(,"elapsedMs")") - counts - 1);
  EXPECT_EQ(timeless(call.answer),
            "200 {" + totals +
                R"(,"fields":[["id","number"],["label","text"],["amount","number"],["day","date"],["at","date"]],)"
                R"("durationMs":0,"droppedValues":0})");
  EXPECT_EQ(host.host().finish(), 0);
}


TEST(QueryRead, PassesAtItsBoundsAndFailsOneRowOrByteBeyond) {
  if (!PostgreSqlServer::installed()) GTEST_SKIP() << PostgreSqlServer::missing_message();
  PostgreSqlServer& pg = read_server();
  TempFolder folder;
  ReadHost host(folder, pg);
  // 101 rows far under one batch: the one message is the last.
  const ReadCall all = host.read(kBounds);
  ASSERT_EQ(all.messages.size(), 1u);
  EXPECT_TRUE(all.messages[0].starts_with(R"({"ndjson":"{\"id\":1,\"label\":\"b1\"}\n{\"id\":2,)")) << all.messages[0];
  const std::size_t at = all.messages[0].find(R"(,"bytes":)") + 9;
  const std::uint64_t bytes = std::stoull(all.messages[0].substr(at));
  EXPECT_TRUE(timeless(all.messages[0])
                  .ends_with(fmt::format(R"("rows":101,"bytes":{},"elapsedMs":0,"done":true}})", bytes)));
  const std::string read_all = fmt::format(
      R"(200 {{"rows":101,"bytes":{},"fields":[["id","number"],["label","text"]],"durationMs":0,"droppedValues":0}})",
      bytes);
  EXPECT_EQ(timeless(all.answer), read_all);

  const auto limit = [](std::uint64_t rows, std::uint64_t bytes) {
    return fmt::format(R"({{"maxRows":{},"maxBytes":{},"timeoutSecs":60}})", rows, bytes);
  };
  const auto passed = [](std::string_view bound) {
    return fmt::format(
        R"(400 {{"code":"limitExceeded","message":"The read passed its limit ({}), so nothing was read."}})", bound);
  };
  struct Case {
    std::string query;
    std::string limits;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {std::string(kBounds), "null", read_all},
      {std::string(kBounds), limit(101, 4'294'967'296), read_all},
      {std::string(kBounds), limit(100, 4'294'967'296), passed("100 rows or 4096 MB")},
      {std::string(kBounds), limit(1000, bytes), read_all},
      {std::string(kBounds), limit(1000, bytes - 1), passed("1000 rows or 0 MB")},
      {std::string(kBig), limit(10'000'000, 1'000'000), passed("10000000 rows or 0 MB")},
      {std::string(kBounds), R"({"maxRows":1,"maxBytes":1})",
       "400 \"invalid args `read` for command `query_read`: missing field `timeoutSecs`\""},
  };
  for (const Case& c : cases) {
    const ReadCall call = host.read(c.query, c.limits);
    EXPECT_EQ(timeless(call.answer), c.answer) << c.limits;
    // A failed read sends no last message; batches before the failure stay sent.
    const bool succeeded = c.answer.starts_with("200 ");
    EXPECT_EQ(!call.messages.empty() && call.messages.back().ends_with(R"("done":true})"), succeeded) << c.limits;
    for (std::size_t i = 0; i + 1 < call.messages.size(); ++i) {
      EXPECT_TRUE(call.messages[i].ends_with(R"("done":false})")) << c.limits;
    }
  }
  EXPECT_EQ(host.host().finish(), 0);
}

TEST(QueryRead, SendsOneMessageForNoRowsAndRefusesAColumnNoDatasetTypeHolds) {
  if (!PostgreSqlServer::installed()) GTEST_SKIP() << PostgreSqlServer::missing_message();
  PostgreSqlServer& pg = read_server();
  TempFolder folder;
  ReadHost host(folder, pg);
  const ReadCall none = host.read(R"({"object":{"name":"public.nothing","type":"table"},"columns":["id","label"]})");
  ASSERT_EQ(none.messages.size(), 1u);
  EXPECT_EQ(timeless(none.messages[0]), R"({"ndjson":"","rows":0,"bytes":0,"elapsedMs":0,"done":true})");
  EXPECT_EQ(timeless(none.answer),
            R"(200 {"rows":0,"bytes":0,"fields":[["id","number"],["label","text"]],"durationMs":0,"droppedValues":0})");

  const ReadCall blobs =
      host.read(R"({"object":{"name":"public.blobs","type":"table"},"columns":["id","raw","label"]})");
  // A column the dataset types cannot hold is refused before anything is read, so no read has
  // a column outside "fields".
  EXPECT_TRUE(blobs.messages.empty());
  EXPECT_EQ(blobs.answer, R"(400 {"code":"invalidInput","message":"Columns of an unsupported type: raw."})");
  EXPECT_EQ(host.host().finish(), 0);
}

/// Connections the server logged from TCP on loopback, as the program makes them (psql comes
/// through the unix socket).
std::size_t loopback_connections(const PostgreSqlServer& pg) {
  const std::string log = pg.log();
  std::size_t count = 0;
  for (std::size_t at = log.find("connection received: host=127.0.0.1"); at != std::string::npos;
       at = log.find("connection received: host=127.0.0.1", at + 1)) {
    ++count;
  }
  return count;
}

TEST(QueryRead, RefusesATextNotApprovedBeforeConnectingEndsAReadPastItsTimeAndShowsNoCertificate) {
  if (!PostgreSqlServer::installed()) GTEST_SKIP() << PostgreSqlServer::missing_message();
  PostgreSqlServer& pg = read_server();
  TempFolder folder;
  ReadHost host(folder, pg);
  const std::size_t before = loopback_connections(pg);
  const ReadCall unapproved = host.read(R"({"text":{"inline":"SELECT 2 AS two"}})");
  EXPECT_TRUE(unapproved.answer.starts_with(R"(400 {"code":"typedTextNotApproved","message":"This report runs a )"
                                             R"(query typed by its author against localhost · postgres, which )"
                                             R"(hasn't been approved on this computer.","detail":{"textHash":")"))
      << unapproved.answer;
  const ReadCall blank = host.read(R"({"text":{"inline":"  "}})");
  EXPECT_EQ(blank.answer,
            R"(400 {"code":"invalidText","message":"A typed query text has 1 to 100,000 characters."})");
  EXPECT_TRUE(unapproved.messages.empty() && blank.messages.empty());
  EXPECT_EQ(loopback_connections(pg), before);
  // Approved, the same text reads, and the log shows the program's connection.
  host.approve("SELECT 2 AS two");
  const ReadCall approved = host.read(R"({"text":{"inline":"SELECT 2 AS two"}})");
  EXPECT_EQ(timeless(approved.answer),
            R"(200 {"rows":1,"bytes":10,"fields":[["two","number"]],"durationMs":0,"droppedValues":0})");
  ASSERT_EQ(approved.messages.size(), 1u);
  EXPECT_EQ(timeless(approved.messages[0]),
            R"({"ndjson":"{\"two\":2}\n","rows":1,"bytes":10,"elapsedMs":0,"done":true})");
  EXPECT_EQ(loopback_connections(pg), before + 1);

  // 0 s counts as 1 s: the read is cut off then, well before the server's sleep ends.
  const auto started = std::chrono::steady_clock::now();
  const ReadCall slow = host.read(R"({"object":{"name":"public.slow","type":"view"},"columns":["one"]})",
                                  R"({"maxRows":10,"maxBytes":1000,"timeoutSecs":0})");
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(slow.answer, R"(400 {"code":"timeout","message":"The database took too long to answer."})");
  EXPECT_TRUE(slow.messages.empty());
  EXPECT_GE(took, std::chrono::milliseconds(1000));
  EXPECT_LT(took, std::chrono::milliseconds(2800));
  EXPECT_EQ(loopback_connections(pg), before + 2);

  // The read's connection is the whole record: without the id of its kept password it is refused.
  EXPECT_EQ(host.read(kBounds, {}, R"({"sourceType":"postgresql","host":"localhost","database":"postgres"})").answer,
            "400 \"invalid args `read` for command `query_read`: missing field `connectionId`\"");

  // The driver hands back the certificate it did not trust; a read never shows it.
  const ReadCall untrusted =
      host.read(kBounds, {}, test::postgres_connection_json(pg, "pg", "Reads", std::string(64, '0')));
  EXPECT_TRUE(untrusted.answer.starts_with(R"(400 {"code":"tlsUntrusted",)")) << untrusted.answer;
  EXPECT_EQ(untrusted.answer.find("certificate\""), std::string::npos) << untrusted.answer;
  EXPECT_EQ(host.host().finish(), 0);
}

// Opens window "gone"'s event stream, posts the read from that window, and closes both
// connections once the first batch arrived, as a window closing mid-read would; prints that
// batch's "done" and "rows".
constexpr std::string_view kCloseAfterFirstBatch = R"(
import http.client, json, sys
port, key, body = open(sys.argv[1]).read().splitlines()
page = {"authorization": "Bearer " + key, "origin": "http://127.0.0.1:" + port, "x-requested-with": "qzd"}
events = http.client.HTTPConnection("127.0.0.1", int(port))
events.request("GET", "/ipc/events?window=gone", headers=page)
stream = events.getresponse()
if not stream.readline().startswith(b": open"):
    sys.exit(1)
call = http.client.HTTPConnection("127.0.0.1", int(port))
call.request("POST", "/ipc/query_read?window=gone", body=body, headers={**page, "content-type": "application/json"})
for line in iter(stream.readline, b""):
    if line.startswith(b"data: "):
        message = json.loads(line[6:])["message"]
        print(message["done"], message["rows"])
        break
events.sock.close()
call.sock.close()
)";

TEST(QueryRead, ReadsToItsEndWhenTheWindowClosesAfterTheFirstBatch) {
  if (!PostgreSqlServer::installed()) GTEST_SKIP() << PostgreSqlServer::missing_message();
  PostgreSqlServer& pg = read_server();
  TempFolder folder;
  ReadHost host(folder, pg);
  const std::string args = R"({"read":{"connection":)" + test::postgres_connection_json(pg, "pg", "Reads") +
                           R"(,"query":{"object":{"name":"public.medium","type":"table"},)"
                           R"("columns":["id","label","amount","day","at"]}},)"
                           R"("onRows":"qvr-channel:9"})";
  const std::vector<std::string> input{std::to_string(host.host().pages_port()), host.host().api().key, args};
  // The page runs beside the test, which meanwhile takes the host's output: the host writes every
  // message it hands on, also those the closed window no longer takes.
  auto page = std::async(std::launch::async, [&input] {
    return tabrix::core::test::python_output(kCloseAfterFirstBatch, input);
  });
  constexpr std::string_view kGone = R"({"channel":9,"webview":"gone","message":)";
  std::size_t messages = 0;
  std::optional<std::string> line;
  while ((line = host.host().next_line())) {
    if (!line->starts_with(kGone)) continue;
    ++messages;
    if (line->ends_with(R"("done":true}})")) break;
  }
  const auto first = page.get();
  EXPECT_TRUE(first && first->starts_with("False ")) << first.value_or("(python failed)");
  ASSERT_TRUE(line) << "the read ended without its last message";
  EXPECT_NE(line->find(R"(,"rows":3000,)"), std::string::npos) << *line;
  EXPECT_GE(messages, 3u);
  EXPECT_EQ(pg.sql_or_throw("SELECT count(*) FROM pg_stat_activity WHERE query LIKE '%medium%' AND state = 'active' "
                            "AND pid <> pg_backend_pid();"),
            "0\n");
  // The answer went nowhere, and the host goes on answering.
  const ReadCall after = host.read(kBounds);
  EXPECT_TRUE(after.answer.starts_with(R"(200 {"rows":101,)")) << after.answer;
  EXPECT_EQ(host.host().finish(), 0);
}

}  // namespace
}  // namespace qvr::shell::query_read_test
