// The scripted SQL Server peer checked by clients that share nothing with it: FreeTDS's tsql, an
// ODBC program over FreeTDS's driver, and tshark reading the peer's own captures. Every later test
// of the TDS client trusts the peer only as far as these checks go.

#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tabrix-testing/child_process.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/tds_peer.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace tds_peer_cross_check {
using tabrix::core::test::ChildProcess;
using tabrix::core::test::has_program;
using tabrix::core::test::run_program;
using tabrix::core::test::shell_quoted;
using tabrix::core::test::TdsPeer;
using tabrix::core::test::TdsPeerOptions;
using tabrix::core::test::TempFolder;

constexpr const char* kPassword = "pä$$ wörd'1";

bool skip_without(const char* program, const char* package) {
  if (!TdsPeer::installed()) {
    std::cout << TdsPeer::missing_message() << "\n";
    return true;
  }
  if (!has_program(program)) {
    std::cout << program << " is not installed (package " << package << "): skipped\n";
    return true;
  }
  return false;
}

// What tsql prints for `statement` (quiet: no prompts, no count): one line a row, tab-separated.
std::string tsql_rows(const TdsPeer& peer, const std::string& mode, const std::string& statement) {
  TempFolder folder;
  const auto conf = folder.write("freetds.conf", "[peer]\n\thost = 127.0.0.1\n\tport = " + std::to_string(peer.port()) +
                                                     "\n\ttds version = 7.4\n\tencryption = " + mode + "\n");
  return run_program("FREETDSCONF=" + shell_quoted(conf.string()) + " TDSVER=7.4 tsql -o q -S peer -U alice -P " +
                         shell_quoted(kPassword) + " -D sales -a cross-check 2>/dev/null",
                     statement + "\ngo\nexit\n")
      .value_or("(tsql failed)");
}

// The first statement's answer in the conversation file as tsql prints a result: column names,
// then the rows, NULL for a null.
std::string scripted_rows(const std::string& conversation) {
  const std::string program =
      "import json, sys\n"
      "answer = json.load(open(sys.argv[1], encoding='utf-8'))['statements'][0]['answer']\n"
      "cols = [c['name'] for t in answer if t.get('token') == 'COLMETADATA' for c in t['columns']]\n"
      "rows = [t['values'] for t in answer if t.get('token') in ('ROW', 'NBCROW')]\n"
      "out = ['\\t'.join(cols)] + ['\\t'.join('NULL' if v is None else str(v) for v in r) for r in rows]\n"
      "sys.stdout.write('\\n'.join(out) + '\\n')\n";
  TempFolder folder;
  const auto script = folder.write("rows.py", program);
  return run_program("python3 " + shell_quoted(script.string()) + " " + shell_quoted(conversation)).value_or("?");
}

struct TsqlCase {
  const char* tsql_encryption;
  const char* peer_answer;
  const char* tls;  // the peer's "tls" events' scopes
};

TEST(TdsPeerCrossCheck, TsqlLogsInRunsABatchAndPrintsTheScriptedRows) {
  if (skip_without("tsql", "freetds-bin")) GTEST_SKIP();
  const auto conversation = TdsPeer::conversation("cross_check.json");
  const std::string expected = scripted_rows(conversation.string());
  const TsqlCase cases[] = {
      {"off", "NotSupported", "[]"},
      {"off", "Off", R"(["login"])"},
      {"request", "On", R"(["all"])"},
      {"require", "Required", R"(["all"])"},
  };
  for (const TsqlCase& c : cases) {
    SCOPED_TRACE(std::string(c.tsql_encryption) + " against " + c.peer_answer);
    TdsPeer peer(conversation, TdsPeerOptions().with_encryption(c.peer_answer).with_keylog());
    EXPECT_EQ(tsql_rows(peer, c.tsql_encryption, "SELECT id, name, amount FROM people"), expected);
    ASSERT_TRUE(peer.wait_for("close"));
    EXPECT_EQ(peer.select("[[e['user_name'], e['password'], e['app_name'], e['database'], e['tds_version'], "
                          "e['tls']] for e in events if e['event'] == 'login7']"),
              R"([["alice","pä$$ wörd'1","cross-check","sales",1946157060,)" +
                  std::string(std::string_view(c.tls) == "[]" ? "false" : "true") + "]]");
    EXPECT_EQ(peer.select("[e['scope'] for e in events if e['event'] == 'tls']"), c.tls);
    // One TLS 1.2 session, one line of its secrets.
    std::istringstream keys(tabrix::core::test::file_text(peer.keylog_path()));
    int secrets = 0;
    for (std::string line; std::getline(keys, line);) secrets += line.starts_with("CLIENT_RANDOM ") ? 1 : 0;
    EXPECT_EQ(secrets, std::string_view(c.tls) == "[]" ? 0 : 1);
    EXPECT_EQ(peer.select("[[e['event'], e.get('to'), e.get('index')] for e in events if e['event'] in "
                          "('sql_batch', 'answer', 'error', 'tls_error')][-2:]"),
              R"([["sql_batch",null,null],["answer","statement",0]])");
  }
}

