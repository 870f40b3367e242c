// Workbench changes keyed on a column, as a user posts them (POST /v1/query over loopback to the
// API's own server, each statement committed as the Workbench commits it), against SQLite on a file
// in the same folder running the same statements on the same rows with an index on the key, each
// statement its own transaction (a committed change is durable on both sides), in the same run:
//  - one UPDATE of 1,000 rows found by their unique text Region in an IN list of 1,000 keys, over
//    100,000 stored rows: what a user runs to fix a list of rows, since a script commits each
//    statement and the server's commit rate (20 a second) would hold 1,000 statements for 50 s;
//  - the same 1,000 rows as 1,000 UPDATE statements of one key each in one script, with the
//    commit rate lifted for the run: the cost of one keyed statement;
//  - one DELETE of the 10,000 rows whose indexed number Batch is 17, from 5,000,000 stored rows.
// Both sides' rows are then checked alike (the count of rows and the sum of Amount); a difference
// stops the run. The closing lines give each time over SQLite's (goal: at most 2); SQLite in
// memory is printed beside them for scale.
// Beside the single-key statements runs their floor: a C loop that makes, in the program's own
// folders and at the sizes the program wrote them, the documents a committed change of one row
// must leave (the lease taken and given back, the pins' reservation and publication, the delta,
// the history, the manifest, the receipt and the catalog's size note), each written to a
// temporary, synced, put in place and its folder synced where its name must survive a power loss
// (goal: the program within 1.5 times the loop). The loop runs twice, with the store's write lock
// files (the program's conditional writes take one each) and without. This disk's file system
// passes over every inode freed in the last half minute before it hands out a new one, so the
// statements and each loop start after a pause (--cool=S seconds, 40 by default) in which the
// files freed before them age out.
//
//   workbench_change_bench [--delete-rows=N] [--one-by-one=N] [--no-index] [--cool=S]   (TABRIX_BENCH_DIR picks the disk)
// --one-by-one sets how many of the single-key statements run (0: none).
// --no-index leaves the program's datasets without their index (SQLite keeps its own), to show
// what a column without one costs.

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench_api_library.hpp"
#include "http_bench_support.hpp"
#include "imported_dataset.hpp"
#include "run_awaitable.hpp"
#include "tabrix-core/dataset/dataset_input.hpp"
#include "tabrix-engine/dataset_store/dataset_updates.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-testing/http_client.hpp"

namespace {

namespace asio = boost::asio;
using namespace tabrix;
using bench::fail;
using bench::seconds_since;
using bench::run_until_answered;

constexpr std::uint64_t kWorkspace = 7;
constexpr std::uint64_t kKeyedRows = 100'000;
constexpr int kUpdates = 1'000;
constexpr std::uint64_t kBatches = 500;
constexpr double kGoal = 2.0;
constexpr double kFloorGoal = 1.5;

// Update i sets R{i * 97 % rows}'s Amount: keys spread over every chunk of the dataset.
std::string region_of(int i) { return fmt::format("R{}", static_cast<std::uint64_t>(i) * 97 % kKeyedRows); }

std::vector<std::string> update_statements(int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i)
    out.push_back(fmt::format("UPDATE [Keyed] SET [Amount] = {} WHERE [Region] = '{}'", 1'000'000 + i, region_of(i)));
  return out;
}

std::string update_in_list() {
  std::string keys;
  for (int i = 0; i < kUpdates; ++i) keys += fmt::format("{}'{}'", i ? ", " : "", region_of(i));
  return fmt::format("UPDATE [Keyed] SET [Amount] = [Amount] + 7 WHERE [Region] IN ({})", keys);
}

const std::string kDelete = "DELETE FROM [Big] WHERE [Batch] = 17";
const std::string kCheckKeyed = "SELECT COUNT(*) AS n, SUM([Amount]) AS s FROM [Keyed]";
const std::string kCheckBig = "SELECT COUNT(*) AS n, SUM([Amount]) AS s FROM [Big]";

