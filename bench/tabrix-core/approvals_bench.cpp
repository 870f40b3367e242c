// A connection's approvals document of 200 saved query texts with five findings each and 1,000
// write actions waiting for approval, as the desktop meets it: the stored text (the record with
// "connectionId" first) read into the approvals record and its body read as the typed document,
// then the document written compactly, the reply of the approval commands. The reference, turn by
// turn in the same run, is Boost.JSON's parse of the same stored bytes into its tree and its
// serialize of that tree.
//
// Ours checks and converts every member (hashes, counts, RFC 3339 instants to UTC) where the
// reference only builds a tree; goal: our read and write together within 3x of Boost.JSON's time
// (a ratio of our MB/s to its MB/s of at least 0.33).

#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "paired_turns.hpp"
#include "tabrix-core/desktop/connection_approvals.hpp"
#include "qvr-connect/desktop/connection_writeback.hpp"
#include "tabrix-core/json/date_time_form.hpp"
#include "tabrix-core/json/form.hpp"

namespace {

namespace core = tabrix::core;
namespace json = tabrix::core::json;

constexpr std::size_t kTexts = 200;
constexpr std::size_t kFindingsPerText = 5;
constexpr std::size_t kPending = 1'000;
constexpr int kTurns = 30;

std::string hex_hash(std::size_t seed) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(64, '0');
  std::uint64_t x = seed * 0x9e3779b97f4a7c15ull + 1;
  for (char& c : out) {
    x ^= x >> 31;
    x *= 0xbf58476d1ce4e5b9ull;
    c = kDigits[x >> 60];
  }
  return out;
}

core::UtcDateTime at(std::size_t seconds, std::uint32_t nanos) {
  return core::UtcDateTime::from_unix_seconds(1'714'550'400 + static_cast<std::int64_t>(seconds), nanos).value();
}

qvr::connect::ConnectionWriteback document() {
  qvr::connect::ConnectionWriteback doc;
  for (std::size_t i = 0; i < kTexts; ++i) {
    qvr::connect::LocalText t;
    t.id = i + 1;
    t.name = "Open orders of region " + std::to_string(i);
    t.kind = i % 4 == 0 ? "write" : "read";
    t.text = "select o.id, o.region, o.amount, o.note from sales.orders o where o.region = @region and o.day >= @from"
             " -- text " + std::to_string(i);
    t.parameters = {core::TextParameter{"@region", core::ValueType::Text, false, std::nullopt, true, std::nullopt},
                    core::TextParameter{"@from", core::ValueType::Date, false, std::nullopt, false,
                                        json::Value("2024-01-01")}};
    t.text_hash = hex_hash(i);
    t.review_state = i % 3 == 0 ? "pendingReview" : "approved";
    for (std::size_t f = 0; f < kFindingsPerText; ++f)
      t.findings.push_back(qvr::connect::Finding{f % 2 == 0 ? "unparameterisedUserValue" : "commentTrick",
                                         f % 3 == 0 ? "review" : "warn", f + 1, "o.region = 'north' -- \"x\""});
    t.statement_kind = "select";
    t.rules_version = 1;
    t.updated_at = at(i * 61, static_cast<std::uint32_t>(i % 7) * 125'000'000);
    t.typed = i % 5 == 0;
    doc.texts.push_back(std::move(t));
    doc.approved_texts.push_back(qvr::connect::ApprovedText{i + 1, hex_hash(i), i % 2 == 0 ? std::optional(at(i, 0)) : std::nullopt});
  }
  for (std::size_t i = 0; i < kPending; ++i) {
    qvr::connect::PendingAction a;
    a.action_id = hex_hash(i + 10'000).substr(0, 32);
    a.action_hash = hex_hash(i + 20'000);
    a.summary = "update table sales.orders";
    a.action_name = "Close order " + std::to_string(i);
    a.operation = "update";
    a.target_kind = "table";
    a.object = "sales.orders";
    a.statement = "UPDATE sales.orders SET status = @status, note = @note WHERE id = @id";
    a.parameters = {"@status ← new.status", "@note ← new.note", "@id ← key.id"};
    a.owner = 40;
    a.dataset_id = 7 + i % 13;
    a.first_seen_at = at(i * 17, 0);
    a.last_seen_at = at(i * 17 + 5, 250'000'000);
    doc.pending_actions.push_back(std::move(a));
  }
  for (std::size_t i = 0; i < 50; ++i)
    doc.approved_actions.push_back(qvr::connect::ApprovedAction{hex_hash(i + 30'000).substr(0, 32), hex_hash(i + 40'000),
                                                        "delete table sales.orders", at(i * 3, 1000)});
  return doc;
}

// The document as the engine stores it: "connectionId" first, the body's members beside it.
const std::string& stored_text() {
  static const std::string text = [] {
    auto stored = core::write_connection_approvals("c1", json::write_json_value(document()));
    if (!stored) std::abort();
    return *stored;
  }();
  return text;
}

tabrix::bench::PairRow g_row{"stored approvals read + compact write vs boost parse + serialize"};

void BM_ApprovalsReadWrite(benchmark::State& state) {
  const std::string& text = stored_text();
  const auto read_and_write = [&] {
    auto record = json::read_json_text<core::ApprovalsDoc>(text);
    if (!record) std::abort();
    auto doc = qvr::connect::read_connection_writeback(record->body);
    if (!doc) std::abort();
    std::string reply = json::write_json_text(*doc);
    benchmark::DoNotOptimize(reply);
  };
  {
    auto record = json::read_json_text<core::ApprovalsDoc>(text);
    if (!record) std::abort();
    auto doc = qvr::connect::read_connection_writeback(record->body);
    if (!doc || doc->texts.size() != kTexts || doc->pending_actions.size() != kPending ||
        json::write_json_text(*doc) != R"({)" + text.substr(text.find(',') + 1)) {
      std::fprintf(stderr, "the approvals document does not read back whole\n");
      std::abort();
    }
  }
  tabrix::bench::run_pair_turns(state, CLOCK_THREAD_CPUTIME_ID, g_row, text.size(), read_and_write, [&] {
    const boost::json::value tree = boost::json::parse(text);
    std::string out = boost::json::serialize(tree);
    benchmark::DoNotOptimize(out);
  });
}

BENCHMARK(BM_ApprovalsReadWrite)->UseManualTime()->Iterations(kTurns)->Unit(benchmark::kMillisecond);

void print_summary() {
  if (g_row.ours_mbps == 0) return;
  std::printf("\nan approvals document of %zu texts (%zu findings each) and %zu waiting actions, %.2f MiB\n", kTexts,
              kFindingsPerText, kPending, static_cast<double>(stored_text().size()) / (1 << 20));
  std::printf("%-66s %9s %9s %7s\n", "pair (MB/s, median of turns)", "ours", "reference", "ratio");
  std::printf("%-66s %9.1f %9.1f %7.2f\n", g_row.what, g_row.ours_mbps, g_row.reference_mbps,
              g_row.ours_mbps / g_row.reference_mbps);
  std::printf("goal: within 3x of the reference's time (ratio at least 0.33)\n");
}

}  // namespace

int main(int argc, char** argv) { return tabrix::bench::run_paired_benchmarks(argc, argv, print_summary); }
