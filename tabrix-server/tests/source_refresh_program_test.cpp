// The built program's scheduled refresh of kept copies read through the MySQL driver from MariaDB
// and through ODBC from PostgreSQL (psqlODBC) and from MariaDB (MariaDB's driver, which quotes
// names with back-quotes), their passwords in the file credential store: after the first pass each
// copy holds as many rows as the server counts, as the program's refresh state and a Workbench
// COUNT over HTTP both say.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <thread>
#include <vector>

#include "platform/credential_store.hpp"
#include "platform/secret_bytes.hpp"
#include "qvr-desktop-core/connections/connection_secrets.hpp"
#include "program_process.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-testing/mariadb_server.hpp"
#include "tabrix-testing/odbc_registry.hpp"
#include "tabrix-testing/postgresql_server.hpp"
#include "tabrix-testing/temp_folder.hpp"
#include "tabrix-testing/test_certificates.hpp"

namespace tabrix::server {
namespace source_refresh_program_test {

namespace fs = std::filesystem;
using core::test::MariaDbServer;
using core::test::OdbcRegistry;
using core::test::PostgreSqlServer;
using core::test::TestCertificates;
using test::ProgramProcess;
using test::ask_over_http;
using test::json_text;

// The query string on every route path below. Its number is the same workspace id that the
// connection and binding bodies carry as `workspaceId`, so the two have to change together.
constexpr const char* kComputerOwner = "?owner=9000000000000";

/// An answer of `ask_over_http` as its status, a space and its body; the line itself when it is
/// not such an answer.
std::string status_and_body(const std::string& answer) {
  const auto parsed = core::json::parse_value(answer);
  const core::json::Array* parts = parsed ? parsed->if_array() : nullptr;
  // A line that isn't a three-part array comes back whole, so a failed assertion shows what really
  // arrived.
  if (parts == nullptr || parts->size() != 3) return answer;
  const std::optional<std::string_view> body = (*parts)[2].if_text();
  // Python's json.dumps writes the list as `[200, [[...`, so the status digits sit at characters 1
  // to 3: `[200, [], "{}"]` becomes `200 {}`. A body that isn't text is replaced by the whole
  // line.
  return answer.substr(1, 3) + " " + std::string(body.value_or(answer));
}

/// The table `name` of the database "reach", `rows` rows of id, region and amount, made anew.
void source_table(MariaDbServer& maria, const std::string& name, int rows) {
  // The recursive query adds one row per iteration, so 1234 rows need more than a thousand of
  // them; the session limit is raised first, and `rows` must stay below it. The starting SELECT
  // always yields a row, so `rows` of 0 would still make one. `name` goes into the SQL unquoted
  // and has to be a plain identifier. Row 1234 gets region `r1`, as 1234 % 3 is 1.
  maria.sql_or_throw("CREATE DATABASE IF NOT EXISTS reach;\nCREATE OR REPLACE TABLE reach." + name +
                     " (id INT PRIMARY KEY, region VARCHAR(8) NOT NULL, amount INT NOT NULL);\n"
                     "SET SESSION max_recursive_iterations = 100000;\n"
                     "INSERT INTO reach." + name + " WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s "
                     "WHERE i < " + std::to_string(rows) + ") SELECT i, CONCAT('r', i % 3), i FROM s;\n");
}

// The steps depend on their order: source tables and stored passwords exist before the program
// starts, connections are put before the datasets bound to them, and the SQL counts are asked only
// once each refresh state shows a run. The three sources stay in the order direct, bridged,
// relayed throughout, and answers are matched to them by index alone.
TEST(SourceRefreshProgram, MySqlAndOdbcCopiesRefreshToTheServersCount) {
  if (!core::test::has_program("python3")) GTEST_SKIP() << "python3 is missing";
  if (!MariaDbServer::installed()) GTEST_SKIP() << MariaDbServer::missing_message();
  if (!PostgreSqlServer::installed()) GTEST_SKIP() << PostgreSqlServer::missing_message();
  if (!OdbcRegistry::installed()) GTEST_SKIP() << OdbcRegistry::missing_message();
  MariaDbServer& maria = MariaDbServer::shared();
  // Different sizes, so that no copy could pass with another's rows.
  source_table(maria, "direct", 1234);
  source_table(maria, "relayed", 89);
  // The ODBC text below asks for `SSLMode=require`, so this server has to offer TLS.
  PostgreSqlServer& pg = PostgreSqlServer::tls();
  pg.sql_or_throw("DROP TABLE IF EXISTS public.bridged;\n"
                  "CREATE TABLE public.bridged (id integer PRIMARY KEY, region text NOT NULL, amount integer NOT NULL);\n"
                  "INSERT INTO public.bridged SELECT i, 'r' || (i % 3), i FROM generate_series(1, 567) AS i;\n");
  const std::string direct_count = maria.sql_or_throw("SELECT COUNT(*) FROM reach.direct;\n");
  const std::string bridged_count = pg.sql_or_throw("SELECT COUNT(*) FROM public.bridged;\n");
  const std::string relayed_count = maria.sql_or_throw("SELECT COUNT(*) FROM reach.relayed;\n");
  // Ties the servers' own counts to the literals expected as `lastRows` further down. The client's
  // output ends in a newline, which is cut off before the count is compared with a query answer.
  ASSERT_EQ(direct_count, "1234\n");
  ASSERT_EQ(bridged_count, "567\n");
  ASSERT_EQ(relayed_count, "89\n");

  core::test::TempFolder folder;
  const fs::path data = folder.path() / "data";
  const auto store = qvr::platform::make_file_credential_store(data);
  // Each entry's id must equal the `connectionId` put later, because the connection bodies name
  // only a user and carry no password. The store lies in the same data folder that the program is
  // given as its argument, and is filled before the program starts.
  for (const auto& [id, password] : {std::pair{"maria", maria.password()}, std::pair{"bridge", pg.password()},
                                     std::pair{"relay", maria.password()}})
    ASSERT_TRUE(store->write(qvr::desktop::kCredentialService, qvr::desktop::connection_secret_entry(id, 0),
                             qvr::platform::SecretBytes(password)));

  ProgramProcess server({data.string()}, folder.path() / "program.err", std::nullopt, {"QVR_CREDENTIAL_STORE=file"});
  const auto started = server.started();
  ASSERT_TRUE(started) << server.errors();
  const std::string owner = kComputerOwner;
  // Written in the form `ask_over_http` splits: "|" starts a header and the first tab starts the
  // body, so neither the path nor a header value may contain either character.
  const std::string key = "|authorization: Bearer " + started->key + "|content-type: application/json";
  // Already a quoted JSON string, so it is inserted below without quotes of its own. The whole
  // connection body then passes through `json_text` again: a line end in the PEM becomes `\n` here
  // and `\\n` there. The Python client undoes the outer layer and the program's JSON parser the
  // inner one.
  const std::string ca = json_text(TestCertificates::get().ca().cert_pem);
  const std::string odbc_text = "DRIVER={" + std::string(OdbcRegistry::kPostgresUnicode) +
                                "};Server=127.0.0.1;Port=" + std::to_string(pg.port()) + ";Database=" + pg.database() +
                                ";SSLMode=require;";
  // The driver takes the certificate authority as a file path, whereas the direct connection
  // carries the PEM text itself.
  const std::string relay_text = "DRIVER={" + std::string(OdbcRegistry::kMariaDbUnicode) +
                                 "};SERVER=127.0.0.1;PORT=" + std::to_string(maria.port()) + ";DATABASE=reach;SSLCA=" +
                                 TestCertificates::get().ca().cert_path.string() + ";SSLVERIFY=1;";
  // Leaves the outer object open after `credential`; each caller appends its remaining members and
  // the last closing brace.
  const auto connection_head = [](const std::string& user) {
    return R"({"owner":{"kind":"library","workspaceId":9000000000000},"credential":{"kind":"password","user":)" +
           json_text(user) + "},";
  };
  const std::string direct_connection = connection_head(maria.user()) +
                                        R"("connectionId":"maria","name":"MariaDB","sourceType":"mysql",)"
                                        R"("host":"localhost","port":)" +
                                        std::to_string(maria.port()) +
                                        R"(,"database":"reach","tls":{"mode":"strict","caPem":)" + ca + "}}";
  const std::string bridged_connection = connection_head(pg.superuser()) +
                                         R"("connectionId":"bridge","name":"PostgreSQL over ODBC","sourceType":"odbc",)"
                                         R"("odbc":{"connectionString":)" +
                                         json_text(odbc_text) + "}}";
  const std::string relayed_connection = connection_head(maria.user()) +
                                         R"("connectionId":"relay","name":"MariaDB over ODBC","sourceType":"odbc",)"
                                         R"("odbc":{"connectionString":)" +
                                         json_text(relay_text) + "}}";
  // Closes the dataset object too, so `{"name":"Direct",` followed by this text is a complete
  // body. The column names match those of the source tables and of the binding's query.
  const std::string fields =
      R"("fields":[{"name":"id","type":"number"},{"name":"region","type":"text"},{"name":"amount","type":"number"}]})";
  // The three datasets are all put to id 0, and the id each one really has is read from its
  // answer. The client sends the requests one after another and prints one line for each, so
  // answer i belongs to request i.
  auto made = ask_over_http(started->port,
                            {"PUT /v1/desktop/connections/maria" + owner + key + "\t" + json_text(direct_connection),
                             "PUT /v1/desktop/connections/bridge" + owner + key + "\t" + json_text(bridged_connection),
                             "PUT /v1/desktop/connections/relay" + owner + key + "\t" + json_text(relayed_connection),
                             "PUT /v1/datasets/0" + owner + key + "\t" + json_text(R"({"name":"Direct",)" + fields),
                             "PUT /v1/datasets/0" + owner + key + "\t" + json_text(R"({"name":"Bridged",)" + fields),
                             "PUT /v1/datasets/0" + owner + key + "\t" + json_text(R"({"name":"Relayed",)" + fields)});
  ASSERT_TRUE(made);
  ASSERT_EQ(made->size(), 6u);
  std::vector<std::string> datasets;
  for (std::size_t i = 0; i < 6; ++i) {
    const std::string answer = status_and_body((*made)[i]);
    ASSERT_TRUE(answer.starts_with("200 ")) << answer;
    std::smatch id;
    // Answers 0 to 2 are the connections' and 3 to 5 the datasets'. The match refers into
    // `answer`, so the id is copied out before the iteration ends.
    if (i >= 3 && std::regex_search(answer, id, std::regex(R"("datasetId":(\d+))"))) datasets.push_back(id[1]);
  }
  ASSERT_EQ(datasets.size(), 3u);

  // The dataset id is a bare number in the body and must be the same one as in the path. The
  // 15-minute interval is longer than the three minutes waited below, so the test never depends on
  // a second scheduled run.
  const auto binding = [&](const std::string& dataset, const std::string& connection, const std::string& table) {
    return "PUT /v1/datasets/" + dataset + "/binding" + owner + key + "\t" +
           json_text(R"({"mode":"kept","home":"local","workspaceId":9000000000000,"datasetId":)" + dataset +
                     R"(,"source":{"kind":"query","connection":{"kind":"local","connectionId":")" + connection +
                     R"("},"query":{"object":{"name":")" + table +
                     R"(","type":"table"},"columns":["id","region","amount"],"filters":[],"parameters":[]}},)"
                     R"("refreshSchedule":{"kind":"interval","minutes":15}})");
  };
  auto bound = ask_over_http(started->port, {binding(datasets[0], "maria", "direct"),
                                             binding(datasets[1], "bridge", "public.bridged"),
                                             binding(datasets[2], "relay", "relayed")});
  ASSERT_TRUE(bound);
  ASSERT_EQ(bound->size(), 3u);
  for (const std::string& answer : *bound) ASSERT_TRUE(status_and_body(answer).starts_with("200 ")) << answer;

  // The first pass runs a quarter of a minute after the start; nothing tells a client when it
  // ends but the refresh state, which is asked for until every copy has run.
  const std::regex status(R"("lastRunAt":")");
  std::vector<std::string> states;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  for (;;) {
    auto asked = ask_over_http(started->port, {"GET /v1/datasets/" + datasets[0] + "/refresh" + owner + key,
                                               "GET /v1/datasets/" + datasets[1] + "/refresh" + owner + key,
                                               "GET /v1/datasets/" + datasets[2] + "/refresh" + owner + key});
    ASSERT_TRUE(asked);
    ASSERT_EQ(asked->size(), 3u);
    // Replaced as a whole each round, so the states checked after the loop all come from the same
    // round of answers.
    states = {status_and_body((*asked)[0]), status_and_body((*asked)[1]), status_and_body((*asked)[2])};
    if (std::ranges::all_of(states, [&](const std::string& state) { return std::regex_search(state, status); })) break;
    ASSERT_LT(std::chrono::steady_clock::now(), give_up)
        << states[0] << "\n" << states[1] << "\n" << states[2] << "\n" << server.errors();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  // The comma after the number is part of the match, so 12345 rows could not pass for 1234.
  EXPECT_NE(states[0].find(R"("lastStatus":"ok","lastMessage":"","lastRows":1234,)"), std::string::npos) << states[0];
  EXPECT_NE(states[1].find(R"("lastStatus":"ok","lastMessage":"","lastRows":567,)"), std::string::npos) << states[1];
  EXPECT_NE(states[2].find(R"("lastStatus":"ok","lastMessage":"","lastRows":89,)"), std::string::npos) << states[2];

  auto opened = ask_over_http(started->port, {"POST /v1/query/sessions" + owner + key});
  ASSERT_TRUE(opened);
  std::smatch session;
  // Kept in a named string because `session` holds iterators into it, and `count` reads
  // `session[1]` later. The `re` delimiter of the raw string is needed since the pattern itself
  // contains `)"`.
  const std::string session_answer = status_and_body(opened->at(0));
  ASSERT_TRUE(std::regex_search(session_answer, session, std::regex(R"re("sessionId":"([^"]+)")re"))) << session_answer;
  // The query names the dataset, not its source table, and the alias `n` is the column name that
  // `expected` looks for.
  const auto count = [&](const std::string& name) {
    return "POST /v1/query" + owner + key + "\t" +
           json_text(R"({"sessionId":")" + session[1].str() + R"(","text":"SELECT COUNT(*) AS [n] FROM [)" + name +
                     R"(]"})");
  };
  auto counted = ask_over_http(started->port, {count("Direct"), count("Bridged"), count("Relayed")});
  ASSERT_TRUE(counted);
  ASSERT_EQ(counted->size(), 3u);
  // The whole answer, one JSON value per line. The count is written as a decimal number, so `1234`
  // is expected as `[1234.0]`, and each `_` stands where `stable` has blanked a varying number.
  const auto expected = [](const std::string& rows, const std::string& dataset) {
    return "200 {\"event\":\"batchStart\",\"batch\":1,\"line\":1}\n"
           "{\"event\":\"resultStart\",\"set\":1,\"columns\":[{\"name\":\"n\",\"type\":\"number\",\"source\":null}]}\n"
           "[" + rows + ".0]\n"
           "{\"event\":\"resultEnd\",\"set\":1,\"rows\":1,\"truncated\":false}\n"
           "{\"event\":\"message\",\"text\":\"(1 row affected)\"}\n"
           "{\"event\":\"done\",\"elapsedMs\":_,\"versions\":{\"" + dataset + "\":_}}\n";
  };
  // Blanks the elapsed time and the dataset's version, which differ between runs, but keeps the
  // dataset id through `$1`: `"elapsedMs":12,"versions":{"7":3}` becomes
  // `"elapsedMs":_,"versions":{"7":_}`. An answer that read from another dataset would therefore
  // still fail.
  const auto stable = [](const std::string& answer) {
    return std::regex_replace(std::regex_replace(status_and_body(answer), std::regex(R"("elapsedMs":\d+)"),
                                                 R"("elapsedMs":_)"),
                              std::regex(R"(("versions":\{"\d+":)\d+)"), "$1_");
  };
  // The server's own counts, without the line's end.
  EXPECT_EQ(stable((*counted)[0]), expected(direct_count.substr(0, direct_count.size() - 1), datasets[0]));
  EXPECT_EQ(stable((*counted)[1]), expected(bridged_count.substr(0, bridged_count.size() - 1), datasets[1]));
  EXPECT_EQ(stable((*counted)[2]), expected(relayed_count.substr(0, relayed_count.size() - 1), datasets[2]));
}

}  // namespace source_refresh_program_test
}  // namespace tabrix::server
