/*
 * Puts a report file's run log in order, drops repeats and trims it, and writes times in UTC with
 * a numeric offset. The small readers at the top accept JSON of any shape: a missing member or one
 * of another type gives nothing, which the comparison places first.
 */
#include "run_log.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

#include "tabrix-core/time/rfc3339.hpp"

namespace tabrix::qvrr {

namespace {

const core::json::Value* run_log_member(const core::json::Value& entry, std::string_view name) {
  const core::json::Object* object = entry.if_object();
  return object != nullptr ? object->find(name) : nullptr;
}

std::optional<std::string_view> started_at(const core::json::Value& entry) {
  const core::json::Value* v = run_log_member(entry, "startedAt");
  return v != nullptr ? v->if_text() : std::nullopt;
}

// Only what the JSON reader reads as an unsigned integer: a sign, fraction or exponent is no id.
std::optional<std::uint64_t> run_log_id(const core::json::Value& entry) {
  const core::json::Value* v = run_log_member(entry, "runLogId");
  const std::uint64_t* id = v != nullptr ? v->if_unsigned() : nullptr;
  return id != nullptr ? std::optional(*id) : std::nullopt;
}

}  // namespace

bool run_log_entry_less(const core::json::Value& a, const core::json::Value& b) {
  // std::optional orders nothing first; std::string_view compares as unsigned bytes.
  const auto start_a = started_at(a);
  const auto start_b = started_at(b);
  // Equal starts, two missing ones included, leave the decision to the id.
  if (start_a != start_b) return start_a < start_b;
  return run_log_id(a) < run_log_id(b);
}

void order_run_log(std::vector<core::json::Value>& entries) {
  std::ranges::stable_sort(entries, run_log_entry_less);
  // Static because the lambda returns a reference, which needs an object to refer to when the id
  // is missing.
  static const core::json::Value kNull;
  const auto id_of = [](const core::json::Value& entry) -> const core::json::Value& {
    const core::json::Value* v = run_log_member(entry, "runLogId");
    return v != nullptr ? *v : kNull;
  };
  // Compares neighbours only, so it relies on the sort: a run gathered twice has the same start
  // and id and ends up side by side.
  const auto kept_end = std::ranges::unique(entries, [&](const core::json::Value& kept, const core::json::Value& next) {
                          return id_of(kept) == id_of(next);
                        }).begin();
  entries.erase(kept_end, entries.end());
  // Trimmed after the repeats are gone, so they take no places. Of 250 entries the first 50 go,
  // those that sort earliest.
  if (entries.size() > kMaxRunLogEntries) {
    entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(kMaxRunLogEntries));
  }
}

std::string rfc3339_utc_text(std::chrono::sys_time<std::chrono::nanoseconds> time) {
  std::string text;
  core::write_rfc3339(text, core::UtcDateTime::from_sys_time(time));
  text.pop_back();  // the "Z" of the UTC form
  text += "+00:00";
  return text;
}

}  // namespace tabrix::qvrr
