// The queries of tabrix-query/query_engine_compare over stored datasets: the same generated tables
// (orders, customers, T and D, written by query_engine_bench, whose generator they are) imported
// through the engine's import into a library on the shared file store in a temporary folder, then
// every query bound and run on the API's query context, whose `read_dataset_rows` is the read POST
// /v1/query takes. Cold is the first run of a query on an engine just opened on the store (a new
// API state over the same folder: no chunk, frame or dataset cache filled); warm the median of the
// runs after it on that engine. Every run is timed up to its answer, which is freed after the clock
// stops, as the host times its runs; the first run's rows wait in a file for the check against
// SQLite's, so that no answer of an earlier query stays in the heap the later ones work in.
//
// Beside them in the same run, on one thread each: the benchmark host (query_engine_bench, tables
// in memory), SQLite in memory (the faster of without and with an index on D.k, as the compare
// takes it) and DuckDB through node as the compare runs it (skipped with a note when its package is
// not installed: query_engine_compare installs it).
// The stored runs, the host and SQLite share one core: the thread that runs the queries is pinned
// to the lowest CPU the process may use (the engine's blocking pool keeps every CPU, so a cold read
// still loads chunks side by side), and the host (query_engine_bench --serve, which inherits the
// pin) runs each query once after each warm stored run, its first run before them untimed as the
// benchmark's first is. On a shared virtual machine one core runs the same instructions up to twice
// as fast as another, and a core's speed changes from one second to the next: a host measured on
// another core, or at another moment, compares the cores and the moments, not the reads. DuckDB
// runs unpinned, as the compare runs it. Every system's rows are checked against
// SQLite's as the compare checks them (numbers to 1e-9 relative, dates as YYYY-MM-DD, ORDER BY
// results in order, DISTINCT and set operations as sets); a mismatch is printed and the program
// exits 1.
//
//   stored_query_bench [--t-rows=N] [--d-rows=N] [--orders=N] [--customers=N] [--runs=N]
//                      [--queries=NAME,NAME] [--cold-runs=N]
// --cold-runs opens the engine afresh N times (default 1) for each query and takes the median first
// run: one cold figure alone is as noisy as the machine, and a profile of the cold path needs it
// repeated.
// TABRIX_STORED_QUERY_ROWS=N sets T and orders to N rows (a quick run); the flags win over it.
//
//   stored_query_bench --larger-than-cache [--large-rows=N] [--cache-mib=N] [--runs=N] [--queries=...]
// instead reads a dataset larger than the engine's cache budget: T of 5,000,000 rows
// (TABRIX_STORED_QUERY_LARGE_ROWS or --large-rows), generated the same way, imported under a
// chunk_cache_bytes of 64 MiB (--cache-mib), then a filtered COUNT, a GROUP BY and a TOP by a number
// (q1_filter, s3_contains_group, q3_top) run twice each (--runs) on an engine just opened on the store:
// their times, the process's peak and after resident memory and the caches' weight, answers checked
// against SQLite's. A run of its own, so that its memory figures are its own.

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bench_api_state.hpp"
#include "bench_folder.hpp"
#include "platform/clock.hpp"
#include "run_awaitable.hpp"
#include "query/context.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-api/state/desktop_state.hpp"
#include "tabrix-core/dataset/dataset_input.hpp"
#include "tabrix-engine/datasets/dataset_create.hpp"
#include "tabrix-engine/imports/import_publish.hpp"
#include "tabrix-engine/imports/imports.hpp"
#include "tabrix-query/select/bind/bound_select.hpp"
#include "tabrix-query/select/run/subquery_source.hpp"
#include "tabrix-query/syntax/parser.hpp"
#include "tabrix-store/shared_file_store.hpp"
#include "tabrix-store/tenant_router.hpp"
#include "tabrix-testing/server_process.hpp"

