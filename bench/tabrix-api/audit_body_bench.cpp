// The write-back audit body (POST /datasets/{id}/writeback/audit) of 20,000 entries, 16 MiB of
// JSON, read as the route reads it (`decode_json<AuditBody>`: every member checked against its
// description, texts, objects and instants converted) against Boost.JSON's parse of the same bytes
// into its own tree, turn by turn in one run.
//
// The typed read builds the entries' key, old and new objects as free values, as a parse does,
// and checks and converts every other member besides; goal: at least half of Boost.JSON's speed.

#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "paired_turns.hpp"
#include "bodies/writeback_bodies.hpp"
#include "tabrix-api/http/json_body.hpp"
#include "tabrix-core/json/form.hpp"

namespace {

namespace core = tabrix::core;
namespace json = tabrix::core::json;

constexpr std::size_t kEntries = 20'000;
constexpr std::size_t kBodyBytes = 16u << 20;
constexpr int kTurns = 20;

core::WritebackAuditEntry entry(std::size_t i, const std::string& message) {
  core::WritebackAuditEntry e;
  e.run_id = 1'000 + i / 50;
  e.at = *core::UtcDateTime::from_unix_millis(1'717'000'000'000 + static_cast<std::int64_t>(i) * 137);
  e.invoker_user_id = 7 + i % 5;
  e.author_user_id = 3;
  e.action_id = "act-" + std::to_string(i % 9);
  e.action_name = "Update order status";
  e.operation = i % 7 == 0 ? core::WriteOperation::Insert : core::WriteOperation::Update;
  e.target = "procedure";
  e.row_index = static_cast<std::uint32_t>(i % 50);
  e.key = json::Object{{"OrderId", json::Value(100'000 + i)}, {"Region", json::Value("North-West")}};
  json::Object old_values;
  json::Object new_values;
  for (int f = 0; f < 8; ++f) {
    const std::string name = "Field" + std::to_string(f);
    old_values.insert(name, f % 2 == 0 ? json::Value("previous value " + std::to_string(i + f))
                                       : json::Value(static_cast<double>(i) * 0.25 + f));
    new_values.insert(name, f % 2 == 0 ? json::Value("new value " + std::to_string(i * 3 + f))
                                       : json::Value(static_cast<std::int64_t>(i) - 5'000 + f));
  }
  e.old = std::move(old_values);
  e.new_ = std::move(new_values);
  if (i % 4 == 0) e.cleared = {"Comment", "Reviewer"};
  e.outcome = i % 11 == 0 ? core::WriteOutcome::NotFound : core::WriteOutcome::Ok;
  e.affected = e.outcome == core::WriteOutcome::Ok ? 1 : 0;
  e.message = message;
  return e;
}

tabrix::api::AuditBody body_with(const std::string& message) {
  tabrix::api::AuditBody body;
  body.entries.reserve(kEntries);
  for (std::size_t i = 0; i < kEntries; ++i) body.entries.push_back(entry(i, message));
  return body;
}

// The body's text, its messages padded so that it comes to 16 MiB.
const std::string& body_text() {
  static const std::string text = [] {
    const std::string bare = json::write_json_text(body_with(""));
    if (bare.size() >= kBodyBytes) return bare;
    const std::size_t pad = (kBodyBytes - bare.size()) / kEntries;
    std::string message;
    while (message.size() < pad) message += "the row was written as the action asked; ";
    message.resize(pad);
    return json::write_json_text(body_with(message));
  }();
  return text;
}

tabrix::bench::PairRow g_row{"decode_json<AuditBody> vs boost::json::parse"};

void BM_AuditBody(benchmark::State& state) {
  const std::string& text = body_text();
  auto check = tabrix::api::decode_json<tabrix::api::AuditBody>(text);
  if (!check || check->entries.size() != kEntries) {
    std::fprintf(stderr, "the audit body does not read back: %s\n", check ? "wrong count" : check.error().text.c_str());
    std::abort();
  }
  tabrix::bench::run_pair_turns(
      state, CLOCK_THREAD_CPUTIME_ID, g_row, text.size(),
      [&] {
        auto read = tabrix::api::decode_json<tabrix::api::AuditBody>(text);
        benchmark::DoNotOptimize(read);
      },
      [&] { benchmark::DoNotOptimize(boost::json::parse(text)); });
}

BENCHMARK(BM_AuditBody)->UseManualTime()->Iterations(kTurns)->Unit(benchmark::kMillisecond);

void print_summary() {
  if (g_row.ours_mbps == 0) return;
  std::printf("\nan audit body of %zu entries, %.1f MiB\n", kEntries,
              static_cast<double>(body_text().size()) / (1 << 20));
  std::printf("%-60s %9s %9s %7s\n", "pair (MB/s, median of turns)", "ours", "reference", "ratio");
  std::printf("%-60s %9.1f %9.1f %7.2f\n", g_row.what, g_row.ours_mbps, g_row.reference_mbps,
              g_row.ours_mbps / g_row.reference_mbps);
  std::printf("goal: ratio at least 0.50\n");
}

}  // namespace

int main(int argc, char** argv) { return tabrix::bench::run_paired_benchmarks(argc, argv, print_summary); }