// tsql decodes the same rows however the peer cuts its answers into packets and TCP writes.
TEST(TdsPeerCrossCheck, TsqlReadsCutAnswersAlike) {
  if (skip_without("tsql", "freetds-bin")) GTEST_SKIP();
  const auto conversation = TdsPeer::conversation("cross_check.json");
  const std::string expected = scripted_rows(conversation.string());
  const char* deliveries[] = {
      R"({"cut_every": 1})",
      R"({"cut_every": 7, "byte_per_write": true})",
      R"({"packet_size": 512, "cut": [1, 2, 3, 8, 9, 100]})",
      R"({"writes": [1, 8, 9, 10, 50]})",
  };
  for (const char* delivery : deliveries) {
    SCOPED_TRACE(delivery);
    TdsPeer peer(conversation, TdsPeerOptions().with_encryption("Off").with_delivery(delivery));
    EXPECT_EQ(tsql_rows(peer, "off", "SELECT id, name, amount FROM people"), expected);
  }
}

// Under TLS 1.2 the server picks the key exchange, and the peer's pick is its own: X25519 (a
// 32-byte client key, 33 bytes of ClientKeyExchange) whatever the OpenSSL settings of the
// machine it runs on put first, so that clients compared against it pay for the same group.
TEST(TdsPeerCrossCheck, ThePeerPicksX25519WhateverTheMachinesOpenSslSettingsPreferred) {
  if (skip_without("tsql", "freetds-bin") || skip_without("tshark", "tshark")) GTEST_SKIP();
  TempFolder folder;
  const auto p384_first = folder.write("p384.cnf",
                                       "openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\nsystem_default = tls\n"
                                       "[tls]\nGroups = P-384:P-256:X25519\n");
  const char* found = std::getenv("OPENSSL_CONF");
  const std::optional<std::string> machine = found != nullptr ? std::optional<std::string>(found) : std::nullopt;
  const auto set_settings = [](const std::optional<std::string>& path) {
    if (path) {
      ::setenv("OPENSSL_CONF", path->c_str(), 1);
    } else {
      ::unsetenv("OPENSSL_CONF");
    }
  };
  for (const std::optional<std::string>& settings : {machine, std::optional<std::string>(p384_first.string())}) {
    SCOPED_TRACE("OPENSSL_CONF=" + settings.value_or("(none)"));
    set_settings(settings);
    TdsPeer peer(TdsPeer::conversation("cross_check.json"), TdsPeerOptions().with_encryption("Required").with_pcap());
    set_settings(machine);
    (void)tsql_rows(peer, "require", "SELECT id, name, amount FROM people");
    ASSERT_TRUE(peer.wait_for("close"));
    EXPECT_EQ(run_program("tshark -r " + shell_quoted(peer.pcap_path(1).string()) + " -d tcp.port==" +
                          std::to_string(peer.port()) +
                          ",tds -Y 'tls.handshake.type == 16' -T fields -e tls.handshake.length 2>/dev/null")
                  .value_or("(tshark failed)"),
              "33\n");
  }
}

