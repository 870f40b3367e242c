// The shell's answer to the entry page: the table's lookup, the decode into a buffer of its own,
// the page's policy hashes and its policy header, against the same stream found in a
// std::unordered_map and decoded by Brotli's one-shot call into a buffer reserved once; turn by
// turn in one run. Goal: at most 1.1 times the reference's time. Before the turns, the lookup and
// the hash list are run under the heap count, which must see no allocation.

#include <brotli/decode.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <vector>

#include "frontend_assets.hpp"
#include "paired_turns.hpp"
#include "shell/assets/asset_provider.hpp"
#include "shell/assets/security_policy.hpp"
#include "tabrix-testing/heap_count.hpp"

namespace {

using qvr::shell::AssetProvider;

constexpr std::string_view kPage = "/index.html";
constexpr int kTurns = 20000;

const qvr::shell::SecurityPolicy kPolicy{{{"connect-src", "'self' ipc: http://ipc.localhost http://127.0.0.1:*"},
                                          {"default-src", "'self'"},
                                          {"script-src", "'self'"},
                                          {"style-src", "'self' 'unsafe-inline'"}},
                                         {"style-src"}};

tabrix::bench::PairRow g_page{"/index.html: find_asset + policy_hashes_for + policy_header"};
tabrix::bench::PairRow g_font{"/fonts/DejaVuSansMono.ttf: find_asset"};
std::size_t g_allocations = 0;

// One pair of turns over the file under `key`: ours with the page's policy when `row` is the
// page's, the reference a map lookup and the one-shot decode.
void run_turns(benchmark::State& state, std::string_view key, tabrix::bench::PairRow& row) {
  const AssetProvider provider(qvr::shell::frontend_assets());
  const qvr::shell::AssetEntry* entry = provider.table().assets.find(key);
  const auto plain = provider.find_asset(key);
  if (entry == nullptr || !plain) {
    state.SkipWithError("the table has no decodable file under the key");
    return;
  }
  const bool page = &row == &g_page;

  const std::size_t before = tabrix::core::test::allocation_count();
  for (int i = 0; i < 1000; ++i) {
    benchmark::DoNotOptimize(provider.table().assets.find(key));
    benchmark::DoNotOptimize(provider.policy_hashes_for(key));
  }
  g_allocations += tabrix::core::test::allocation_count() - before;

  const std::unordered_map<std::string, std::string> map{
      {std::string(key), std::string(reinterpret_cast<const char*>(entry->data.data()), entry->data.size())}};
  std::vector<std::uint8_t> buffer(plain->size());
  tabrix::bench::run_pair_turns(
      state, CLOCK_THREAD_CPUTIME_ID, row, plain->size(),
      [&] {
        auto bytes = provider.find_asset(key);
        benchmark::DoNotOptimize(bytes);
        if (page) {
          std::string header = qvr::shell::policy_header(kPolicy, provider.policy_hashes_for(key));
          benchmark::DoNotOptimize(header);
        }
      },
      [&] {
        const auto found = map.find(std::string(key));
        std::size_t size = buffer.size();
        const auto result =
            BrotliDecoderDecompress(found->second.size(), reinterpret_cast<const std::uint8_t*>(found->second.data()),
                                    &size, buffer.data());
        benchmark::DoNotOptimize(result);
        benchmark::DoNotOptimize(buffer.data());
      });
}

void BM_EntryPage(benchmark::State& state) { run_turns(state, kPage, g_page); }
void BM_Font(benchmark::State& state) { run_turns(state, "/fonts/DejaVuSansMono.ttf", g_font); }

BENCHMARK(BM_EntryPage)->UseManualTime()->Iterations(kTurns)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Font)->UseManualTime()->Iterations(kTurns / 100)->Unit(benchmark::kMicrosecond);

void print_summary() {
  std::printf("\n%-60s %9s %9s %9s %11s\n", "ours vs a map + BrotliDecoderDecompress (MB/s, median)", "plain KB",
              "ours", "reference", "time ratio");
  for (const tabrix::bench::PairRow* row : {&g_page, &g_font}) {
    if (row->ours_mbps == 0) continue;
    std::printf("%-60s %9.1f %9.1f %9.1f %11.2f\n", row->what, row->megabytes * 1000, row->ours_mbps,
                row->reference_mbps, row->reference_mbps / row->ours_mbps);
  }
  std::printf("goal: a time ratio of at most 1.1\n");
  std::printf("allocations of 1000 table lookups and hash lists: %zu (goal: 0)\n", g_allocations);
}

}  // namespace

int main(int argc, char** argv) {
  const int status = tabrix::bench::run_paired_benchmarks(argc, argv, print_summary);
  return status != 0 ? status : g_allocations == 0 ? 0 : 1;
}
