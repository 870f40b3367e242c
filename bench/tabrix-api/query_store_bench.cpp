// Workbench temp tables through a real redis-server on a loopback port: a table of 1,000,000
// cells (100,000 rows of 10 columns) stored with `temps_put` (packing, the three quotas' reads,
// the write pipeline) and read back with `temps_read` (the two reads and the unpacking), in MB/s
// of packed data; measured against the same bytes moved directly (pack_temp_rows then one SET;
// one GET then unpack_temp_rows) on the same connection, so the ratio is what the store itself
// adds. Wall-clock time: the Redis half is round trips and copies, not CPU alone.
//
// Needs `redis-server` (and `redis-cli`) on the PATH and is skipped, saying so, without them.

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "platform/random.hpp"
#include "run_awaitable.hpp"
#include "query/store.hpp"
#include "query/temp_store.hpp"
#include "tabrix-testing/redis_server.hpp"

namespace {

namespace asio = boost::asio;
using namespace tabrix;
using formula::FormulaValue;

constexpr std::size_t kRows = 100'000;
constexpr std::size_t kColumns = 10;
const char* const kRegions[] = {"north", "south", "east", "west", "central"};

std::optional<core::test::RedisServer> redis_server;  // started before any thread, kept for the run

struct Rate {
  double mb_per_s = 0;
};
// Each stays empty until `finish` fills it, so a benchmark that was skipped, failed or filtered
// out can be told from one that measured. The library may call a benchmark function several times
// while it settles on an iteration count; each complete call overwrites the value and the last one
// is printed.
std::optional<Rate> store_put, direct_put, store_read, direct_read;

// The cells come from a xorshift generator with a fixed seed, so every run packs the same table
// and rates can be compared between runs.
query::TempRows bench_rows() {
  std::vector<query::Row> rows;
  rows.reserve(kRows);
  // The seed must not be zero: shifts and XORs of zero give zero, and every row would then draw
  // the same values.
  std::uint64_t mix = 0x9e3779b97f4a7c15ULL;
  for (std::size_t r = 0; r < kRows; ++r) {
    mix ^= mix << 13;
    mix ^= mix >> 7;
    mix ^= mix << 17;
    query::Row row;
    row.reserve(kColumns);
    row.push_back(FormulaValue::number(static_cast<double>(r)));
    row.push_back(FormulaValue::number(static_cast<double>(mix % 1'000'000) / 100.0));
    row.push_back(FormulaValue::text("customer-" + std::to_string(mix % 50'000)));
    row.push_back(FormulaValue::boolean(mix % 3 == 0));
    // Rows 0, 7, 14 and so on are blank here, so this column mixes blanks with numbers.
    row.push_back(r % 7 == 0 ? FormulaValue::blank() : FormulaValue::number(static_cast<double>(mix % 97)));
    row.push_back(FormulaValue::text(kRegions[mix % 5]));
    row.push_back(FormulaValue::number(static_cast<double>(mix % 10'000) * 0.25));
    // 10 + mix % 18 stays within 10 to 27, so the day always has two digits and exists in March.
    row.push_back(FormulaValue::text("2024-03-" + std::to_string(10 + mix % 18) + "T10:00:00"));
    // The shift leaves 24 bits, at most 16,777,215, which a double holds exactly.
    row.push_back(FormulaValue::number(static_cast<double>(mix >> 40)));
    row.push_back(FormulaValue::text(std::to_string(mix)));
    rows.push_back(std::move(row));
  }
  return query::TempRows(std::move(rows));
}

// Built on the first call and shared by reference afterwards, so generating the table is paid for
// once.
const query::TempRows& rows() {
  static const query::TempRows made = bench_rows();
  return made;
}

// The count must match the ten cells `bench_rows` pushes per row.
std::vector<core::Column> columns() {
  std::vector<core::Column> out;
  for (std::size_t c = 0; c < kColumns; ++c) out.push_back({"c" + std::to_string(c), core::ColumnType::Any, {}});
  return out;
}

// One store and one connection on `io`, a session open; at the end the store's tasks run out
// before the context goes.
struct Rig {
  // Declared first and so destroyed last, after the store whose client was built on its executor.
  asio::io_context io;
  std::stop_source stop;
  std::shared_ptr<api::QueryStore> store;
  Rig() {
    qvr::platform::RedisOptions options{*qvr::platform::parse_redis_url(redis_server->url()),
                                        std::chrono::milliseconds(10'000)};
    store = api::new_query_store(qvr::platform::RedisClient(io.get_executor(), options, qvr::platform::real_clock()),
                                 api::QuerySettings{}, qvr::platform::real_clock(), *qvr::platform::entropy_random(),
                                 stop.get_token());
    (void)bench::run_until_answered(io, api::put_query_session(*store, "bench", 7, 3, std::nullopt));
  }
  // The order matters: the stop is requested and this reference dropped before the context runs
  // again, so that the remaining tasks can finish. `restart` is needed because a context that has
  // run out of work returns from `run` at once. `run` returns only when no work is left, so a task
  // that ignored the stop would hang here.
  ~Rig() {
    stop.request_stop();
    store.reset();
    io.restart();
    io.run();
  }
  const qvr::platform::RedisClient& redis() const { return *store->redis(); }
};

// Megabytes are decimal: 50 MB packed over 4 iterations in 2 seconds gives 100 MB/s.
void finish(benchmark::State& state, std::uint64_t packed, double seconds, std::optional<Rate>& out) {
  const double bytes = static_cast<double>(packed) * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["packed_MB"] = static_cast<double>(packed) / 1e6;
  out = Rate{bytes / 1e6 / seconds};
}

// Sums only the time spent inside `body`, apart from the library's own clock. A body that returns
// false ends the benchmark with an error and leaves `out` as it was.
template <class Body>
void timed(benchmark::State& state, std::uint64_t packed, std::optional<Rate>& out, Body body) {
  if (!redis_server) return state.SkipWithError("redis-server is not installed");
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!body()) return state.SkipWithError("a store call failed");
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  finish(state, packed, seconds, out);
}

// Callers pass this as an argument to `timed`, so the table is built and packed once before any
// clock starts.
std::uint64_t packed_size() {
  static const std::uint64_t size = api::pack_temp_rows(rows()).size();
  return size;
}

void BM_StorePut(benchmark::State& state) {
  // Checked here as well as in `timed`, because the `Rig` constructor already dereferences
  // `redis_server`.
  if (!redis_server) return state.SkipWithError("redis-server is not installed");
  Rig rig;
  const auto cols = columns();
  timed(state, packed_size(), store_put, [&] {
    return bench::run_until_answered(rig.io, api::temps_put(*rig.store, 7, "bench", "t", cols, rows(), {})).has_value();
  });
}
// Real time decides the iteration count, since waiting for Redis uses little CPU time.
BENCHMARK(BM_StorePut)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DirectPut(benchmark::State& state) {
  if (!redis_server) return state.SkipWithError("redis-server is not installed");
  Rig rig;
  timed(state, packed_size(), direct_put, [&] {
    // Packing happens inside the timed body, to match the packing `temps_put` does.
    std::vector<std::string> set{"SET", "direct", api::pack_temp_rows(rows())};
    return bench::run_until_answered(rig.io, rig.redis().command(std::move(set))).has_value();
  });
}
BENCHMARK(BM_DirectPut)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StoreRead(benchmark::State& state) {
  if (!redis_server) return state.SkipWithError("redis-server is not installed");
  Rig rig;
  // Stored once outside the timing; each iteration then reads the same table.
  if (!bench::run_until_answered(rig.io, api::temps_put(*rig.store, 7, "bench", "t", columns(), rows(), {})))
    return state.SkipWithError("the table was not stored");
  timed(state, packed_size(), store_read, [&] {
    auto read = bench::run_until_answered(rig.io, api::temps_read(*rig.store, 7, "bench", "t"));
    // Each layer is tested before the next is dereferenced, and a short table counts as a failure.
    return read && *read && (*read)->rows && (*read)->rows->size() == kRows;
  });
}
BENCHMARK(BM_StoreRead)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DirectRead(benchmark::State& state) {
  if (!redis_server) return state.SkipWithError("redis-server is not installed");
  Rig rig;
  std::vector<std::string> set{"SET", "direct", api::pack_temp_rows(rows())};
  (void)bench::run_until_answered(rig.io, rig.redis().command(std::move(set)));
  timed(state, packed_size(), direct_read, [&] {
    std::vector<std::string> get{"GET", "direct"};
    auto reply = bench::run_until_answered(rig.io, rig.redis().command(std::move(get)));
    if (!reply) return false;
    auto unpacked = api::unpack_temp_rows(reply->text);
    return unpacked && unpacked->size() == kRows;
  });
}
BENCHMARK(BM_DirectRead)->Unit(benchmark::kMillisecond)->UseRealTime();

// The ratio is store over direct: 80 against 100 MB/s prints 0.80, and below 1 the store is
// slower. Both rates are needed, so a filter that runs one side prints "(not run)".
void print_pair(const char* what, const std::optional<Rate>& ours, const std::optional<Rate>& direct) {
  if (!ours || !direct) {
    std::printf("%-6s %12s\n", what, "(not run)");
    return;
  }
  std::printf("%-6s %12.1f %12.1f %8.2f\n", what, ours->mb_per_s, direct->mb_per_s, ours->mb_per_s / direct->mb_per_s);
}

}  // namespace

int main(int argc, char** argv) {
  if (core::test::RedisServer::installed())
    redis_server.emplace();
  else
    std::printf("redis-server is not installed: the benchmarks are skipped\n");
  // `Initialize` removes the flags it knows from `argv`, so whatever remains is reported as
  // unrecognized.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Packing needs no server, so the size is printed even when the benchmarks were skipped.
  std::printf("\ntemp table of %zu cells through redis, MB/s of packed data (%.1f MB packed)\n", kRows * kColumns,
              static_cast<double>(packed_size()) / 1e6);
  std::printf("%-6s %12s %12s %8s\n", "", "store", "direct", "ratio");
  print_pair("put", store_put, direct_put);
  print_pair("read", store_read, direct_read);
  // Each `Rig` lived inside a benchmark function and is gone by now, so the server is destroyed
  // after its clients and before static destruction.
  redis_server.reset();
  return 0;
}
