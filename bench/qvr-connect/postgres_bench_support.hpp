#pragma once
// What the PostgreSQL benchmarks share: the seven-column table they read, the two references they
// run in the same process (psql's `\copy` of the same texts to /dev/null and a bare libpq
// single-row loop over a given statement), and the turns the readers take, three rounds judged by
// their medians because the machine is shared and a slow spell should cost each reader one round
// rather than one reader its only one.

#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "tabrix-testing/postgresql_server.hpp"

namespace qvr_bench {

using Clock = std::chrono::steady_clock;

inline double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

/// (Re)creates `table` with `rows` rows of int, bigint, numeric(12,2), md5 text, timestamptz, bool
/// and uuid columns c1 … c7.
inline void create_seven_column_table(tabrix::core::test::PostgreSqlServer& server, const std::string& table,
                                      long rows) {
  server.sql_or_throw("DROP TABLE IF EXISTS " + table + ";\nCREATE TABLE " + table +
                      " AS SELECT g::int AS c1, g::bigint * 1000003 AS c2, (g / 7.0)::numeric(12,2) AS c3,"
                      " md5(g::text) AS c4, timestamptz '2020-01-01 00:00:00+00' + g * interval '1 second' AS c5,"
                      " g % 3 = 0 AS c6, md5(g::text || 'u')::uuid AS c7 FROM generate_series(1, " +
                      std::to_string(rows) + ") g;\nVACUUM ANALYZE " + table + ";\n");
}

/// libpq's connection text for the server's superuser over TLS, without the password.
inline std::string libpq_conninfo(const tabrix::core::test::PostgreSqlServer& server) {
  return "host=localhost hostaddr=127.0.0.1 port=" + std::to_string(server.port()) +
         " user=postgres dbname=postgres sslmode=require gssencmode=disable";
}

/// psql's `\copy` of the table's seven columns as texts to /dev/null, timed from its start.
inline double copy_seconds(const std::string& conninfo, const std::string& password, const std::string& table) {
  const std::string command = "PGPASSWORD='" + password + "' " + tabrix::core::test::PostgreSqlServer::kBin +
                              "/psql -X '" + conninfo +
                              "' -c \"\\copy (SELECT c1::text, c2::text, c3::text, c4::text, c5::text, c6::text,"
                              " c7::text FROM " +
                              table + ") TO STDOUT\" > /dev/null";
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0) {
    std::printf("psql failed\n");
    std::exit(1);
  }
  return seconds(Clock::now() - start);
}

/// Where the bare loop's clock starts: at its connect (for a reader that opens its own session) or
/// at its query (for one timed on a session opened already).
enum class BareLoopTimed { fromConnect, fromQuery };

/// A bare libpq loop in single-row mode over `statement`, each of the seven cells copied out; it
/// must see `rows` rows.
inline double bare_loop_seconds(const std::string& conninfo, const std::string& password,
                                const std::string& statement, long rows, BareLoopTimed timed) {
  const std::string with_password = conninfo + " password='" + password + "'";
  auto start = Clock::now();
  PGconn* conn = PQconnectdb(with_password.c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    std::printf("libpq failed: %s\n", PQerrorMessage(conn));
    std::exit(1);
  }
  if (timed == BareLoopTimed::fromQuery) start = Clock::now();
  PQsendQueryParams(conn, statement.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0);
  PQsetSingleRowMode(conn);
  long seen = 0;
  long bytes = 0;
  while (PGresult* r = PQgetResult(conn)) {
    if (PQresultStatus(r) == PGRES_SINGLE_TUPLE) {
      ++seen;
      for (int c = 0; c < 7; ++c) {
        const std::string cell(PQgetvalue(r, 0, c), static_cast<std::size_t>(PQgetlength(r, 0, c)));
        bytes += static_cast<long>(cell.size());
      }
    }
    PQclear(r);
  }
  PQfinish(conn);
  if (seen != rows || bytes == 0) {
    std::printf("bare loop short\n");
    std::exit(1);
  }
  return seconds(Clock::now() - start);
}

/// Each reader's median time, in seconds.
struct TurnMedians {
  double ours = 0;
  double copy = 0;
  double bare = 0;
};

/// The three readers take turns for `rounds` rounds; each round is printed with `ours_name`.
inline TurnMedians take_turns(int rounds, const char* ours_name, const std::function<double()>& ours,
                              const std::function<double()>& copy, const std::function<double()>& bare) {
  std::vector<double> ours_runs;
  std::vector<double> copies;
  std::vector<double> bares;
  for (int round = 0; round < rounds; ++round) {
    ours_runs.push_back(ours());
    copies.push_back(copy());
    bares.push_back(bare());
    std::printf("round %d: %s %.2f s, \\copy %.2f s, bare libpq loop %.2f s\n", round + 1, ours_name,
                ours_runs.back(), copies.back(), bares.back());
  }
  const auto median = [](std::vector<double> runs) {
    std::sort(runs.begin(), runs.end());
    return runs[runs.size() / 2];
  };
  return {median(ours_runs), median(copies), median(bares)};
}

}  // namespace qvr_bench