// The same statement as SQLite writes it: names in double quotes.
std::string sqlite_text(std::string qvql) {
  for (char& c : qvql)
    if (c == '[' || c == ']') c = '"';
  return qvql;
}

double keyed_amount(std::uint64_t i) { return static_cast<double>(i % 1000); }
double big_amount(std::uint64_t i) { return static_cast<double>(i % 997); }

core::json::Object keyed_row(std::uint64_t i) {
  return {{"Region", core::json::Value(fmt::format("R{}", i))}, {"Amount", core::json::Value(keyed_amount(i))}};
}

core::json::Object big_row(std::uint64_t i) {
  return {{"Batch", core::json::Value(static_cast<double>(i % kBatches))}, {"Amount", core::json::Value(big_amount(i))}};
}

// ---- SQLite ----

struct Sqlite {
  sqlite3* db = nullptr;
  explicit Sqlite(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) std::exit(fail("sqlite: cannot open " + path));
  }
  ~Sqlite() { sqlite3_close(db); }
  Sqlite(const Sqlite&) = delete;
  Sqlite& operator=(const Sqlite&) = delete;

  void exec(const std::string& sql) const {
    char* error = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK)
      std::exit(fail(fmt::format("sqlite: {}: {}", sql, error ? error : "?")));
  }
  [[nodiscard]] std::pair<double, double> count_and_sum(const std::string& table) const {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, fmt::format(R"(SELECT COUNT(*), SUM("Amount") FROM "{}")", table).c_str(), -1, &statement,
                       nullptr);
    sqlite3_step(statement);
    const std::pair<double, double> out{sqlite3_column_double(statement, 0), sqlite3_column_double(statement, 1)};
    sqlite3_finalize(statement);
    return out;
  }
};

// Both tables, filled in one transaction each, with the index on each key.
template <class RowOf>
void fill_sqlite(const Sqlite& db, const std::string& table, const std::string& key, const std::string& key_type,
                 std::uint64_t rows, RowOf row_of) {
  db.exec(fmt::format(R"(CREATE TABLE "{}" ("{}" {}, "Amount" REAL))", table, key, key_type));
  db.exec("BEGIN");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db.db, fmt::format(R"(INSERT INTO "{}" VALUES (?, ?))", table).c_str(), -1, &insert, nullptr);
  for (std::uint64_t i = 0; i < rows; ++i) {
    row_of(insert, i);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  db.exec("COMMIT");
  db.exec(fmt::format(R"(CREATE INDEX "{}_{}" ON "{}" ("{}"))", table, key, table, key));
}

void fill_both(const Sqlite& db, std::uint64_t big_rows) {
  fill_sqlite(db, "Keyed", "Region", "TEXT", kKeyedRows, [](sqlite3_stmt* s, std::uint64_t i) {
    const std::string region = fmt::format("R{}", i);
    sqlite3_bind_text(s, 1, region.c_str(), static_cast<int>(region.size()), SQLITE_TRANSIENT);
    sqlite3_bind_double(s, 2, keyed_amount(i));
  });
  fill_sqlite(db, "Big", "Batch", "REAL", big_rows, [](sqlite3_stmt* s, std::uint64_t i) {
    sqlite3_bind_double(s, 1, static_cast<double>(i % kBatches));
    sqlite3_bind_double(s, 2, big_amount(i));
  });
}

// Each statement on its own, committed as it ends.
double time_sqlite(const Sqlite& db, const std::vector<std::string>& statements) {
  const auto start = std::chrono::steady_clock::now();
  for (const std::string& statement : statements) db.exec(sqlite_text(statement));
  return seconds_since(start);
}

// ---- The floor: the documents of one committed single-row change, written by a C loop ----

std::uintmax_t size_or(const std::filesystem::path& file, std::uintmax_t otherwise) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(file, error);
  return error ? otherwise : size;
}