namespace {

using namespace tabrix;
namespace asio = boost::asio;
using bench::run_until_answered;

constexpr std::uint64_t kWorkspace = 9'000'000'000'000;
// Goals: warm at most 1.25x the host, cold at most 3x warm, at most half SQLite's time wherever the
// host is.
constexpr double kGoalHost = 1.25, kGoalCold = 3.0, kGoalSqlite = 0.5;

struct Query {
  std::string name, compare, qvql, sql;
};

/// A value as every system can agree on it: a number, or a text (dates as YYYY-MM-DD).
using Cell = std::variant<double, std::string>;
using Rows = std::vector<std::vector<Cell>>;

Cell canonical_text(std::string text) {
  static const std::regex date_time(R"(^\d{4}-\d{2}-\d{2}T00:00:00$)"), fixed(R"(^-?\d+(\.\d+)?$)");
  if (std::regex_match(text, date_time)) return text.substr(0, 10);
  if (std::regex_match(text, fixed)) return std::strtod(text.c_str(), nullptr);
  return text;
}

bool same_cell(const Cell& a, const Cell& b) {
  if (a.index() != b.index()) return false;
  if (const double* x = std::get_if<double>(&a)) {
    const double y = std::get<double>(b);
    return *x == y || std::abs(*x - y) <= 1e-9 * std::max({1.0, std::abs(*x), std::abs(y)});
  }
  return a == b;
}

std::string cell_text(const Cell& c) {
  if (const double* x = std::get_if<double>(&c)) {
    char out[64];
    std::snprintf(out, sizeof out, "%.9g", *x);
    return out;
  }
  return "'" + std::get<std::string>(c) + "'";
}

std::string row_text(const std::vector<Cell>& row) {
  std::string out = "(";
  for (std::size_t i = 0; i < row.size(); ++i) out += (i ? ", " : "") + cell_text(row[i]);
  return out + ")";
}

/// Nothing when `got` agrees with `want` as `compare` ("ordered", "multiset" or "set") says, else
/// how they differ.
std::optional<std::string> differ(const std::string& compare, Rows got, Rows want) {
  const auto less = [](const std::vector<Cell>& a, const std::vector<Cell>& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](const Cell& x, const Cell& y) {
      if (x.index() != y.index()) return x.index() < y.index();
      if (x.index() == 0) return std::get<double>(x) < std::get<double>(y) && !same_cell(x, y);
      return std::get<std::string>(x) < std::get<std::string>(y);
    });
  };
  const auto equal_rows = [](const std::vector<Cell>& a, const std::vector<Cell>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), same_cell);
  };
  if (compare != "ordered") {
    std::sort(got.begin(), got.end(), less);
    std::sort(want.begin(), want.end(), less);
  }
  if (compare == "set") {
    got.erase(std::unique(got.begin(), got.end(), equal_rows), got.end());
    want.erase(std::unique(want.begin(), want.end(), equal_rows), want.end());
  }
  if (got.size() != want.size()) return std::to_string(got.size()) + " rows, expected " + std::to_string(want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (!equal_rows(got[i], want[i])) return "row " + std::to_string(i) + ": " + row_text(got[i]) + " against " + row_text(want[i]);
  }
  return std::nullopt;
}

// ---- The benchmark host's program ----

std::string shell_quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

/// What `command` printed; exits the bench when it fails.
std::string output_of(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) std::exit(2);
  std::string out;
  char buffer[1 << 16];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  if (::pclose(pipe) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(2);
  }
  return out;
}