// Raw mode answers as soon as a socket opens; a close or a stall ends the answer at the byte asked.
TEST(TdsPeerCrossCheck, RawAnswersStopWhereTheDeliverySays) {
  if (!TdsPeer::installed()) GTEST_SKIP() << TdsPeer::missing_message();
  TempFolder folder;
  const auto conversation = folder.write(
      "raw.json", R"({"version": 1, "raw": [{"token": "DONE", "status": 16, "curcmd": 193, "rows": 258}]})");
  // Up to `limit` bytes from a new connection, fewer when the peer closes first; as hex.
  const auto received = [](const TdsPeer& peer, std::size_t limit, int* keep_open = nullptr) {
    const int fd = tabrix::core::test::connect_loopback(peer.port());
    std::string bytes;
    char chunk[256];
    for (ssize_t n; bytes.size() < limit && (n = ::read(fd, chunk, std::min(sizeof chunk, limit - bytes.size()))) > 0;)
      bytes.append(chunk, static_cast<std::size_t>(n));
    if (keep_open != nullptr)
      *keep_open = fd;
    else
      ::close(fd);
    return tabrix::core::test::hex_line(bytes);
  };
  const std::string whole = "0401001500000100fd1000c1000201000000000000";
  {
    TdsPeer peer(conversation, TdsPeerOptions().with_delivery(R"({"byte_per_write": true})"));
    EXPECT_EQ(received(peer, whole.size() / 2), whole);
  }
  for (const int cut : {0, 1, 8, 9, 20}) {
    SCOPED_TRACE(cut);
    TdsPeer closing(conversation, TdsPeerOptions().with_delivery(R"({"close_after": )" + std::to_string(cut) + "}"));
    EXPECT_EQ(received(closing, 1000), whole.substr(0, 2 * static_cast<std::size_t>(cut)));
    ASSERT_TRUE(closing.wait_for("close"));
    EXPECT_EQ(closing.select("[e['sent'] for e in events if e['event'] == 'cut_off']"), "[" + std::to_string(cut) + "]");
  }
  TdsPeer stalling(conversation, TdsPeerOptions().with_delivery(R"({"stall_after": 9})"));
  int fd = -1;
  EXPECT_EQ(received(stalling, 9, &fd), whole.substr(0, 18));
  ASSERT_TRUE(stalling.wait_for("stalled"));
  ::close(fd);
  ASSERT_TRUE(stalling.wait_for("close"));
  EXPECT_EQ(stalling.select("[e['sent'] for e in events if e['event'] == 'stalled']"), "[9]");
}

// The ODBC program: binds one parameter of each kind and runs one statement. Its exit code names
// the step that failed (0: none).
int odbc_bind_parameters(std::uint16_t port, const std::string& folder) {
  const std::string driver = "/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so";
  {
    std::ofstream(folder + "/odbcinst.ini") << "[FreeTDS]\nDriver = " << driver << "\n";
    std::ofstream(folder + "/odbc.ini") << "\n";
  }
  ::setenv("ODBCSYSINI", folder.c_str(), 1);
  ::setenv("ODBCINI", (folder + "/odbc.ini").c_str(), 1);
  SQLHENV env = nullptr;
  SQLHDBC dbc = nullptr;
  SQLHSTMT stmt = nullptr;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) return 1;
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc))) return 2;
  std::string connect = "DRIVER={FreeTDS};SERVER=127.0.0.1;PORT=" + std::to_string(port) +
                        ";UID=odbc_user;PWD=odbc pw;DATABASE=sales;TDS_Version=7.4;ClientCharset=UTF-8;"
                        "Encryption=off;APP=odbc-check";
  if (!SQL_SUCCEEDED(SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(connect.data()), SQL_NTS, nullptr, 0,
                                      nullptr, SQL_DRIVER_NOPROMPT)))
    return 3;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt))) return 4;
  const std::u16string wide = u"Grüße €";
  SQLWCHAR text[16] = {};
  std::memcpy(text, wide.data(), wide.size() * 2);
  SQLLEN text_len = static_cast<SQLLEN>(wide.size() * 2);
  SQLINTEGER int_value = -123456;
  SQLBIGINT big_value = 9007199254740993LL;
  char numeric_text[] = "-12345678901234.5678";
  SQLLEN numeric_len = SQL_NTS;
  SQL_TIMESTAMP_STRUCT stamp{2024, 2, 29, 23, 59, 58, 123456700};
  SQLGUID guid{0x6F9619FF, 0x8B86, 0xD011, {0xB4, 0x2D, 0x00, 0xC0, 0x4F, 0xC9, 0x64, 0xFF}};
  SQLINTEGER null_value = 0;
  SQLLEN null_len = SQL_NULL_DATA;
  SQLLEN fixed = 0;
  bool bound = SQL_SUCCEEDED(SQLBindParameter(stmt, 1, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR, 20, 0, text,
                                              sizeof text, &text_len)) &&
               SQL_SUCCEEDED(SQLBindParameter(stmt, 2, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &int_value, 0,
                                              &fixed)) &&
               SQL_SUCCEEDED(SQLBindParameter(stmt, 3, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, &big_value, 0,
                                              &fixed)) &&
               SQL_SUCCEEDED(SQLBindParameter(stmt, 4, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_NUMERIC, 18, 4, numeric_text,
                                              sizeof numeric_text, &numeric_len)) &&
               SQL_SUCCEEDED(SQLBindParameter(stmt, 5, SQL_PARAM_INPUT, SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, 27, 7,
                                              &stamp, 0, &fixed)) &&
               SQL_SUCCEEDED(SQLBindParameter(stmt, 6, SQL_PARAM_INPUT, SQL_C_GUID, SQL_GUID, 0, 0, &guid, 0, &fixed)) &&
               SQL_SUCCEEDED(SQLBindParameter(stmt, 7, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &null_value, 0,
                                              &null_len));
  if (!bound) return 5;
  char query[] = "SELECT ?, ?, ?, ?, ?, ?, ?";
  if (!SQL_SUCCEEDED(SQLExecDirect(stmt, reinterpret_cast<SQLCHAR*>(query), SQL_NTS))) return 6;
  if (!SQL_SUCCEEDED(SQLFetch(stmt))) return 7;
  // The answer's row as the driver reads it, a text per column ("NULL" for a null), into "row".
  std::ofstream row(folder + "/row");
  for (SQLUSMALLINT column = 1; column <= 7; ++column) {
    char cell[128] = {};
    SQLLEN cell_len = 0;
    if (!SQL_SUCCEEDED(SQLGetData(stmt, column, SQL_C_CHAR, cell, sizeof cell, &cell_len))) return 8;
    row << (cell_len == SQL_NULL_DATA ? "NULL" : cell) << "\n";
  }
  SQLFreeHandle(SQL_HANDLE_STMT, stmt);
  SQLDisconnect(dbc);
  SQLFreeHandle(SQL_HANDLE_DBC, dbc);
  SQLFreeHandle(SQL_HANDLE_ENV, env);
  return 0;
}