// The smallest or the largest file of a folder the program wrote: a single-row change's delta,
// history and receipt are the smallest of theirs, its manifest (which only grows) the largest.
std::uintmax_t size_in(const std::filesystem::path& folder, bool largest) {
  std::optional<std::uintmax_t> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (!entry.is_regular_file()) continue;
    const std::uintmax_t size = size_or(entry.path(), 0);
    if (!found || (largest ? size > *found : size < *found)) found = size;
  }
  return found.value_or(0);
}

void flush_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) std::exit(fail("floor: cannot sync " + folder.string()));
  ::close(fd);
}

// The shared store's write lock of `target` as the store takes it for a conditional write: its
// content in a private file (not synced: a lock counts only while its holder lives), hard-linked
// under the lock's name, the private name removed; given back by removing the lock file.
std::filesystem::path take_write_lock(const std::filesystem::path& target) {
  static const std::string content =
      R"({"writer":"bench:1:00000000000000000000000000000000","token":"00000000000000000000000000000000","at":1})";
  const std::filesystem::path lock = target.string() + ".qvrlock";
  const std::filesystem::path staged = lock.string() + ".tmp";
  const int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
    std::exit(fail("floor: cannot stage " + staged.string()));
  ::close(fd);
  if (::link(staged.c_str(), lock.c_str()) != 0) std::exit(fail("floor: cannot lock " + lock.string()));
  ::unlink(staged.c_str());
  return lock;
}

// One document: its bytes synced before they take their name (a power loss never leaves it short),
// and its folder synced after, so that the name survives one too; under the store's write lock
// when `locked`.
void write_document(const std::filesystem::path& target, const std::string& bytes, bool create_only, bool locked) {
  const std::optional<std::filesystem::path> lock =
      locked ? std::optional<std::filesystem::path>(take_write_lock(target)) : std::nullopt;
  const std::filesystem::path temp = target.string() + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0)
    std::exit(fail("floor: cannot write " + temp.string()));
  ::close(fd);
  const int placed = create_only ? ::link(temp.c_str(), target.c_str()) : ::rename(temp.c_str(), target.c_str());
  if (placed != 0) std::exit(fail("floor: cannot place " + target.string()));
  if (create_only) ::unlink(temp.c_str());
  flush_folder(target.parent_path());
  if (lock) ::unlink(lock->c_str());
}

struct FloorSizes {
  std::uintmax_t lease, pins, delta, history, manifest, receipt, catalog;
};

FloorSizes floor_sizes(const std::filesystem::path& workspace, std::uint64_t dataset) {
  const std::filesystem::path folder = workspace / "datasets" / std::to_string(dataset);
  return {size_or(folder / "lease", 200),         size_or(folder / "pins.json", 60),
          size_in(folder / "gen1" / "deltas", false), size_in(folder / "gen1" / "history", false),
          size_in(folder / "manifests", true),        size_in(folder / "gen1" / "receipts", false),
          size_or(workspace / "catalog.json", 1000)};
}

// `count` changes of one row each, in a dataset folder of the loop's own beside the program's.
double time_floor(const std::filesystem::path& workspace, const FloorSizes& sizes, int count, bool locked) {
  const std::filesystem::path folder = workspace / "datasets" / (locked ? "floor-locked" : "floor");
  for (const char* sub : {"gen1/deltas", "gen1/history", "gen1/receipts", "manifests"})
    std::filesystem::create_directories(folder / sub);
  const auto bytes = [](std::uintmax_t size) { return std::string(static_cast<std::size_t>(size), 'x'); };
  const std::string lease = bytes(sizes.lease), pins = bytes(sizes.pins), delta = bytes(sizes.delta),
                    history = bytes(sizes.history), manifest = bytes(sizes.manifest), receipt = bytes(sizes.receipt),
                    catalog = bytes(sizes.catalog);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    const std::string seq = fmt::format("{:012}-floor.bin", i);
    write_document(folder / "lease", lease, false, locked);
    write_document(folder / "pins.json", pins, false, locked);
    write_document(folder / "gen1" / "deltas" / seq, delta, true, locked);
    write_document(folder / "gen1" / "history" / seq, history, true, locked);
    write_document(folder / "manifests" / fmt::format("{:020}.json", i), manifest, true, locked);
    write_document(folder / "gen1" / "receipts" / fmt::format("floor-{}.json", i), receipt, true, locked);
    write_document(folder / "pins.json", pins, false, locked);
    write_document(workspace / (locked ? "catalog-floor-locked.json" : "catalog-floor.json"), catalog, false, locked);
    write_document(folder / "lease", lease, false, locked);
  }
  return seconds_since(start);
}