std::vector<std::string> split(std::string_view text, char by) {
  std::vector<std::string> out;
  for (std::size_t from = 0;;) {
    const std::size_t at = text.find(by, from);
    out.emplace_back(text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return out;
    from = at + 1;
  }
}

Rows read_tsv(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  Rows rows;
  for (std::string line; std::getline(file, line);) {
    std::vector<Cell> row;
    for (auto& value : split(line, '\t')) row.push_back(canonical_text(std::move(value)));
    rows.push_back(std::move(row));
  }
  return rows;
}

/// The queries the benchmark host runs with `host_command`'s flags.
std::vector<Query> listed_queries(const std::string& host_command) {
  std::vector<Query> queries;
  for (const auto& line : split(output_of(host_command + " --list-queries"), '\n')) {
    if (line.empty()) continue;
    auto parts = split(line, '\t');
    queries.push_back({parts[0], parts[1], parts[3], parts[4]});
  }
  return queries;
}

// ---- The stored tables ----

/// The field types of the tables query_engine_bench writes, in its CSV files' column order.
const std::map<std::string, std::vector<core::FieldType>>& table_types() {
  using enum core::FieldType;
  static const std::map<std::string, std::vector<core::FieldType>> types = {
      {"orders", {Number, Number, Text, Number, Date}},
      {"customers", {Number, Text}},
      {"T", {Number, Number, Number, Number, Number, Number, Text}},
      {"D", {Number, Number, Number, Number, Number, Number, Text}},
      {"E", {Number, Number, Number, Number, Number, Number, Text}},
  };
  return types;
}

/// The tables the benchmark host writes into `data` for `host_command`'s queries.
std::vector<std::string> written_tables(const std::string& host_command, const std::filesystem::path& data) {
  (void)output_of(host_command + " --write-data=" + shell_quoted(data.string()));
  std::vector<std::string> tables;
  for (const auto& [table, types] : table_types()) {
    if (std::filesystem::exists(data / (table + ".csv"))) tables.push_back(table);
  }
  return tables;
}

store::DocumentStore file_store(const std::filesystem::path& folder,
                                const std::shared_ptr<qvr::platform::BlockingPool>& pool) {
  return store::DocumentStore::routed(
      std::make_shared<store::TenantRouter>(store::SharedFileStore::open(folder).value()), pool);
}

api::ApiState open_state(const std::filesystem::path& folder, const std::shared_ptr<qvr::platform::BlockingPool>& pool,
                         asio::io_context& io, api::ServerSettings settings = api::default_server_settings()) {
  return tabrix::bench::bench_api_state(std::move(settings), file_store(folder, pool), pool, io);
}

/// The CSV file of `table` imported through the engine's import, a row at a time as the import
/// route hands them over.
bool import_table(asio::io_context& io, engine::Engine& engine, const std::string& table,
                  const std::filesystem::path& csv) {
  std::ifstream file(csv, std::ios::binary);
  std::string line;
  std::getline(file, line);
  const std::vector<std::string> names = split(line, ',');
  const auto& types = table_types().at(table);
  core::DatasetInput input;
  input.name = table;
  for (std::size_t i = 0; i < names.size(); ++i) input.fields.push_back({names[i], types[i]});
  auto made = run_until_answered(io, engine::create_dataset(engine, kWorkspace, 0, 1, std::move(input)));
  if (!made) return false;
  auto begun = run_until_answered(io, engine::import_into_dataset(engine, kWorkspace, made->dataset_id, "bench", 1));
  if (!begun) return false;
  engine::PendingImport pending = std::move(std::get<engine::PendingImport>(*begun));
  while (std::getline(file, line)) {
    const std::vector<std::string> values = split(line, ',');
    core::json::Object row;
    for (std::size_t i = 0; i < names.size(); ++i) {
      row.insert(names[i], types[i] == core::FieldType::Number
                                     ? core::json::Value(std::strtod(values[i].c_str(), nullptr))
                                     : core::json::Value(values[i]));
    }
    if (!run_until_answered(io, engine::write_import_chunks(engine, pending, row, std::nullopt))) return false;
  }
  return run_until_answered(io, engine::publish_import(engine, std::move(pending))).has_value();
}

bool import_tables(asio::io_context& io, engine::Engine& engine, const std::vector<std::string>& tables,
                   const std::filesystem::path& data) {
  for (const auto& table : tables) {
    std::fprintf(stderr, "importing %s...\n", table.c_str());
    if (!import_table(io, engine, table, data / (table + ".csv"))) {
      std::fprintf(stderr, "%s could not be imported\n", table.c_str());
      return false;
    }
  }
  return true;
}

/// One query bound and run on a new query context of `state`, as a Workbench statement runs.
std::expected<query::SelectResult, query::QueryError> run_stored(asio::io_context& io, const api::ApiState& state,
                                                                 const std::string& text) {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto context = api::new_query_context(api::clone_api_state(state), bench::bench_owner(kWorkspace), kWorkspace, "bench", cancel, {},
                                        query::ClockTexts{"2024-03-05T00:00:00", "2024-03-05T12:00:00"});
  auto statements = query::parse_script_text(text);
  if (!statements || statements->size() != 1) return std::unexpected(query::QueryError{.message = "cannot parse"});
  auto* parsed = std::get_if<query::stmt::Query>(&statements->front().node);
  if (parsed == nullptr) return std::unexpected(query::QueryError{.message = "not a query"});
  query::QueryVariables variables;
  std::atomic<std::uint64_t> memory{0}, statement_rows{0}, run_rows{0};
  const query::QueryEnv env{context->clock_texts(), *context, variables, memory, statement_rows, run_rows};
  return run_until_answered(
      io, [](const query::QueryEnv& env, query::Query q)
              -> asio::awaitable<std::expected<query::SelectResult, query::QueryError>> {
        auto bound = co_await query::bind_query(env, q, 0);
        if (!bound) co_return std::unexpected(std::move(bound.error()));
        co_return co_await query::run_subquery_source({}, *bound, env);
      }(env, std::move(parsed->query)));
}

Rows stored_rows(const query::SelectResult& result) {
  Rows rows;
  for (const auto& row : result.rows) {
    std::vector<Cell> out;
    for (const auto& v : row) {
      if (v.is_number()) out.emplace_back(v.as_number());
      else if (v.is_text()) out.push_back(canonical_text(v.as_text()));
      else if (v.is_boolean()) out.emplace_back(v.as_boolean() ? "true" : "false");
      else out.emplace_back(std::string());
    }
    rows.push_back(std::move(out));
  }
  return rows;
}

// Rows kept in a file of their own: a cell is a kind byte, then a double's bytes or a text's
// length and bytes; a row starts with its cell count.
void write_rows(const std::filesystem::path& path, const Rows& rows) {
  std::ofstream file(path, std::ios::binary);
  const auto put = [&](const auto& v) { file.write(reinterpret_cast<const char*>(&v), sizeof v); };
  for (const auto& row : rows) {
    put(static_cast<std::uint32_t>(row.size()));
    for (const Cell& cell : row) {
      put(static_cast<std::uint8_t>(cell.index()));
      if (const double* x = std::get_if<double>(&cell)) {
        put(*x);
      } else {
        const std::string& text = std::get<std::string>(cell);
        put(static_cast<std::uint32_t>(text.size()));
        file.write(text.data(), static_cast<std::streamsize>(text.size()));
      }
    }
  }
}

Rows read_rows(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  const auto get = [&](auto& v) { return static_cast<bool>(file.read(reinterpret_cast<char*>(&v), sizeof v)); };
  Rows rows;
  for (std::uint32_t cells = 0; get(cells);) {
    std::vector<Cell>& row = rows.emplace_back();
    for (std::uint32_t c = 0; c < cells; ++c) {
      std::uint8_t kind = 0;
      get(kind);
      if (kind == 0) {
        double x = 0;
        get(x);
        row.emplace_back(x);
      } else {
        std::uint32_t size = 0;
        get(size);
        std::string text(size, '\0');
        file.read(text.data(), size);
        row.emplace_back(std::move(text));
      }
    }
  }
  return rows;
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

/// Pins the calling thread to the lowest CPU the process may use; that CPU, or none when the
/// kernel refuses. Threads started before keep their CPUs; processes the thread starts inherit it.
std::optional<int> pin_to_one_core(cpu_set_t& before) {
  if (::pthread_getaffinity_np(::pthread_self(), sizeof before, &before) != 0) return std::nullopt;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &before)) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (::pthread_setaffinity_np(::pthread_self(), sizeof one, &one) != 0) return std::nullopt;
    return cpu;
  }
  return std::nullopt;
}

