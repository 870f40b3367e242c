#include "tabrix-engine/live/zororuds.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "tabrix-engine/catalog/document_update.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-store/json_document.hpp"

namespace tabrix::engine {
namespace {

namespace asio = boost::asio;

std::optional<std::uint64_t> unsigned_member(const core::json::Object& record, std::string_view name) {
  const core::json::Value* value = record.find(name);
  if (value == nullptr) return std::nullopt;
  if (const auto* u = value->if_unsigned()) return *u;
  return std::nullopt;
}

bool belongs(const core::IndexEntry& entry, const ZororudIndexKey& key) {
  if (const auto* user = std::get_if<ZororudIndexKey::ByUser>(&key.key)) return entry.user_id == user->user;
  return month_log_path(entry.created_at) == std::get<ZororudIndexKey::ByMonth>(key.key).month;
}

// Newest first; among equal times the larger id first.
bool newer_first(const core::IndexEntry& a, const core::IndexEntry& b) {
  if (a.created_at != b.created_at) return a.created_at > b.created_at;
  return a.zororud_id > b.zororud_id;
}

}  // namespace

std::string question_record_path(std::uint64_t tenant, std::uint64_t question) {
  return fmt::format("u{}/zororuds/{}.json", tenant, question);
}

std::string questions_month_path(std::uint64_t tenant, std::string_view month) {
  return fmt::format("{}/{}.json", fmt::format("u{}/zororuds/by-month", tenant), month);
}

std::string zororud_index_path(std::uint64_t tenant, const ZororudIndexKey& key) {
  if (const auto* user = std::get_if<ZororudIndexKey::ByUser>(&key.key)) {
    return fmt::format("u{}/zororuds/by-user/{}.json", tenant, user->user);
  }
  return questions_month_path(tenant, std::get<ZororudIndexKey::ByMonth>(key.key).month);
}

std::string month_log_path(const core::UtcDateTime& at) {
  return fmt::format("{:04}-{:02}", at.wall().year(), at.wall().month());
}

std::expected<core::IndexEntry, std::string> parse_question_record(const core::json::Value& record) {
  const core::json::Object* object = record.if_object();
  if (object == nullptr) return std::unexpected("an zororud is a JSON object");
  core::IndexEntry entry;
  auto id = unsigned_member(*object, "zororudId");
  if (!id) return std::unexpected("zororudId is missing");
  auto user = unsigned_member(*object, "userId");
  if (!user) return std::unexpected("userId is missing");
  const core::json::Value* created = object->find("createdAt");
  std::optional<std::string_view> created_text = created == nullptr ? std::nullopt : created->if_text();
  auto at = !created_text ? std::unexpected(std::string()) : core::parse_rfc3339_utc(*created_text);
  if (!at) return std::unexpected("createdAt is missing or not a date-time");
  entry.zororud_id = *id;
  entry.user_id = *user;
  entry.created_at = *at;
  return entry;
}

asio::awaitable<store::StoreResult<std::optional<core::json::Value>>> read_question_record(
    const store::DocumentStore& store, std::uint64_t tenant, std::uint64_t question) {
  std::string path = question_record_path(tenant, question);
  auto got = co_await store::get_json<core::json::Value>(store, std::move(path));
  if (!got) co_return std::unexpected(std::move(got.error()));
  if (!*got) co_return std::nullopt;
  co_return std::move((*got)->document);
}

std::chrono::milliseconds zororud_retry_delay(Random& random, unsigned attempt) {
  const auto jitter = random_below(random, 7);
  return std::chrono::milliseconds(2 * std::min(attempt, 10U) + jitter);
}

asio::awaitable<void> zororud_retry_pause(Engine& engine, unsigned attempt) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(zororud_retry_delay(engine.random(), attempt));
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<std::expected<void, EngineError>> update_zororud_index(Engine& engine, std::uint64_t tenant,
                                                                      std::uint64_t question, ZororudIndexKey key) {
  // The record is read after the index on every attempt: a write over the version read then
  // carries a record at least as new as any writer that changed the index before it.
  auto bring_in_line = [&](core::ZororudIndex& index) -> asio::awaitable<std::expected<DocumentChange, EngineError>> {
    auto record = co_await read_question_record(engine.store(), tenant, question);
    if (!record) co_return std::unexpected(EngineError::from_store(std::move(record.error())));
    std::optional<core::IndexEntry> entry;
    if (*record) {
      auto parsed = parse_question_record(**record);
      if (parsed && belongs(*parsed, key)) entry = std::move(*parsed);
    }
    const core::ZororudIndex before = index;
    std::erase_if(index.entries, [&](const core::IndexEntry& e) { return e.zororud_id == question; });
    if (entry) {
      index.entries.push_back(std::move(*entry));
      std::stable_sort(index.entries.begin(), index.entries.end(), newer_first);
    }
    // An absent index reads as the empty one, so it stays absent when nothing goes in it.
    co_return index == before ? DocumentChange::Keep : DocumentChange::Write;
  };
  std::string path = zororud_index_path(tenant, key);
  UpdateRetries retries(static_cast<int>(kZororudIndexAttempts), fmt::format("Ask history index {}", path),
                        [&engine](unsigned lost) { return zororud_retry_pause(engine, lost); });
  auto updated = co_await update_json_document<core::ZororudIndex>(engine.store(), std::move(path),
                                                                   std::move(retries), bring_in_line);
  if (!updated) co_return std::unexpected(std::move(updated.error()));
  co_return std::expected<void, EngineError>{};
}

}  // namespace tabrix::engine
