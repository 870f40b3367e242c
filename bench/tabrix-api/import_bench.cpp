// Importing 1,000,000 NDJSON rows with three filters (one on a combination of fields) into a
// dataset on the shared file store, the way the import request does it: the body arrives in
// 64 KiB pieces cut anywhere, the NDJSON reader turns complete lines into rows, each row goes into
// the pending import (which writes a chunk file every 8,192 rows and gathers the filters'
// postings, the body read on meanwhile), and the generation is published. Measured against zstd at level 3 compressing the
// same NDJSON bytes in the same process: the import parses, encodes, compresses and indexes those
// bytes, so the compressor alone is the floor it is measured against (its best of three runs).
//
// Counters: rows per second of each, "vs_zstd" (the import's time over zstd's), the NDJSON bytes,
// and the import's two halves: "fill_s" (every row handed to the pending import, chunk files
// written on the way) and "publish_s" (the last chunk, the index files, the manifest and the pins).
// The folder is $TABRIX_BENCH_DIR, else the system's temporary folder; every iteration publishes a
// new generation there.
//
// BM_ImportStages runs the same rows through the import's stages one by one, each timed on its
// own over the whole body (seconds, in the stage's counter): "read_s" the NDJSON reader turning
// pieces into checked rows, "records_s" a row into its record, "index_add_s" the filters' postings
// gathered a chunk and an index at a time, "chunk_json_s" the chunk payloads (records as JSON
// lines), "compress_s" their frames, "write_s" the chunk files created in the store,
// "index_files_s" the index frames encoded and written. Nothing is published there; the import's
// own "publish_s" covers that. Apart from those, over the body's lines cut beforehand, the import
// request's making of records from lines on its pool (`api::ndjson_import_records`), timed both
// ways in the same run: "lines_general_s" each line read into a row and the row into its record,
// "lines_direct_s" the plain lines read straight into their records (`core::RowLineReader`), and
// "direct_vs_general" the second over the first; each the best of three passes.
//
// BM_ImportOverHttp posts the same body to the import route of the API's own server on a loopback
// port, beside the in-process import of it, and times the HTTP path's stages (see there).
#include <benchmark/benchmark.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "bench_api_state.hpp"
#include "bench_library.hpp"
#include "platform/clock.hpp"
#include "run_awaitable.hpp"
#include "tabrix-api/http/server.hpp"
#include "tabrix-api/routes/api_routes.hpp"
#include "routes/datasets/handlers.hpp"
#include "tabrix-api/routes/datasets/import.hpp"
#include "tabrix-api/server/app.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-api/state/desktop_state.hpp"
#include "tabrix-core/storage/chunk.hpp"
#include "tabrix-core/storage/index_frame.hpp"
#include "tabrix-core/storage/manifest.hpp"
#include "tabrix-core/storage/operation.hpp"
#include "tabrix-core/storage/row_line.hpp"
#include "tabrix-engine/imports/import_publish.hpp"
#include "tabrix-engine/imports/imports.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-engine/views/index_rebuild.hpp"
#include "tabrix-store/json_document.hpp"
#include "tabrix-store/shared_file_store.hpp"
#include "tabrix-store/tenant_router.hpp"
#include "tabrix-testing/http_client.hpp"
#include "tabrix-testing/sales_schema.hpp"