double peak_rss_mib() {
  rusage use{};
  ::getrusage(RUSAGE_SELF, &use);
  return static_cast<double>(use.ru_maxrss) / 1024;
}

/// The benchmark host serving runs one at a time (`query_engine_bench --serve`), started by the
/// calling thread, whose CPUs it keeps; the bench exits when it cannot be started.
class HostServer {
 public:
  explicit HostServer(const std::string& command) {
    int to[2];
    if (::pipe(to) != 0) std::exit(2);
    try {
      host_.emplace(std::vector<std::string>{"/bin/sh", "-c", command + " --serve"},
                    core::test::ProcessSetup{.piped = true, .shared_error = true, .input = to[0]});
    } catch (const std::exception&) {
      std::exit(2);
    }
    ::close(to[0]);
    to_ = ::fdopen(to[1], "w");
  }
  HostServer(const HostServer&) = delete;
  HostServer& operator=(const HostServer&) = delete;
  ~HostServer() {
    std::fclose(to_);  // the end of its input ends the host
    (void)host_->wait();
  }

  /// One run of `query` on the host: its time in ms, or none when it failed.
  std::optional<double> run(const std::string& query) {
    std::fprintf(to_, "%s\n", query.c_str());
    std::fflush(to_);
    const auto line = host_->line(std::chrono::hours(1));
    if (!line) {
      std::fprintf(stderr, "the benchmark host stopped\n");
      std::exit(2);
    }
    if (line->starts_with("error ")) {
      std::fprintf(stderr, "host %s: %s\n", query.c_str(), line->c_str() + 6);
      return std::nullopt;
    }
    return std::strtod(line->c_str(), nullptr);
  }

 private:
  std::optional<core::test::ServerProcess> host_;
  FILE* to_ = nullptr;
};

// ---- SQLite ----

const std::map<std::string, std::vector<std::string>>& sqlite_columns() {
  static const std::map<std::string, std::vector<std::string>> columns = {
      {"orders", {"id INTEGER", "customer INTEGER", "region TEXT", "amount REAL", "day TEXT"}},
      {"customers", {"id INTEGER PRIMARY KEY", "segment TEXT"}},
      {"T", {"id INTEGER", "k INTEGER", "g INTEGER", "v REAL", "x REAL", "y REAL", "w TEXT"}},
      {"D", {"id INTEGER", "k INTEGER", "g INTEGER", "v REAL", "x REAL", "y REAL", "w TEXT"}},
      {"E", {"id INTEGER", "k INTEGER", "g INTEGER", "v REAL", "x REAL", "y REAL", "w TEXT"}},
  };
  return columns;
}

void sqlite_exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    std::fprintf(stderr, "SQLite: %s: %s\n", sql.c_str(), error);
    std::exit(2);
  }
}

void sqlite_load(sqlite3* db, const std::string& table, const std::filesystem::path& csv) {
  const auto& columns = sqlite_columns().at(table);
  std::string create = "CREATE TABLE " + table + " (", marks;
  for (std::size_t i = 0; i < columns.size(); ++i) create += (i ? ", " : "") + columns[i], marks += i ? ",?" : "?";
  sqlite_exec(db, create + ")");
  sqlite_exec(db, "BEGIN");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, ("INSERT INTO " + table + " VALUES (" + marks + ")").c_str(), -1, &insert, nullptr);
  std::ifstream file(csv, std::ios::binary);
  std::string line;
  std::getline(file, line);
  while (std::getline(file, line)) {
    const auto values = split(line, ',');
    for (std::size_t i = 0; i < columns.size(); ++i) {
      const int at = static_cast<int>(i) + 1;
      if (columns[i].find("INTEGER") != std::string::npos) sqlite3_bind_int64(insert, at, std::strtoll(values[i].c_str(), nullptr, 10));
      else if (columns[i].ends_with("REAL")) sqlite3_bind_double(insert, at, std::strtod(values[i].c_str(), nullptr));
      else sqlite3_bind_text(insert, at, values[i].c_str(), static_cast<int>(values[i].size()), SQLITE_TRANSIENT);
    }
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite_exec(db, "COMMIT");
}