bool odbc_driver_missing() {
  if (std::filesystem::exists("/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so")) return false;
  std::cout << "FreeTDS's ODBC driver is not installed (package tdsodbc): skipped\n";
  return true;
}

TEST(TdsPeerCrossCheck, OdbcParametersArriveAsBound) {
  if (!TdsPeer::installed()) GTEST_SKIP() << TdsPeer::missing_message();
  if (odbc_driver_missing()) GTEST_SKIP();
  TdsPeer peer(TdsPeer::conversation("cross_check.json"));
  TempFolder folder;
  // A child of its own: the driver manager reads ODBCSYSINI once per process.
  ChildProcess odbc([&] { return odbc_bind_parameters(peer.port(), folder.path().string()); });
  EXPECT_EQ(odbc.wait(), 0);
  // The scripted row, decoded by the driver.
  EXPECT_EQ(tabrix::core::test::file_text(folder.path() / "row"),
            "1\nGrüße €\n9007199254740993\n-12345678901234.5678\n2024-02-29 23:59:58.1234567\n"
            "6F9619FF-8B86-D011-B42D-00C04FC964FF\nNULL\n");
  ASSERT_TRUE(peer.wait_for("rpc"));
  EXPECT_EQ(peer.select("[[e['user_name'], e['password'], e['app_name'], e['database']] for e in events "
                        "if e['event'] == 'login7']"),
            R"([["odbc_user","odbc pw","odbc-check","sales"]])");
  EXPECT_EQ(peer.select("[[e['proc_id'], e['proc_name'], e['params'][0]['value']] for e in events if e['event'] == 'rpc']"),
            R"([[10,null,"SELECT @P1, @P2, @P3, @P4, @P5, @P6, @P7"]])");
  // FreeTDS's driver sends its parameters unnamed; their names stand in the declarations.
  EXPECT_EQ(peer.select("[[p['name'], p['value']] for p in [e for e in events if e['event'] == 'rpc'][0]['params'][2:]]"),
            R"([["","Grüße €"],["",-123456],["",9007199254740993],["","-12345678901234.5678"],)"
            R"(["","2024-02-29 23:59:58.1234567"],["","6F9619FF-8B86-D011-B42D-00C04FC964FF"],["",null]])");
  EXPECT_EQ(peer.select("[[p['name'], p['type']['name'], p['value']] for e in events if e['event'] == 'rpc' "
                        "for p in e['params'][1:2]]"),
            R"([["","NTEXT","@P1 NVARCHAR(20),@P2 INT,@P3 BIGINT,@P4 NUMERIC(18,4),@P5 DATETIME2,)"
            R"(@P6 UNIQUEIDENTIFIER,@P7 INT"]])");
}