// ---- The program's side ----

std::optional<std::uint64_t> store_dataset(asio::io_context& io, engine::Engine& engine, std::string name,
                                   std::vector<core::FieldInput> fields, std::uint64_t rows,
                                   core::json::Object (*row_of)(std::uint64_t), std::optional<std::string> indexed) {
  core::DatasetInput input;
  input.name = std::move(name);
  input.fields = std::move(fields);
  const auto prepare = [&](std::uint64_t dataset) {
    if (!indexed) return true;
    const std::vector<std::string> names{*indexed};
    auto added = run_until_answered(
        io, engine::add_index_source(engine, kWorkspace, dataset, names, core::FilterSource::Manual));
    return added.has_value();
  };
  return bench::store_imported_dataset(io, engine, kWorkspace, std::move(input), rows, row_of, prepare);
}

core::test::HttpRequest post(const std::string& target, const std::string& key, std::string body) {
  return {"POST", target, {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}}, std::move(body)};
}

std::string json_text(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

struct Posted {
  double seconds = 0;
  std::string body;
  bool ok = false;
};

// The rows the script's changes affected, by their messages.
std::uint64_t affected_rows(const std::string& body) {
  static const std::regex affected(R"(\((\d[\d,]*) rows? affected\))");
  std::uint64_t total = 0;
  for (auto it = std::sregex_iterator(body.begin(), body.end(), affected); it != std::sregex_iterator(); ++it) {
    std::string digits = (*it)[1].str();
    std::erase(digits, ',');
    total += std::strtoull(digits.c_str(), nullptr, 10);
  }
  return total;
}

// The two numbers of a one-row answer of COUNT and SUM, in order.
std::optional<std::pair<double, double>> count_and_sum(const std::string& body) {
  static const std::regex row(R"(\[\s*(-?[\d.e+]+)\s*,\s*(-?[\d.e+]+)\s*\])");
  std::smatch found;
  if (!std::regex_search(body, found, row)) return std::nullopt;
  return std::pair{std::strtod(found[1].str().c_str(), nullptr), std::strtod(found[2].str().c_str(), nullptr)};
}

bool same(std::pair<double, double> a, std::pair<double, double> b) {
  return a.first == b.first && std::abs(a.second - b.second) <= 1e-9 * std::max(1.0, std::abs(b.second));
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t big_rows = 5'000'000;
  bool indexed = true;
  int one_by_one = kUpdates;
  std::chrono::seconds cool{40};
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--one-by-one=", 13) == 0) one_by_one = std::atoi(argv[i] + 13);
    if (std::strncmp(argv[i], "--delete-rows=", 14) == 0) big_rows = std::strtoull(argv[i] + 14, nullptr, 10);
    if (std::strcmp(argv[i], "--no-index") == 0) indexed = false;
    if (std::strncmp(argv[i], "--cool=", 7) == 0) cool = std::chrono::seconds(std::atoi(argv[i] + 7));
  }

  api::ServerSettings settings = api::default_server_settings();
  // 1,000 committed UPDATEs of one script may outlast the default 30 s of a Workbench run.
  settings.query.workbench_time_limit = std::chrono::seconds{1800};
  // The statements one by one commit far faster than the commit rate a server lets a workspace have.
  settings.commit_rate_per_second = 1e9;
  settings.commit_burst = 1e9;
  bench::ApiBenchLibrary library("workbench-change-bench-", std::move(settings));
  asio::io_context& io = library.io;
  engine::Engine& engine = *library.state.engine;

  std::fprintf(stderr, "storing Keyed (%llu rows) and Big (%llu rows)...\n",
               static_cast<unsigned long long>(kKeyedRows), static_cast<unsigned long long>(big_rows));
  const auto keyed = store_dataset(io, engine, "Keyed", {{"Region", core::FieldType::Text}, {"Amount", core::FieldType::Number}},
                           kKeyedRows, keyed_row,
                                   indexed ? std::optional<std::string>("Region") : std::nullopt);
  const auto big = store_dataset(io, engine, "Big", {{"Batch", core::FieldType::Number}, {"Amount", core::FieldType::Number}},
                         big_rows, big_row,
                                 indexed ? std::optional<std::string>("Batch") : std::nullopt);
  if (!keyed || !big) return fail("the import failed");

  std::fprintf(stderr, "filling SQLite...\n");
  const std::string sqlite_path = (library.folder.path / "reference.sqlite").string();
  const Sqlite on_file(sqlite_path);
  const Sqlite in_memory(":memory:");
  fill_both(on_file, big_rows);
  fill_both(in_memory, big_rows);

  auto server = library.serve(bench::bench_owner(kWorkspace));
  if (!server) return fail(server.error());
  const std::string& key = (*server)->key();
  const std::uint16_t port = (*server)->port();
  core::test::HttpClient client(port, core::test::HttpClient::kNoWaitLimit);

  auto session_answer = client.exchange(post(fmt::format("/v1/query/sessions?owner={}", kWorkspace), key, ""));
  std::smatch id;
  const std::string session_body = session_answer ? session_answer->body : "";
  if (!std::regex_search(session_body, id, std::regex(R"re("sessionId":"([^"]+)")re")))
    return fail("no session: " + session_body);
  const std::string session = id[1].str();

  const auto script = [&](const std::vector<std::string>& statements) {
    std::string text;
    for (const std::string& s : statements) text += s + "\n";
    const std::string body = fmt::format(R"({{"sessionId":"{}","text":"{}"}})", session, json_text(text));
    Posted out;
    const auto start = std::chrono::steady_clock::now();
    auto answer = client.exchange(post(fmt::format("/v1/query?owner={}", kWorkspace), key, body));
    out.seconds = seconds_since(start);
    out.body = answer ? answer->body : "";
    out.ok = out.body.find(R"({"event":"done")") != std::string::npos &&
             out.body.find(R"({"event":"error")") == std::string::npos;
    if (!out.ok)
      std::fprintf(stderr, "the script answered, at its end: %s\n",
                   out.body.substr(out.body.size() - std::min<std::size_t>(out.body.size(), 600)).c_str());
    return out;
  };

  const std::string load_before = bench::load_average();
  const std::vector<std::string> in_list{update_in_list()};
  const Posted listed = script(in_list);
  const double listed_file = time_sqlite(on_file, in_list);
  const double listed_memory = time_sqlite(in_memory, in_list);
  const std::vector<std::string> updates = update_statements(one_by_one);
  const auto pause = [&] {
    if (one_by_one <= 0 || cool.count() <= 0) return;
    std::fprintf(stderr, "pausing %llds for the files freed so far to age out...\n", static_cast<long long>(cool.count()));
    std::this_thread::sleep_for(cool);
  };
  pause();
  const Posted updated = one_by_one > 0 ? script(updates) : Posted{0, "", true};
  const double update_file = time_sqlite(on_file, updates);
  const double update_memory = time_sqlite(in_memory, updates);
  const Posted deleted = script({kDelete});
  const double delete_file = time_sqlite(on_file, {kDelete});
  const double delete_memory = time_sqlite(in_memory, {kDelete});
  const std::string load_after = bench::load_average();
  if (!listed.ok || !updated.ok || !deleted.ok) return fail("a change failed");

  const std::uint64_t listed_rows = affected_rows(listed.body);
  const std::uint64_t updated_rows = affected_rows(updated.body);
  const std::uint64_t deleted_rows = affected_rows(deleted.body);
  const std::uint64_t expected_deleted = big_rows / kBatches + (big_rows % kBatches > 17 ? 1 : 0);
  if (listed_rows != kUpdates || updated_rows != static_cast<std::uint64_t>(one_by_one) ||
      deleted_rows != expected_deleted)
    return fail(fmt::format("changed {}, {} and {} rows, expected {}, {} and {}", listed_rows, updated_rows, deleted_rows,
                            kUpdates, one_by_one, expected_deleted));
  for (const auto& [check, table] : {std::pair{kCheckKeyed, "Keyed"}, std::pair{kCheckBig, "Big"}}) {
    const Posted read = script({check});
    const auto ours = count_and_sum(read.body);
    const auto want = on_file.count_and_sum(table);
    if (!ours || !same(*ours, want) || !same(want, in_memory.count_and_sum(table)))
      return fail(fmt::format("{} differs from SQLite's: {}", table, read.body.substr(0, 600)));
  }

  // After the checks: the session would not outlast the pauses.
  const FloorSizes sizes = floor_sizes(library.folder.path / fmt::format("u{}", kWorkspace), *keyed);
  const std::filesystem::path workspace_folder = library.folder.path / fmt::format("u{}", kWorkspace);
  pause();
  const double floor_time = one_by_one > 0 ? time_floor(workspace_folder, sizes, one_by_one, true) : 0.0;
  pause();
  const double bare_floor = one_by_one > 0 ? time_floor(workspace_folder, sizes, one_by_one, false) : 0.0;
  std::printf("load before: %s\nload after:  %s\n", load_before.c_str(), load_after.c_str());
  std::printf("UPDATE of %d rows by unique text IN %d keys over %llu rows: %9.1f ms; SQLite on file %8.1f ms, "
              "in memory %7.1f ms\n",
              kUpdates, kUpdates, static_cast<unsigned long long>(kKeyedRows), listed.seconds * 1e3, listed_file * 1e3,
              listed_memory * 1e3);
  std::printf("ratio UPDATE IN / SQLite on file: %.2f (goal: at most %.0f)\n", listed.seconds / listed_file, kGoal);
  std::printf("%d UPDATEs by unique text over %llu rows, one script: %9.1f ms; SQLite on file %8.1f ms, "
              "in memory %7.1f ms\n",
              one_by_one, static_cast<unsigned long long>(kKeyedRows), updated.seconds * 1e3, update_file * 1e3,
              update_memory * 1e3);
  std::printf("ratio UPDATE / SQLite on file: %.2f (goal: at most %.0f)\n", updated.seconds / update_file, kGoal);
  if (one_by_one > 0) {
    std::printf("the same %d changes' documents written and synced by a C loop: %9.1f ms (%.2f ms each); without "
                "the store's write locks %9.1f ms (%.2f ms each)\n",
                one_by_one, floor_time * 1e3, floor_time * 1e3 / one_by_one, bare_floor * 1e3,
                bare_floor * 1e3 / one_by_one);
    std::printf("ratio UPDATE / the C loop's floor: %.2f (goal: at most %.1f)\n", updated.seconds / floor_time,
                kFloorGoal);
  }
  std::printf("DELETE of %llu rows by indexed number from %llu rows: %9.1f ms; SQLite on file %8.1f ms, "
              "in memory %7.1f ms\n",
              static_cast<unsigned long long>(deleted_rows), static_cast<unsigned long long>(big_rows),
              deleted.seconds * 1e3, delete_file * 1e3, delete_memory * 1e3);
  std::printf("ratio DELETE / SQLite on file: %.2f (goal: at most %.0f)\n", deleted.seconds / delete_file, kGoal);
  return 0;
}