/// A database in memory holding `tables` from their CSV files in `data`.
sqlite3* sqlite_with(const std::vector<std::string>& tables, const std::filesystem::path& data) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  for (const auto& table : tables) sqlite_load(db, table, data / (table + ".csv"));
  return db;
}

/// The query's rows, stepped through to the last and read as values, as a client fetches them.
Rows sqlite_rows(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "SQLite: %s: %s\n", sql.c_str(), sqlite3_errmsg(db));
    std::exit(2);
  }
  Rows rows;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    std::vector<Cell> row;
    for (int c = 0; c < sqlite3_column_count(statement); ++c) {
      switch (sqlite3_column_type(statement, c)) {
        case SQLITE_INTEGER:
        case SQLITE_FLOAT: row.emplace_back(sqlite3_column_double(statement, c)); break;
        case SQLITE_NULL: row.emplace_back(std::string()); break;
        default: row.push_back(canonical_text(reinterpret_cast<const char*>(sqlite3_column_text(statement, c))));
      }
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(statement);
  return rows;
}

double sqlite_median(sqlite3* db, const std::string& sql, int runs) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    (void)sqlite_rows(db, sql);
    times.push_back(ms_since(start));
  }
  return median(times);
}

// ---- DuckDB ----

Rows duck_rows(const boost::json::array& rows) {
  Rows out;
  for (const auto& row : rows) {
    std::vector<Cell> cells;
    for (const auto& v : row.as_array()) {
      if (v.is_number()) cells.emplace_back(v.to_number<double>());
      else if (v.is_null()) cells.emplace_back(std::string());
      else if (v.is_bool()) cells.emplace_back(v.as_bool() ? "true" : "false");
      else cells.push_back(canonical_text(std::string(v.as_string())));
    }
    out.push_back(std::move(cells));
  }
  return out;
}

std::optional<std::size_t> size_flag(std::string_view arg, std::string_view flag) {
  if (!arg.starts_with(flag) || arg.size() <= flag.size() || arg[flag.size()] != '=') return std::nullopt;
  return static_cast<std::size_t>(std::strtoull(std::string(arg.substr(flag.size() + 1)).c_str(), nullptr, 10));
}

std::string fmt_ms(std::optional<double> v) {
  if (!v) return "-";
  char out[32];
  std::snprintf(out, sizeof out, "%.1f", *v);
  return out;
}

std::string fmt_ratio(std::optional<double> v) {
  if (!v) return "-";
  char out[32];
  std::snprintf(out, sizeof out, "%.2f", *v);
  return out;
}

// ---- A dataset larger than the cache budget ----

/// The queries of the run over a dataset larger than the cache: a filtered COUNT, a GROUP BY and a
/// TOP by a number. The GROUP BY is a filtered one: over 5,000,000 rows the query memory budget (512
/// MiB) refuses the groupings of all of T (q2_group_g and q2_group_w), in the benchmark host too.
constexpr const char* kLargeQueries = "q1_filter,s3_contains_group,q3_top";

/// One figure of /proc/self/status ("VmHWM", "VmRSS"), in MiB.
double status_mib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.size() > field.size() && line.starts_with(field) && line[field.size()] == ':') {
      return std::strtod(line.c_str() + field.size() + 1, nullptr) / 1024;  // the kernel counts kB
    }
  }
  return 0;
}

/// Whether the kernel let the peak that VmHWM reports start again from what is resident now.
bool reset_peak() {
  const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool reset = ::write(fd, "5", 1) == 1;
  ::close(fd);
  return reset;
}

std::uint64_t folder_bytes(const std::filesystem::path& folder) {
  std::uint64_t sum = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) sum += entry.file_size();
  }
  return sum;
}

constexpr double kMiB = 1 << 20;