// tshark's reading of one session's capture and the peer's log of it, both as the same JSON:
// the TDS packets' types and ids, the PRELOGIN option tokens, the RPC procedure ids and the
// parameter names.
std::string tshark_view(const std::string& pcap, std::uint16_t port) {
  const std::string program =
      "import json, sys\n"
      "view = {'packets': [], 'prelogin': [], 'proc_ids': [], 'parameter_names': []}\n"
      "for line in sys.stdin.read().splitlines():\n"
      "    f = [c.split(',') if c else [] for c in line.split('|')]\n"
      "    view['packets'] += [[int(t), int(i)] for t, i in zip(f[0], f[1])]\n"
      "    if f[2]: view['prelogin'].append([int(t, 0) for t in f[2]])\n"
      "    view['proc_ids'] += [int(p) for p in f[3]]\n"
      "    view['parameter_names'] += f[4]\n"
      "sys.stdout.write(json.dumps(view, separators=(',', ':')))\n";
  TempFolder folder;
  const auto script = folder.write("view.py", program);
  const auto fields = run_program("tshark -r " + shell_quoted(pcap) + " -d tcp.port==" + std::to_string(port) +
                                  ",tds -Y tds -T fields -E 'separator=|' -E aggregator=, -e tds.type "
                                  "-e tds.packet_number -e tds.prelogin.option.token -e tds.rpc.proc_id "
                                  "-e tds.rpc.parameter.name 2>/dev/null");
  if (!fields) return "(tshark failed)";
  return run_program("python3 " + shell_quoted(script.string()), *fields).value_or("(view failed)");
}

std::string peer_view(const TdsPeer& peer, int session) {
  const std::string of = " for e in events if e.get('session') == " + std::to_string(session) + " and e['event'] == ";
  return peer.select(
      "{'packets': [[e['type'], e['id']]" + of + "'packet'], "
      "'prelogin': [m" + of + "'prelogin' for m in ([o['token'] for o in e['options']] + [255], "
      "[o['token'] for o in e['answer']['options']] + [255])], "
      "'proc_ids': [e['proc_id']" + of + "'rpc'], "
      "'parameter_names': [p['name']" + of + "'rpc' for p in e['params'] if p['name']]}");
}

// Expert findings of warning level or worse, and malformed packets, in the frames one side wrote:
// TDS packet type and message, a line each.
std::string tshark_findings(const std::string& pcap, std::uint16_t port, const char* side) {
  return run_program("tshark -r " + shell_quoted(pcap) + " -d tcp.port==" + std::to_string(port) +
                     ",tds -Y '(_ws.malformed || _ws.expert.severity >= 0x00600000) && tcp." + side +
                     "port == " + std::to_string(port) + "' -T fields -e tds.type -e _ws.expert.message 2>/dev/null")
      .value_or("(tshark failed)");
}

// tshark does not decrypt TLS carried inside PRELOGIN packets with the key log (it takes the
// wrapped handshake for TDS and the bare records for TLS of its own), so it reads sessions that
// the peer answers with NotSupported: one of tsql's, one of the ODBC program's.
TEST(TdsPeerCrossCheck, TsharkReadsThePeersCapturesAsThePeerLoggedThem) {
  if (skip_without("tshark", "tshark") || skip_without("tsql", "freetds-bin")) GTEST_SKIP();
  if (odbc_driver_missing()) GTEST_SKIP();
  TdsPeer peer(TdsPeer::conversation("cross_check.json"), TdsPeerOptions().with_pcap().with_keylog());
  EXPECT_NE(tsql_rows(peer, "off", "SELECT id, name, amount FROM people"), "(tsql failed)");
  ASSERT_TRUE(peer.wait_for("close", 1));
  TempFolder folder;
  ChildProcess odbc([&] { return odbc_bind_parameters(peer.port(), folder.path().string()); });
  EXPECT_EQ(odbc.wait(), 0);
  ASSERT_TRUE(peer.wait_for("close", 2));
  for (const int session : {1, 2}) {
    SCOPED_TRACE("session " + std::to_string(session));
    const std::string pcap = peer.pcap_path(session).string();
    EXPECT_EQ(tshark_view(pcap, peer.port()), peer_view(peer, session));
    EXPECT_EQ(tshark_findings(pcap, peer.port(), "src"), "");
  }
  // tshark 4.0 misreads two things FreeTDS sends (not the peer): a LOGIN7 feature extension,
  // taken for an SSPI token, and an NTEXT RPC parameter, read with a text pointer as in a row; it
  // stops there, so the RPC's later parameters are not shown by it.
  const std::string login_finding = "16\tUnknown header (class=0, pc=0, tag=10)\n";
  EXPECT_EQ(tshark_findings(peer.pcap_path(1).string(), peer.port(), "dst"), login_finding);
  EXPECT_EQ(tshark_findings(peer.pcap_path(2).string(), peer.port(), "dst"),
            login_finding + "3\tInvalid data type,Malformed Packet (Exception occurred)\n");
}

}  // namespace tds_peer_cross_check