namespace {

namespace asio = boost::asio;
using namespace tabrix;
using core::json::Object;

using tabrix::bench::run_until_answered;

constexpr std::uint64_t kTenant = 3;
constexpr std::uint64_t kDataset = 7;
constexpr std::size_t kRows = 1'000'000;
/// What one read of a request body typically hands over.
constexpr std::size_t kBodyPiece = 64 * 1024;

core::DatasetSchema sales_schema() { return core::test::sales_schema(kDataset); }

/// The body as a client sends it: 50 regions, amounts in cents, a year of days.
std::string sales_ndjson() {
  std::string out;
  out.reserve(kRows * 64);
  for (std::size_t i = 0; i < kRows; ++i) {
    fmt::format_to(std::back_inserter(out), R"({{"Region":"Region {}","Amount":{:.2f},"Day":"2024-{:02}-{:02}"}})",
                   i % 50, static_cast<double>((i * 7919) % 100'000) / 100.0, 1 + i % 12, 1 + i % 28);
    out.push_back('\n');
  }
  return out;
}

/// The body handed over in fixed pieces, as the server's reads would.
class PiecewiseBody final : public api::ByteChunkSource {
 public:
  explicit PiecewiseBody(std::string_view text) : text_(text) {}
  asio::awaitable<std::expected<std::optional<std::string>, std::string>> next_chunk() override {
    if (at_ >= text_.size()) co_return std::nullopt;
    const std::size_t n = std::min(kBodyPiece, text_.size() - at_);
    std::string piece(text_.substr(at_, n));
    at_ += n;
    co_return piece;
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

/// The rows of `body` into `pending` as the import request writes them, or (`one_by_one`) a call
/// per row as other callers do; false at the first refusal.
asio::awaitable<bool> fill(engine::Engine& engine, engine::PendingImport& pending, api::ByteChunkSource& body,
                           bool one_by_one) {
  if (!one_by_one) co_return (co_await api::write_ndjson_import_rows(engine, pending, body)).has_value();
  api::NdjsonRowReader reader(body);
  while (true) {
    auto batch = co_await reader.next_batch();
    if (!batch) co_return false;
    if (!*batch) co_return true;
    for (const Object& row : **batch)
      if (!co_await engine::write_import_chunks(engine, pending, row, std::nullopt)) co_return false;
  }
}

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point began) { return std::chrono::duration<double>(Clock::now() - began).count(); }

/// The dataset the imports go into, at its first version.
bool set_up_dataset(asio::io_context& io, const store::DocumentStore& store, engine::Engine& engine) {
  const core::DatasetManifest first = core::new_manifest(1, "first", engine::utc_now(engine));
  return run_until_answered(io, store::create_json(store, engine::dataset_schema_path(kTenant, kDataset), sales_schema())) &&
         run_until_answered(io, store::create_json(store, engine::dataset_manifest_path(kTenant, kDataset, 1), first)) &&
         run_until_answered(io, store::create_json(store, engine::dataset_pins_path(kTenant, kDataset), core::first_pins(first)));
}

/// Seconds spent in each stage of one pass over the body.
struct StageTimes {
  double read = 0;
  double records = 0;
  double index_add = 0;
  double chunk_json = 0;
  double compress = 0;
  double write = 0;
  double index_files = 0;
};

/// Creates `bytes` at `relative` in the dataset folder; false when the store refuses.
bool store_file(asio::io_context& io, engine::Engine& engine, std::string relative, std::string bytes) {
  auto made = engine.store().create_object(engine::dataset_subpath(kTenant, kDataset, relative), std::move(bytes));
  return run_until_answered(io, std::move(made)).has_value();
}

/// One chunk's payload, frame and file, each stage timed; false at the first failure.
bool stage_chunk(asio::io_context& io, engine::Engine& engine, std::uint32_t generation, std::size_t number,
                 const std::vector<core::Record>& records, StageTimes& times) {
  auto began = Clock::now();
  auto payload = core::chunk_payload(records);
  times.chunk_json += seconds_since(began);
  if (!payload) return false;
  began = Clock::now();
  auto frame = core::encode_frame(core::FrameKind::Chunk, *payload);
  times.compress += seconds_since(began);
  if (!frame) return false;
  began = Clock::now();
  const bool stored =
      store_file(io, engine, engine::chunk_file_path(generation, fmt::format("stage-{}", number)), std::move(frame->bytes));
  times.write += seconds_since(began);
  return stored;
}

/// One chunk's records added to the postings an index at a time, as the import's pool threads
/// add them (here one after the other).
void stage_postings(engine::IndexBuilder& indexes, const std::vector<core::Record>& records, StageTimes& times) {
  const auto began = Clock::now();
  const std::size_t count = indexes.ready_indexes();
  for (std::size_t i = 0; i < count; ++i) indexes.add_to(i, records);
  times.index_add += seconds_since(began);
}

/// The import's stages over `ndjson`, one after the other per piece and per chunk; false at the
/// first failure. The files go under `generation`, which no manifest names.
bool run_stages(asio::io_context& io, engine::Engine& engine, std::string_view ndjson, std::uint32_t generation,
                StageTimes& times) {
  const core::DatasetSchema schema = sales_schema();
  PiecewiseBody body(ndjson);
  api::NdjsonRowReader reader(body);
  engine::IndexBuilder indexes(schema.filters);
  std::vector<core::Record> pending;
  pending.reserve(engine::kImportChunkRecords);
  std::uint64_t next_id = 1;
  std::size_t chunks = 0;
  while (true) {
    auto began = Clock::now();
    auto batch = run_until_answered(io, reader.next_batch());
    times.read += seconds_since(began);
    if (!batch) return false;
    if (!*batch) break;
    for (const Object& row : **batch) {
      began = Clock::now();
      auto record = core::row_to_record(row, schema, next_id++);
      times.records += seconds_since(began);
      if (!record) return false;
      pending.push_back(std::move(*record));
      if (pending.size() < engine::kImportChunkRecords) continue;
      stage_postings(indexes, pending, times);
      if (!stage_chunk(io, engine, generation, chunks++, pending, times)) return false;
      pending.clear();
    }
  }
  stage_postings(indexes, pending, times);
  if (!pending.empty() && !stage_chunk(io, engine, generation, chunks++, pending, times)) return false;
  const auto began = Clock::now();
  auto frames = indexes.take_index_frames();
  if (!frames) return false;
  for (std::size_t i = 0; i < frames->size(); ++i) {
    const std::uint32_t filter = schema.filters[i].filter_id;
    if (!store_file(io, engine, engine::index_file_path(generation, filter, 1), std::move((*frames)[i].bytes))) return false;
  }
  times.index_files += seconds_since(began);
  return true;
}

/// The lines of `ndjson` as the import request's cutter hands them to its pool, chunk by chunk.
std::vector<api::NdjsonLines> cut_lines(asio::io_context& io, std::string_view ndjson) {
  PiecewiseBody body(ndjson);
  api::NdjsonLineCutter cutter(body);
  std::vector<api::NdjsonLines> out;
  while (auto lines = run_until_answered(io, cutter.next())) out.push_back(std::move(*lines));
  return out;
}

/// Seconds to make the records of every chunk's lines, directly where `direct` is given, the best of
/// three passes (the shared machine's noise is mostly added time); false when a line fails or a row
/// is refused.
bool time_line_records(const std::vector<api::NdjsonLines>& chunks, const core::DatasetSchema& schema,
                       const core::RowLineReader* direct, double& seconds) {
  double best = 0;
  for (int pass = 0; pass < 3; ++pass) {
    const auto began = Clock::now();
    std::size_t rows = 0;
    for (const api::NdjsonLines& lines : chunks) {
      api::NdjsonRecords records = api::ndjson_import_records(lines, schema, direct);
      if (records.refusal || records.failure) return false;
      rows += records.records.size();
      benchmark::DoNotOptimize(records);
    }
    const double took = seconds_since(began);
    if (rows != kRows) return false;
    best = pass == 0 ? took : std::min(best, took);
  }
  seconds += best;
  return true;
}

void BM_ImportStages(benchmark::State& state) {
  const std::string ndjson = sales_ndjson();
  BenchLibrary library("tabrix-import-stages-");
  engine::Engine& engine = *library.engine;
  const std::vector<api::NdjsonLines> chunks = cut_lines(library.io, ndjson);
  const core::DatasetSchema schema = sales_schema();
  const core::RowLineReader direct(schema);
  StageTimes times;
  double lines_general = 0;
  double lines_direct = 0;
  std::uint32_t generation = 1000;
  for (auto _ : state) {
    if (!run_stages(library.io, engine, ndjson, generation++, times) ||
        !time_line_records(chunks, schema, nullptr, lines_general) ||
        !time_line_records(chunks, schema, &direct, lines_direct)) {
      state.SkipWithError("a stage failed");
      return;
    }
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["read_s"] = times.read / iterations;
  state.counters["records_s"] = times.records / iterations;
  state.counters["index_add_s"] = times.index_add / iterations;
  state.counters["chunk_json_s"] = times.chunk_json / iterations;
  state.counters["compress_s"] = times.compress / iterations;
  state.counters["write_s"] = times.write / iterations;
  state.counters["index_files_s"] = times.index_files / iterations;
  state.counters["lines_general_s"] = lines_general / iterations;
  state.counters["lines_direct_s"] = lines_direct / iterations;
  state.counters["direct_vs_general"] = lines_direct / lines_general;
}
BENCHMARK(BM_ImportStages)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_ImportNdjsonAgainstZstd(benchmark::State& state) {
  const std::string ndjson = sales_ndjson();
  std::string compressed(ZSTD_compressBound(ndjson.size()), '\0');

  BenchLibrary library("tabrix-import-bench-");
  asio::io_context& io = library.io;
  engine::Engine& engine = *library.engine;
  if (!set_up_dataset(io, library.store, engine)) {
    state.SkipWithError("could not set up the dataset");
    return;
  }

  double import_seconds = 0;
  double zstd_seconds = 0;
  double publish_seconds = 0;
  std::uint64_t round = 0;
  for (auto _ : state) {
    const auto began = std::chrono::steady_clock::now();
    auto begun = run_until_answered(io, engine::import_into_dataset(engine, kTenant, kDataset, fmt::format("bench-{}", round++), 0));
    if (!begun || !std::holds_alternative<engine::PendingImport>(*begun)) {
      state.SkipWithError("the import did not begin");
      return;
    }
    engine::PendingImport pending = std::move(std::get<engine::PendingImport>(*begun));
    PiecewiseBody body(ndjson);
    if (!run_until_answered(io, fill(engine, pending, body, state.range(0) == 0))) {
      state.SkipWithError("a row was refused");
      return;
    }
    const auto filled = std::chrono::steady_clock::now();
    auto published = run_until_answered(io, engine::publish_import(engine, std::move(pending)));
    if (!published || published->record_count != kRows) {
      state.SkipWithError("the import did not publish every row");
      return;
    }
    const auto imported = std::chrono::steady_clock::now();
    // zstd's best of three: one run of the reference moves with the machine's load far more than
    // the import does, and its best is the hardest figure to be measured against.
    double zstd_best = 0;
    for (int run = 0; run < 3; ++run) {
      const auto zstd_began = std::chrono::steady_clock::now();
      const std::size_t size = ZSTD_compress(compressed.data(), compressed.size(), ndjson.data(), ndjson.size(), 3);
      if (ZSTD_isError(size) != 0) {
        state.SkipWithError("zstd refused the rows");
        return;
      }
      benchmark::DoNotOptimize(size);
      const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - zstd_began).count();
      zstd_best = run == 0 ? took : std::min(zstd_best, took);
    }
    import_seconds += std::chrono::duration<double>(imported - began).count();
    publish_seconds += std::chrono::duration<double>(imported - filled).count();
    zstd_seconds += zstd_best;
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["import_rows_per_s"] = static_cast<double>(kRows) * iterations / import_seconds;
  state.counters["zstd_rows_per_s"] = static_cast<double>(kRows) * iterations / zstd_seconds;
  state.counters["vs_zstd"] = import_seconds / zstd_seconds;
  state.counters["ndjson_bytes"] = static_cast<double>(ndjson.size());
  state.counters["fill_s"] = (import_seconds - publish_seconds) / iterations;
  state.counters["publish_s"] = publish_seconds / iterations;
}
// Argument 0: a call per row; 1: a call per batch of rows.
BENCHMARK(BM_ImportNdjsonAgainstZstd)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);

/// What a drain of the body at the import route saw: its pieces as they arrived and the time
/// they took.
struct Drained {
  bool metered = false;
  std::vector<std::string> pieces;
  double seconds = 0;
};

/// The pieces of `body` to its end into `out`, and the time they took; the reader's failure when
/// it fails.
template <class Body>
asio::awaitable<std::optional<std::string>> drain_pieces(Body& body, Drained& out) {
  out.pieces.clear();
  const auto began = Clock::now();
  while (true) {
    auto piece = co_await body.next_chunk();
    if (!piece) co_return std::move(piece.error());
    if (!*piece) break;
    out.pieces.push_back(std::move(**piece));
  }
  out.seconds = seconds_since(began);
  co_return std::nullopt;
}

/// The import route's body read to its end and kept, through `MeteredImportBody` when
/// `out->metered`, in place of the import.
api::RouteHandler draining_handler(const api::ApiState& state, std::shared_ptr<Drained> out) {
  return [limits = state.limits, out](api::RouteRequest& request) -> asio::awaitable<api::http::Response> {
    api::MeteredImportBody counted(request.body, *limits, kTenant);
    auto failed = out->metered ? co_await drain_pieces(counted, *out) : co_await drain_pieces(request.body, *out);
    if (failed) co_return api::http::text_response(400, api::http::kPlainText, std::move(*failed));
    co_return api::http::text_response(200, api::http::kPlainText, "drained");
  };
}

/// The pieces a server's reads handed over, handed over again.
class ReplayedBody final : public api::ByteChunkSource {
 public:
  explicit ReplayedBody(const std::vector<std::string>& pieces) : pieces_(pieces) {}
  asio::awaitable<std::expected<std::optional<std::string>, std::string>> next_chunk() override {
    if (at_ >= pieces_.size()) co_return std::nullopt;
    co_return pieces_[at_++];
  }

 private:
  const std::vector<std::string>& pieces_;
  std::size_t at_ = 0;
};

/// The API's server over a library on the shared file store, on a loopback port, its own thread
/// running it.
struct ImportServer {
  using Replacement = std::function<api::RouteHandler(const api::ApiState&)>;

  BenchFolder folder{"tabrix-import-http-"};
  std::shared_ptr<qvr::platform::BlockingPool> pool =
      std::make_shared<qvr::platform::BlockingPool>(qvr::platform::program_blocking_threads());
  asio::io_context setup;
  asio::io_context server_io;
  api::ApiState state;
  std::string key;
  std::shared_ptr<api::http::HttpServer> server;
  std::thread thread;

  /// `replace` makes the handler that stands in for the import route, when given.
  explicit ImportServer(const Replacement& replace = {})
      : state(tabrix::bench::bench_api_state(
            api::default_server_settings(),
            store::DocumentStore::routed(
                std::make_shared<store::TenantRouter>(store::SharedFileStore::open(folder.path).value()), pool),
            pool, server_io)) {
    key = api::make_launch_key(state.engine->token_source()).value();
    state.desktop->set_launch_key(key);
    state.desktop->set_desktop_principal(bench::bench_owner(kTenant));
    api::RouteHandlers handlers = api::api_route_handlers(state);
    if (replace) handlers[{api::Method::Post, "/datasets/{id}/import"}] = replace(state);
    auto app = api::build_app({state.settings, state.desktop, std::move(handlers), state.trust});
    server = api::http::HttpServer::start(
        asio::ip::tcp::acceptor(server_io, {asio::ip::make_address("127.0.0.1"), 0}), std::move(app.value()));
    thread = std::thread([this] { server_io.run(); });
  }
  ImportServer(const ImportServer&) = delete;
  ImportServer& operator=(const ImportServer&) = delete;
  ~ImportServer() {
    server->stop();
    thread.join();
  }

  /// POST /v1/datasets/{id}/import of `ndjson` on a new connection: the answer's status and body.
  [[nodiscard]] std::pair<int, std::string> post_import(const std::string& ndjson, std::uint64_t round) const {
    core::test::HttpClient client(server->port(), core::test::HttpClient::kNoWaitLimit);
    const std::string target = fmt::format("/v1/datasets/{}/import?owner={}&importId=http-{}", kDataset, kTenant, round);
    auto answer = client.exchange(
        {"POST", target, {{"Authorization", "Bearer " + key}, {"Content-Type", "application/x-ndjson"}}, ndjson});
    if (!answer) return {0, "no answer"};
    return {answer->status, std::move(answer->body)};
  }
};

/// The import of the 1,000,000 rows over HTTP against the real server (the import route on a
/// loopback port, its library on the shared file store), beside the same rows imported in process
/// a call per batch into the same engine in the same iteration: "http_rows_per_s",
/// "in_process_rows_per_s" and "http_vs_in_process" the ratio of their times (goals: at least
/// 1,000,000 rows a second over HTTP, a ratio of at most 1.5). Then the HTTP path's stages, each
/// on its own, on a second server whose import route only drains the body: "receive_s" the body's
/// bytes arriving at the route, "permits_s" the same through `MeteredImportBody` (byte permits
/// taken and given back a piece at a time), "pieces" how many reads handed them over and
/// "piece_bytes" their mean size; and over the pieces as they arrived, replayed in process,
/// "parse_chunk_s" the route's parsing, chunking, encoding and chunk files
/// (`write_ndjson_import_rows`) and "publish_s" the publication after it.
void BM_ImportOverHttp(benchmark::State& state) {
  const std::string ndjson = sales_ndjson();
  ImportServer served;
  engine::Engine& engine = *served.state.engine;
  if (!set_up_dataset(served.setup, engine.store(), engine)) {
    state.SkipWithError("could not set up the dataset");
    return;
  }
  auto drained = std::make_shared<Drained>();
  ImportServer drain([drained](const api::ApiState& api_state) { return draining_handler(api_state, drained); });

  double http_seconds = 0, local_seconds = 0, receive_seconds = 0, permit_seconds = 0, parse_seconds = 0,
         publish_seconds = 0;
  std::size_t pieces = 0;
  std::uint64_t round = 0;
  for (auto _ : state) {
    auto began = Clock::now();
    const auto [status, answer] = served.post_import(ndjson, round++);
    http_seconds += seconds_since(began);
    if (status != 200 || answer.find(fmt::format("\"recordCount\":{}", kRows)) == std::string::npos) {
      state.SkipWithError(fmt::format("the HTTP import answered {}: {}", status, answer.substr(0, 300)).c_str());
      return;
    }

    began = Clock::now();
    auto begun = run_until_answered(served.setup, engine::import_into_dataset(engine, kTenant, kDataset, fmt::format("local-{}", round), 0));
    if (!begun || !std::holds_alternative<engine::PendingImport>(*begun)) {
      state.SkipWithError("the in-process import did not begin");
      return;
    }
    PiecewiseBody body(ndjson);
    engine::PendingImport pending = std::move(std::get<engine::PendingImport>(*begun));
    if (!run_until_answered(served.setup, fill(engine, pending, body, false)) ||
        !run_until_answered(served.setup, engine::publish_import(engine, std::move(pending)))) {
      state.SkipWithError("the in-process import failed");
      return;
    }
    local_seconds += seconds_since(began);

    for (const bool metered : {false, true}) {
      drained->metered = metered;
      if (drain.post_import(ndjson, round).first != 200) {
        state.SkipWithError("the drain failed");
        return;
      }
      (metered ? permit_seconds : receive_seconds) += drained->seconds;
    }
    pieces += drained->pieces.size();

    began = Clock::now();
    begun = run_until_answered(served.setup, engine::import_into_dataset(engine, kTenant, kDataset, fmt::format("replay-{}", round), 0));
    if (!begun || !std::holds_alternative<engine::PendingImport>(*begun)) {
      state.SkipWithError("the replayed import did not begin");
      return;
    }
    ReplayedBody replayed(drained->pieces);
    pending = std::move(std::get<engine::PendingImport>(*begun));
    if (!run_until_answered(served.setup, api::write_ndjson_import_rows(engine, pending, replayed))) {
      state.SkipWithError("the replayed import failed");
      return;
    }
    parse_seconds += seconds_since(began);
    began = Clock::now();
    if (!run_until_answered(served.setup, engine::publish_import(engine, std::move(pending)))) {
      state.SkipWithError("the replayed import did not publish");
      return;
    }
    publish_seconds += seconds_since(began);
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["http_rows_per_s"] = static_cast<double>(kRows) * iterations / http_seconds;
  state.counters["in_process_rows_per_s"] = static_cast<double>(kRows) * iterations / local_seconds;
  state.counters["http_vs_in_process"] = http_seconds / local_seconds;
  state.counters["receive_s"] = receive_seconds / iterations;
  state.counters["permits_s"] = permit_seconds / iterations;
  state.counters["pieces"] = static_cast<double>(pieces) / iterations;
  state.counters["piece_bytes"] = static_cast<double>(ndjson.size()) * iterations / static_cast<double>(pieces);
  state.counters["parse_chunk_s"] = parse_seconds / iterations;
  state.counters["publish_s"] = publish_seconds / iterations;
}
BENCHMARK(BM_ImportOverHttp)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