/// The tables of `host_command` imported into an engine whose chunk cache budget is `budget` bytes,
/// then each query run `runs` times on an engine just opened on the store, as a server runs them one
/// after another: the first run's time, the median of the others, the process's peak resident
/// memory over the query's runs (VmHWM reset before them where the kernel allows, else the running
/// peak), what is resident after and what the caches hold then. The rows of each query's first run
/// are checked against SQLite's, loaded after the stored side; 1 when any differ.
int run_larger_than_cache(const std::string& host_command, std::size_t t_rows, std::uint64_t budget, int runs) {
  const std::vector<Query> queries = listed_queries(host_command);
  BenchFolder data("tabrix-stored-query-large-data-"), library("tabrix-stored-query-large-store-");
  const std::vector<std::string> tables = written_tables(host_command, data.path);
  api::ServerSettings settings = api::default_server_settings();
  settings.engine_cache_settings.chunk_cache_bytes = budget;

  struct Figures {
    double first = 0;
    std::optional<double> again;
    double peak = 0, resident = 0, caches = 0;
    std::optional<std::string> error;
    Rows rows;
  };
  std::map<std::string, Figures> figures;
  auto pool = std::make_shared<qvr::platform::BlockingPool>(qvr::platform::program_blocking_threads());
  asio::io_context io;
  double import_ms = 0, before = 0;
  bool peak_reset = true;
  {
    api::ApiState state = open_state(library.path, pool, io, settings);
    const auto start = std::chrono::steady_clock::now();
    if (!import_tables(io, *state.engine, tables, data.path)) return 2;
    import_ms = ms_since(start);
  }
  {
    api::ApiState state = open_state(library.path, pool, io, settings);
    before = status_mib("VmRSS");
    for (const auto& q : queries) {
      std::fprintf(stderr, "larger than the cache: %s...\n", q.name.c_str());
      Figures& f = figures[q.name];
      peak_reset &= reset_peak();
      std::vector<double> times;
      for (int i = 0; i < runs && !f.error; ++i) {
        const auto start = std::chrono::steady_clock::now();
        auto result = run_stored(io, state, q.qvql);
        times.push_back(ms_since(start));
        if (!result) f.error = result.error().message;
        else if (i == 0) f.rows = stored_rows(*result);
      }
      f.first = times.front();
      if (times.size() > 1) f.again = median(std::vector<double>(times.begin() + 1, times.end()));
      f.peak = status_mib("VmHWM");
      f.resident = status_mib("VmRSS");
      f.caches = static_cast<double>(engine::cache_weight(state.engine->caches()).used) / kMiB;
    }
  }

  std::map<std::string, Rows> want;
  {
    sqlite3* db = sqlite_with(tables, data.path);
    for (const auto& q : queries) want[q.name] = sqlite_rows(db, q.sql);
    sqlite3_close(db);
  }

  std::printf("T %zu rows on the shared file store (%.0f MiB on disk, imported in %.0f ms), read through the query "
              "context on an engine just opened on it; chunk_cache_bytes %.0f MiB; %s\n",
              t_rows, static_cast<double>(folder_bytes(library.path)) / kMiB, import_ms,
              static_cast<double>(budget) / kMiB,
              peak_reset ? "peak: VmHWM reset before each query" : "peak: the running VmHWM (the kernel refused its reset)");
  std::printf("resident before the queries: %.0f MiB; again: median of the %d runs after the first, ms\n", before,
              runs - 1);
  std::printf("%-18s%9s%9s%9s%11s%13s%11s  %s\n", "query", "first", "again", "rows", "peak MiB", "resident MiB",
              "caches MiB", "agree");
  bool failed = false;
  for (const auto& q : queries) {
    const Figures& f = figures[q.name];
    std::optional<std::string> mismatch =
        f.error ? std::optional<std::string>("stored failed: " + *f.error) : differ(q.compare, f.rows, want[q.name]);
    failed |= mismatch.has_value();
    std::printf("%-18s%9s%9s%9zu%11.0f%13.0f%11.1f  %s\n", q.name.c_str(), fmt_ms(f.first).c_str(),
                fmt_ms(f.again).c_str(), want[q.name].size(), f.peak, f.resident, f.caches,
                mismatch ? ("NO: " + *mismatch).c_str() : "yes");
  }
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t t_rows = 1'000'000, d_rows = 100'000, orders = 1'000'000, customers = 10'000;
  if (const char* quick = std::getenv("TABRIX_STORED_QUERY_ROWS")) t_rows = orders = std::strtoull(quick, nullptr, 10);
  std::size_t large_rows = 5'000'000;
  if (const char* large = std::getenv("TABRIX_STORED_QUERY_LARGE_ROWS")) large_rows = std::strtoull(large, nullptr, 10);
  std::uint64_t cache_mib = 64;
  bool larger_than_cache = false;
  std::optional<int> runs_flag;
  std::size_t cold_runs = 1;
  std::string chosen;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (auto v = size_flag(arg, "--t-rows")) t_rows = *v;
    else if (auto v = size_flag(arg, "--d-rows")) d_rows = *v;
    else if (auto v = size_flag(arg, "--orders")) orders = *v;
    else if (auto v = size_flag(arg, "--customers")) customers = *v;
    else if (auto v = size_flag(arg, "--runs")) runs_flag = static_cast<int>(std::max<std::size_t>(1, *v));
    else if (auto v = size_flag(arg, "--cold-runs")) cold_runs = std::max<std::size_t>(1, *v);
    else if (arg.starts_with("--queries=")) chosen = std::string(arg.substr(10));
    else if (arg == "--larger-than-cache") larger_than_cache = true;
    else if (auto v = size_flag(arg, "--large-rows")) large_rows = *v;
    else if (auto v = size_flag(arg, "--cache-mib")) cache_mib = *v;
    else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (larger_than_cache) {
    t_rows = orders = large_rows;
    if (chosen.empty()) chosen = kLargeQueries;
  }
  if (t_rows == 0 || d_rows == 0 || orders == 0 || customers == 0 || cache_mib == 0) {
    std::fprintf(stderr, "the row counts must be above 0\n");
    return 2;
  }
  std::string host_args = " --t-rows=" + std::to_string(t_rows) + " --d-rows=" + std::to_string(d_rows) +
                          " --orders=" + std::to_string(orders) + " --customers=" + std::to_string(customers);
  if (!chosen.empty()) host_args += " --queries=" + shell_quoted(chosen);
  const std::string host_program = shell_quoted(TABRIX_QUERY_ENGINE_BENCH);
  if (larger_than_cache) return run_larger_than_cache(host_program + host_args, t_rows, cache_mib << 20, runs_flag.value_or(2));
  const int runs = runs_flag.value_or(5);
  // The heap kept for the next query as the host keeps it (query_engine_bench sets the same), so
  // that the two are compared on their reads and not on whether glibc hands a million rows' memory
  // back and first-touches it again; the program's own heap policy is measured over HTTP.
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_MMAP_THRESHOLD, 1 << 30);

  const std::vector<Query> queries = listed_queries(host_program + host_args);
  BenchFolder data("tabrix-stored-query-data-"), library("tabrix-stored-query-store-");
  const std::vector<std::string> tables = written_tables(host_program + host_args, data.path);

  // The stored side first, so that its peak memory is this program's alone.
  auto pool = std::make_shared<qvr::platform::BlockingPool>(qvr::platform::program_blocking_threads());
  std::map<std::string, double> cold, warm, host;
  // Each query's stored answer waits for SQLite's in a file (`write_rows`), not in this heap: a
  // million rows of small blocks held between later queries' allocations slowed those by up to
  // two thirds (DISTINCTCOUNT's growing lists most), and no server holds its past answers.
  BenchFolder answers("tabrix-stored-query-answers-");
  std::map<std::string, std::string> stored_errors;
  double import_ms = 0, import_peak = 0;
  cpu_set_t unpinned;
  std::optional<int> core;
  {
    asio::io_context io;
    {
      api::ApiState state = open_state(library.path, pool, io);
      const auto start = std::chrono::steady_clock::now();
      if (!import_tables(io, *state.engine, tables, data.path)) return 2;
      import_ms = ms_since(start);
      import_peak = peak_rss_mib();
    }
    core = pin_to_one_core(unpinned);
    HostServer host_server(host_program + host_args);
    for (const auto& q : queries) {
      std::fprintf(stderr, "stored %s...\n", q.name.c_str());
      std::optional<api::ApiState> state;
      std::vector<double> firsts;
      std::optional<std::expected<query::SelectResult, query::QueryError>> first;
      for (std::size_t c = 0; c < cold_runs; ++c) {
        state.reset();
        state.emplace(open_state(library.path, pool, io));
        const auto start = std::chrono::steady_clock::now();
        first.emplace(run_stored(io, *state, q.qvql));
        firsts.push_back(ms_since(start));
      }
      cold[q.name] = median(firsts);
      if (!*first) {
        stored_errors[q.name] = first->error().message;
        continue;
      }
      write_rows(answers.path / q.name, stored_rows(**first));
      first.reset();
      std::vector<double> times, host_times;
      bool host_failed = !host_server.run(q.name).has_value();
      for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        {
          // The answer is freed after the clock stops, as the host's is (and the first run's
          // here): freeing a million rows is a tenth of a sort's time, and timed on one side only
          // it read as the stored read's.
          const auto answer = run_stored(io, *state, q.qvql);
          times.push_back(ms_since(start));
        }
        if (host_failed) continue;
        const std::optional<double> on_host = host_server.run(q.name);
        if (on_host) host_times.push_back(*on_host);
        host_failed = !on_host;
      }
      warm[q.name] = median(times);
      if (!host_failed) host[q.name] = median(host_times);
    }
  }
  const double stored_peak = peak_rss_mib();

  BenchFolder results("tabrix-stored-query-results-");
  (void)output_of(host_program + host_args + " --write-results=" + shell_quoted(results.path.string()));

  // SQLite on one thread, in memory.
  std::map<std::string, double> lite;
  std::map<std::string, Rows> lite_rows;
  {
    sqlite3* db = sqlite_with(tables, data.path);
    for (const auto& q : queries) {
      lite_rows[q.name] = sqlite_rows(db, q.sql);
      lite[q.name] = sqlite_median(db, q.sql, runs);
    }
    if (std::ranges::find(tables, "D") != tables.end()) {
      sqlite_exec(db, "CREATE INDEX d_k ON D (k)");
      static const std::regex reads_d(R"(\bD\b)");
      for (const auto& q : queries) {
        if (std::regex_search(q.sql, reads_d)) lite[q.name] = std::min(lite[q.name], sqlite_median(db, q.sql, runs));
      }
    }
    sqlite3_close(db);
  }

  // DuckDB on one thread, through node as the compare runs it.
  std::map<std::string, double> duck;
  std::map<std::string, Rows> duck_rows_of;
  std::string duck_note;
  const std::filesystem::path module_dir = std::filesystem::path(TABRIX_SOURCE_DIR) / "build" / "bench-node";
  if (core) ::pthread_setaffinity_np(::pthread_self(), sizeof unpinned, &unpinned);
  if (std::system("command -v node >/dev/null 2>&1") != 0) {
    duck_note = "node is not installed";
  } else if (!std::filesystem::exists(module_dir / "node_modules" / "@duckdb" / "node-api")) {
    duck_note = "@duckdb/node-api is not installed in " + module_dir.string() + " (query_engine_compare installs it)";
  } else {
    boost::json::array list;
    for (const auto& q : queries) list.push_back(boost::json::object{{"name", q.name}, {"sql", q.sql}});
    const auto list_path = results.path / "queries.json";
    std::ofstream(list_path, std::ios::binary) << boost::json::serialize(list);
    const std::string script = std::string(TABRIX_SOURCE_DIR) + "/bench/tabrix-query/query_engine_duckdb.cjs";
    const auto out = boost::json::parse(output_of("node " + shell_quoted(script) + " " + shell_quoted(module_dir.string()) + " " +
                                                  shell_quoted(data.path.string()) + " " + std::to_string(runs) + " one < " +
                                                  shell_quoted(list_path.string())));
    duck_note = std::string(out.at("version").as_string());
    for (const auto& q : queries) {
      const auto& one = out.at("queries").at(q.name);
      duck[q.name] = one.at("median_ms").to_number<double>();
      duck_rows_of[q.name] = duck_rows(one.at("rows").as_array());
    }
  }

  std::printf("T %zu x D %zu, orders %zu x customers %zu; stored on the shared file store, read through the "
              "query context; median of %d runs, ms; one thread each\n",
              t_rows, d_rows, orders, customers, runs);
  std::printf("import of every table through the engine's import: %.0f ms; SQLite %s; DuckDB: %s\n", import_ms,
              sqlite3_libversion(), duck_note.c_str());
  if (core) {
    std::printf("stored, host and SQLite on CPU %d, a host run after each warm stored run; DuckDB unpinned\n", *core);
  } else {
    std::printf("stored, host and SQLite unpinned (the kernel refused the pin), a host run after each warm stored "
                "run\n");
  }
  std::printf("%-18s%9s%9s%9s%9s%9s%9s%11s%11s%13s%11s  %-7s%s\n", "query", "cold", "warm", "host", "sqlite", "duck-1t",
              "rows", "warm/host", "cold/warm", "warm/sqlite", "warm/duck", "goals", "agree");
  bool failed = false;
  std::vector<std::string> notes;
  for (const auto& q : queries) {
    const auto at = [&](const std::map<std::string, double>& m) -> std::optional<double> {
      auto it = m.find(q.name);
      return it == m.end() ? std::nullopt : std::optional(it->second);
    };
    std::vector<std::string> mismatches;
    const Rows& want = lite_rows[q.name];
    if (auto e = stored_errors.find(q.name); e != stored_errors.end()) mismatches.push_back("stored failed: " + e->second);
    else if (auto m = differ(q.compare, read_rows(answers.path / q.name), want)) mismatches.push_back("stored against SQLite: " + *m);
    const auto host_file = results.path / (q.name + ".tsv");
    if (std::filesystem::exists(host_file)) {
      if (auto m = differ(q.compare, read_tsv(host_file), want)) mismatches.push_back("host against SQLite: " + *m);
    }
    if (duck_rows_of.contains(q.name)) {
      if (auto m = differ(q.compare, duck_rows_of[q.name], want)) mismatches.push_back("DuckDB against SQLite: " + *m);
    }
    const auto w = at(warm), c = at(cold), h = at(host), s = at(lite), d = at(duck);
    const auto ratio = [](std::optional<double> a, std::optional<double> b) -> std::optional<double> {
      if (!a || !b || *b <= 0) return std::nullopt;
      return *a / *b;
    };
    const auto wh = ratio(w, h), cw = ratio(c, w), ws = ratio(w, s), wd = ratio(w, d), hs = ratio(h, s);
    // The SQLite goal binds only where the host itself meets it.
    const bool met = wh && *wh <= kGoalHost && cw && *cw <= kGoalCold &&
                     (!hs || *hs > kGoalSqlite || (ws && *ws <= kGoalSqlite));
    failed |= !mismatches.empty();
    for (const auto& m : mismatches) notes.push_back("MISMATCH " + q.name + ": " + m);
    std::printf("%-18s%9s%9s%9s%9s%9s%9zu%11s%11s%13s%11s  %-7s%s\n", q.name.c_str(), fmt_ms(c).c_str(),
                fmt_ms(w).c_str(), fmt_ms(h).c_str(), fmt_ms(s).c_str(), fmt_ms(d).c_str(), want.size(),
                fmt_ratio(wh).c_str(), fmt_ratio(cw).c_str(), fmt_ratio(ws).c_str(), fmt_ratio(wd).c_str(),
                met ? "met" : "missed", mismatches.empty() ? "yes" : "NO");
  }
  for (const auto& note : notes) std::printf("%s\n", note.c_str());
  std::printf("goals: warm/host <= %.2f; cold/warm <= %.1f; warm/sqlite <= %.2f wherever host/sqlite is; "
              "sqlite: the faster of without and with an index on D.k\n",
              kGoalHost, kGoalCold, kGoalSqlite);
  std::printf("peak resident memory: %.0f MiB after the import, %.0f MiB after the stored queries (SQLite loads "
              "later in this process)\n",
              import_peak, stored_peak);
  return failed ? 1 : 0;
}
