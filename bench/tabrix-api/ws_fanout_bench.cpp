// One `recordsChanged` of 1,000 records fanned out by the socket hub's relay to 1,000 sockets
// that follow the dataset: 900 whose view admits every row and 100 row-filtered ones (a rule on a
// text field that admits half the records). Measured from the relay taking the bus message to the
// last frame written: each socket is an in-process handle whose queue a stand-in writer drains,
// writing a message as its JSON text and a shared text as it is, as the socket writer does.
//
// Printed after the run: p50 and p99 over the repeats, and the serializations one fan-out costs
// (texts built by the relay plus messages the writers serialized), which should be 1 + 100: one
// shared text for every unrestricted socket, one filtered message per restricted one.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/blocking_pool.hpp"
#include "platform/clock.hpp"
#include "platform/unbounded.hpp"
#include "platform/waker.hpp"
#include "access/caches.hpp"
#include "tabrix-api/ws/hub.hpp"
#include "ws/relay.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-store/document_store.hpp"

namespace {

using namespace tabrix;
using api::ws::OutboundItem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kSockets = 1'000;
constexpr std::size_t kFiltered = 100;
constexpr std::size_t kRecords = 1'000;
constexpr std::uint64_t kWorkspace = 3;
constexpr std::uint64_t kDataset = 40;

struct Summary {
  double p50_us = 0;
  double p99_us = 0;
  std::size_t serializations = 0;
  std::size_t bytes_written = 0;
};
std::optional<Summary> summary;

double percentile_us(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))] * 1e6;
}

std::shared_ptr<const core::RowObjects> changed_records() {
  auto rows = std::make_shared<core::RowObjects>();
  for (std::size_t i = 0; i < kRecords; ++i) {
    core::json::Object row;
    row.push_back_unchecked("__rowId", i + 1);
    row.push_back_unchecked("__version", 2);
    row.push_back_unchecked("Zone", std::string(i % 2 == 0 ? "north" : "south"));
    row.push_back_unchecked("Amount", static_cast<double>(i) * 1.25);
    row.push_back_unchecked("Note", std::string("changed by the bench"));
    rows->push_back(std::move(row));
  }
  return rows;
}

struct Fanout {
  Fanout() {
    const auto fields = std::make_shared<const std::vector<core::FieldDef>>(std::vector<core::FieldDef>{
        {1, "Zone", core::FieldType::Text}, {2, "Amount", core::FieldType::Number}, {3, "Note", core::FieldType::Text}});
    for (std::size_t i = 0; i < kSockets; ++i) {
      auto [sender, receiver] = qvr::platform::make_unbounded<OutboundItem>(io.get_executor());
      auto handle = std::make_shared<api::ws::SocketHandle>("c" + std::to_string(i), std::move(sender),
                                                            qvr::platform::make_waker(io.get_executor()), clock);
      core::Principal viewer;
      viewer.user_id = 10 + i;
      handle->set_socket_credential(viewer);
      api::ws::FollowedDataset view;
      if (i < kFiltered)
        view = api::ws::FollowedDataset{core::ValueRules{{core::ValueRule{{"Zone", {"north"}}}}}, false, fields};
      else
        view = api::ws::FollowedDataset{core::AllRows{}, false, nullptr};
      handle->with_state([&](api::ws::SocketState& s) {
        s.followed_datasets.insert({kWorkspace, kDataset});
        s.dataset_views[{kWorkspace, kDataset}] = view;
      });
      hub->register_socket(handle);
      hub->follow_dataset(kWorkspace, kDataset, handle->connection_id());
      queues.push_back(std::make_unique<qvr::platform::UnboundedReceiver<OutboundItem>>(std::move(receiver)));
      while (queues.back()->try_recv()) {
      }
    }
  }

  /// The writers: every queue drained, each item written out. The serializations and the bytes.
  std::pair<std::size_t, std::size_t> write_all() {
    std::set<const std::string*> shared;
    std::size_t serialized = 0;
    std::size_t bytes = 0;
    for (auto& queue : queues) {
      while (auto item = queue->try_recv()) {
        if (const auto* msg = std::get_if<api::ws::ServerMsg>(&*item)) {
          const std::string frame = api::ws::write_server_msg(*msg);
          benchmark::DoNotOptimize(frame.data());
          bytes += frame.size();
          ++serialized;
        } else if (const auto* text = std::get_if<api::ws::SharedText>(&*item)) {
          shared.insert(text->get());
          bytes += (*text)->size();
        }
      }
    }
    return {serialized + shared.size(), bytes};
  }

  boost::asio::io_context io;
  std::shared_ptr<qvr::platform::BlockingPool> pool = std::make_shared<qvr::platform::BlockingPool>(1);
  std::shared_ptr<engine::Engine> engine = engine::new_engine(store::DocumentStore::memory(pool), {}, qvr::platform::real_clock());
  api::AccessCaches caches{engine, std::chrono::hours(1)};
  std::shared_ptr<qvr::platform::Clock> clock = qvr::platform::real_clock();
  std::shared_ptr<api::ws::WsHub> hub = std::make_shared<api::ws::WsHub>(clock);
  std::vector<std::unique_ptr<qvr::platform::UnboundedReceiver<OutboundItem>>> queues;
};

void BM_RecordsChangedFanout(benchmark::State& state) {
  Fanout fanout;
  const core::BusMsg msg = core::bus::Engine{core::events::RecordsChanged{kWorkspace, kDataset, 2, 17, changed_records()}};
  std::vector<double> latencies;
  Summary out;
  for (auto _ : state) {
    const auto start = Clock::now();
    api::ws::relay_bus_message(*fanout.hub, msg, fanout.caches);
    const auto [serialized, bytes] = fanout.write_all();
    latencies.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    out.serializations = serialized;
    out.bytes_written = bytes;
  }
  out.p50_us = percentile_us(latencies, 0.50);
  out.p99_us = percentile_us(latencies, 0.99);
  state.counters["serializations"] = static_cast<double>(out.serializations);
  summary = out;
}
BENCHMARK(BM_RecordsChangedFanout)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nrecordsChanged of %zu records to %zu sockets (%zu row-filtered), relay to last frame written\n",
              kRecords, kSockets, kFiltered);
  if (!summary) {
    std::printf("(not run)\n");
    return 0;
  }
  std::printf("%10s %10s %16s %14s\n", "p50 ms", "p99 ms", "serializations", "bytes written");
  std::printf("%10.2f %10.2f %16zu %14zu   (expected serializations: 1 + %zu)\n", summary->p50_us / 1000,
              summary->p99_us / 1000, summary->serializations, summary->bytes_written, kFiltered);
  return 0;
}
