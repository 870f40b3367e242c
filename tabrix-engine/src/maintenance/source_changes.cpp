/*
 * Compares the stamps that on-change refresh jobs recorded for their sources with the current ones
 * and marks the jobs that fell behind. The jobs document is read twice: a first read collects job
 * names and source ids, the current stamps are fetched outside any update, and the edit then
 * applies them to a fresh document. Jobs and sources may change between the two reads, so the edit
 * looks up each job again and passes over sources it has no stamp for.
 */
#include "maintenance/source_changes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <utility>
#include <variant>
#include <vector>

#include "tabrix-core/source/schedule.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-engine/updates/document_update.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/maintenance/query_refresh_jobs.hpp"
#include "tabrix-engine/maintenance/tenant_jobs.hpp"

namespace tabrix::engine {
namespace {

namespace asio = boost::asio;
using core::JobEntry;
using core::JobsDocument;

// Tests only that an id is present, so a job name with dataset id 0 counts as well.
bool is_on_change_refresh_job(std::string_view name, const JobEntry& entry) {
  return std::holds_alternative<core::schedule::OnChange>(entry.schedule) && query_refresh_job_dataset(name);
}

// Marks `entry` when one of its sources moved; whether it became due now. Empty recorded stamps
// take the current one on the way.
bool note_source_stamps(JobEntry& entry, const SourceStamps& current, const core::UtcDateTime& now) {
  bool changed = false;
  for (auto& [source, recorded] : entry.sources) {
    const auto stamp = current.find(source);
    // A source without a current stamp keeps its recorded one and does not count as moved.
    if (stamp == current.end()) continue;
    if (recorded.empty())
      recorded = stamp->second;
    else if (recorded != stamp->second)
      changed = true;
  }
  // Empty stamps filled in above are still written when this gives false, because
  // `update_tenant_jobs` compares whole documents.
  if (!changed || entry.changed_at) return false;
  entry.changed_at = now;
  const auto due = core::next_due_time(entry.schedule, entry.last_run_at, entry.changed_at, now);
  // Only ever brings the run forward: a job already due sooner keeps its time.
  if (due && (!entry.next_due_at || *due < *entry.next_due_at)) entry.next_due_at = due;
  return true;
}

}  // namespace

// Stamps are compared as plain text, so another spelling of the same instant would make recorded
// stamps differ and mark their jobs as changed.
std::string manifest_change_stamp(const core::DatasetManifest& manifest) {
  std::string out = fmt::format("{}:{}:", manifest.generation, manifest.next_seq);
  if (manifest.last_import_at) {
    core::write_rfc3339(out, *manifest.last_import_at);
    out.pop_back();  // the "Z" of UTC
    out += "+00:00";
  }
  return out;
}

std::optional<std::uint64_t> query_refresh_job_dataset(std::string_view name) noexcept {
  if (!name.starts_with(kQueryRefreshJobPrefix)) return std::nullopt;
  // Leading zeros pass, so "007" gives 7; of two plus signs the second is refused as a non-digit.
  std::string_view digits = name.substr(kQueryRefreshJobPrefix.size());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t id = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so `id` never wraps: with `id` at 1844674407370955161 a next digit
    // 5 gives exactly UINT64_MAX, while a 6 is refused.
    if (id > (UINT64_MAX - digit) / 10) return std::nullopt;
    id = id * 10 + digit;
  }
  return id;
}

asio::awaitable<std::expected<std::uint64_t, EngineError>> detect_source_changes(Engine& engine, std::uint64_t tenant) {
  auto read = co_await load_json_document<JobsDocument>(engine.store(), tenant_jobs_path(tenant));
  if (!read) co_return std::unexpected(std::move(read.error()));
  std::vector<std::string> jobs;
  std::vector<std::uint64_t> sources;
  for (const auto& [name, entry] : *read) {
    if (!is_on_change_refresh_job(name, entry)) continue;
    jobs.push_back(name);
    for (const auto& source : entry.sources) sources.push_back(source.first);
  }
  // Each source is read once, however many jobs list it.
  std::sort(sources.begin(), sources.end());
  sources.erase(std::unique(sources.begin(), sources.end()), sources.end());
  auto current = co_await query_refresh_job_entry(engine, tenant, sources);
  if (!current) co_return std::unexpected(std::move(current.error()));

  const core::UtcDateTime now = utc_now(engine);
  std::uint64_t marked = 0;
  auto noted = co_await update_tenant_jobs(engine, tenant, [&](JobsDocument& fresh) {
    // The edit can run again on a newer document after a lost race, so the count starts over each
    // time.
    marked = 0;
    for (const std::string& name : jobs) {
      const auto found = fresh.find(name);
      if (found == fresh.end() || !is_on_change_refresh_job(name, found->second)) continue;
      if (note_source_stamps(found->second, *current, now)) ++marked;
    }
  });
  if (!noted) co_return std::unexpected(std::move(noted.error()));
  co_return marked;
}

}  // namespace tabrix::engine
