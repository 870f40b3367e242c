/*
 * Stores, lists, reads and removes a session's temp tables, either in Redis or in the process's
 * session entries, chosen per call by whether the store has a Redis client. A put packs the rows,
 * checks the table, tab and workspace quotas in that order, and then writes metadata and rows. A
 * read fetches both parts and unpacks the rows with zstd and a JSON scanner into formula values.
 * Both backends derive the table key with temp_key and sort listings the same way, so callers see
 * the same results from either. Metadata and rows are separate values in Redis, which is why a
 * read can find one without the other.
 */
#include "query/temp_store.hpp"

#include <fmt/format.h>
#include <zstd.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>

#include "query/local_sessions.hpp"
#include "query/store_redis.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/scanner.hpp"
#include "tabrix-core/text/grow_uninitialised.hpp"
#include "tabrix-core/text/unicode.hpp"

namespace tabrix::api {
namespace {

namespace asio = boost::asio;
using qvr::platform::RedisClient;
using TempList = std::vector<std::pair<std::string, TempMeta>>;

constexpr std::int64_t kUnboundSessionLife = 1200;  // rows of a session whose meta key has no life left
// This is 4 * 2^30 = 4294967296 bytes, the same bound the refusal text in unpack_text gives as
// 4096 MB.
constexpr std::uint64_t kMaxUnpackedRows = std::uint64_t{4} << 30;
constexpr std::string_view kSessionEnded = "the session has ended";

// The shift drops the remainder: 1572864 bytes, one and a half mebibytes, gives 1.
std::uint64_t mebibytes(std::uint64_t bytes) { return bytes >> 20; }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // The test subtracts instead of adding, so it cannot wrap itself. With a five below the maximum
  // and b = 10, 10 > 5 holds and the result is the maximum, which keeps an oversized total from
  // looking small to a quota check.
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::optional<TempMeta> read_temp_meta(std::string_view text) {
  auto meta = core::json::read_json_text<TempMeta>(text);
  // The parse error is dropped here: callers treat unreadable metadata as an absent table and do
  // not fail the whole operation.
  if (!meta) return std::nullopt;
  return std::move(*meta);
}

void sort_by_key(TempList& tables) {
  // Redis returns hash fields in no promised order, so sorting is what makes a listing repeatable.
  std::stable_sort(tables.begin(), tables.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

std::unexpected<TempStoreError> failure(std::string message) {
  return std::unexpected(TempStoreError{TempStoreError::Kind::Failure, std::move(message)});
}

std::unexpected<TempStoreError> quota(std::string message) {
  return std::unexpected(TempStoreError{TempStoreError::Kind::Quota, std::move(message)});
}

// --- Unpacking

std::expected<std::string, std::string> unpack_text(std::string_view packed) {
  // The deleter frees the context on every return below, including the error paths.
  const std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx(ZSTD_createDCtx(), &ZSTD_freeDCtx);
  if (!dctx) return std::unexpected("cannot create a decompression context");
  // Reads just the frame header. Bytes that are too short for one or carry a wrong magic number
  // count as an error too, so empty input stops here.
  const unsigned long long declared = ZSTD_getFrameContentSize(packed.data(), packed.size());
  if (declared == ZSTD_CONTENTSIZE_ERROR) return std::unexpected("the table's rows are no zstd frame");
  // The declared size is only a first guess (the bytes come from outside the process); room
  // grows as output actually arrives, up to the cap.
  const std::uint64_t guess = declared == ZSTD_CONTENTSIZE_UNKNOWN
                                  ? std::uint64_t{packed.size()} * 4
                                  : std::min<std::uint64_t>(declared, std::uint64_t{packed.size()} * 64);
  const std::size_t room = static_cast<std::size_t>(std::max<std::uint64_t>(guess, 4096));
  std::string text;
  ZSTD_inBuffer in{packed.data(), packed.size(), 0};
  std::size_t produced = 0;
  // Starts non-zero so the loop runs at least once; zstd returns 0 when a frame is fully decoded
  // and flushed.
  std::size_t remaining = 1;
  while (remaining != 0) {
    // Grows when the buffer is full, which includes the empty start. The first pass takes room,
    // later ones double it, such as 4096, 8192, 16384, and the last step is clipped to the cap.
    if (produced == text.size()) {
      if (produced >= kMaxUnpackedRows) return std::unexpected("the table's rows unpack to more than 4096 MB");
      const auto size =
          static_cast<std::size_t>(std::min<std::uint64_t>(std::max(room, text.size() * 2), kMaxUnpackedRows));
      // Not zeroed: the decompressor writes what is kept, and the rest is cut off at the end.
      if (!core::grow_uninitialised(text, size)) return std::unexpected("the table's rows do not fit in memory");
    }
    // The output position starts at what was produced so far, so this call appends to the earlier
    // output.
    ZSTD_outBuffer out{text.data(), text.size(), produced};
    const std::size_t in_before = in.pos;
    remaining = ZSTD_decompressStream(dctx.get(), &out, &in);
    if (ZSTD_isError(remaining)) return std::unexpected(std::string("zstd: ") + ZSTD_getErrorName(remaining));
    // Output space is guaranteed at this point, so a call that neither reads nor writes while the
    // frame is unfinished means the input ran out. Without this test a truncated frame would loop
    // forever.
    const bool moved = out.pos != produced || in.pos != in_before;
    produced = out.pos;
    if (remaining != 0 && !moved) return std::unexpected("the table's rows end inside their zstd frame");
  }
  // The loop stops at the end of the first frame, so a second frame appended to it is refused as
  // well as stray bytes.
  if (in.pos != in.size) return std::unexpected("the table's rows have bytes after their zstd frame");
  // Cuts off the unwritten tail, whose contents are indeterminate.
  text.resize(produced);
  return text;
}

std::expected<formula::FormulaValue, core::json::Error> read_cell(core::json::Scanner& s) {
  // The first byte decides the kind of cell. Literals are still read in full, so a word that
  // merely begins with n, t or f gives the scanner's error.
  switch (s.peek()) {
    case 'n':
      if (auto r = s.read_literal("null"); !r) return std::unexpected(std::move(r.error()));
      return formula::FormulaValue::blank();
    case 't':
      if (auto r = s.read_literal("true"); !r) return std::unexpected(std::move(r.error()));
      return formula::FormulaValue::boolean(true);
    case 'f':
      if (auto r = s.read_literal("false"); !r) return std::unexpected(std::move(r.error()));
      return formula::FormulaValue::boolean(false);
    case '"': {
      auto text = s.read_string();
      if (!text) return std::unexpected(std::move(text.error()));
      return formula::FormulaValue::text(std::string(*text));
    }
    default:
      break;
  }
  const int c = s.peek();
  // A nested array or object ends here, because a cell has to be a scalar.
  if (c != '-' && (c < '0' || c > '9')) return std::unexpected(s.error_at_byte("expected a cell value"));
  auto number = s.read_number();
  if (!number) return std::unexpected(std::move(number.error()));
  // All three number kinds end as a double. Integers above 2^53 may lose their last digits:
  // 9007199254740993 becomes 9007199254740992.
  switch (number->kind) {
    case core::json::Number::Kind::Unsigned:
      return formula::FormulaValue::number(static_cast<double>(number->u));
    case core::json::Number::Kind::Signed:
      return formula::FormulaValue::number(static_cast<double>(number->i));
    case core::json::Number::Kind::Float:
      break;
  }
  return formula::FormulaValue::number(number->f);
}

// One array, its elements read by `element`.
template <class Element>
std::expected<void, core::json::Error> read_array(core::json::Scanner& s, Element element) {
  if (s.peek() != '[') return std::unexpected(s.error_at_byte("expected an array"));
  if (auto r = s.enter(); !r) return r;
  // The scanner handles the separators and reports whether another element follows. The callback
  // must consume exactly one value, or the next step would start at the wrong place.
  for (auto more = s.first_element();; more = s.next_element()) {
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    if (auto r = element(); !r) return r;
  }
  s.leave();
  return {};
}

std::expected<query::TempRows, core::json::Error> read_rows(std::string_view text) {
  core::json::Scanner s(text);
  query::TempRows rows;
  // The outer array yields rows and the inner one cells, both advancing the same scanner. For
  // [[1,"a"],[]] this gives a row of two cells and then an empty row; row lengths are not
  // compared.
  auto read = read_array(s, [&]() -> std::expected<void, core::json::Error> {
    query::Row row;
    auto cells = read_array(s, [&]() -> std::expected<void, core::json::Error> {
      auto cell = read_cell(s);
      if (!cell) return std::unexpected(std::move(cell.error()));
      row.push_back(std::move(*cell));
      return {};
    });
    if (!cells) return cells;
    rows.push_back(std::move(row));
    return {};
  });
  if (!read) return std::unexpected(std::move(read.error()));
  // Runs after the outer array has closed, so a complaint about what follows it fails the whole
  // read.
  if (auto end = s.finish(); !end) return std::unexpected(std::move(end.error()));
  return rows;
}

std::expected<query::TempRows, std::string> rows_of(const std::optional<std::string>& packed) {
  // Missing rows become a text and not a failed call, so temps_read can still hand back the
  // metadata beside it.
  if (!packed) return std::unexpected(std::string(kTempRowsGone));
  return unpack_temp_rows(*packed);
}

// --- Redis

std::string temps_key_of(std::uint64_t tenant, std::string_view session) {
  return session_key(tenant, session, kSessionTempsPart);
}

asio::awaitable<std::expected<TempList, std::string>> redis_temps_list(const RedisClient& redis, std::uint64_t tenant,
                                                                       std::string_view session) {
  auto fields = reply_bulks(co_await redis.command(redis_args("HGETALL", temps_key_of(tenant, session))));
  if (!fields) co_return std::unexpected(fields.error().to_string());
  TempList tables;
  // HGETALL answers with a flat list of field, value, field, value, so keys sit at even positions.
  // Four elements are visited at 0 and 2, and the bound i + 1 keeps an odd trailing element from
  // being read as a pair.
  for (std::size_t i = 0; i + 1 < fields->size(); i += 2) {
    if (auto meta = read_temp_meta((*fields)[i + 1])) tables.emplace_back(std::move((*fields)[i]), std::move(*meta));
  }
  sort_by_key(tables);
  co_return tables;
}

// The session part of a workspace's "temps" key, when the key is one: "tbx:q:{tenant}:" + a
// non-empty part without ":" + ":temps".
std::optional<std::string_view> temps_key_session(std::string_view key, std::string_view prefix) {
  constexpr std::string_view kSuffix = ":temps";
  // The length test demands a non-empty middle and keeps prefix and suffix from sharing a colon.
  // With prefix "tbx:q:7:" (8) and the suffix (6), "tbx:q:7:temps" has 13 characters and is
  // refused, while "tbx:q:7:ab:temps" has 16 and yields "ab".
  if (key.size() <= prefix.size() + kSuffix.size() || !key.starts_with(prefix) || !key.ends_with(kSuffix))
    return std::nullopt;
  const std::string_view middle = key.substr(prefix.size(), key.size() - prefix.size() - kSuffix.size());
  // A star in a Redis pattern also matches colons, so SCAN can return longer keys that happen to
  // end in the suffix; those are not a session's hash. The returned view points into key, which
  // must outlive it.
  if (middle.find(':') != std::string_view::npos) return std::nullopt;
  return middle;
}

std::uint64_t bytes_of(const std::vector<std::string>& metas) {
  std::uint64_t sum = 0;
  for (const std::string& text : metas) {
    // Metadata that does not read adds nothing to the sum, matching how listings leave it out.
    if (auto meta = read_temp_meta(text)) sum = saturating_add(sum, meta->bytes);
  }
  return sum;
}

// The bytes of the tables of the workspace's sessions other than `session`.
asio::awaitable<std::expected<std::uint64_t, std::string>> redis_elsewhere(const RedisClient& redis,
                                                                           std::uint64_t tenant,
                                                                           std::string_view session) {
  // The closing colon keeps workspace 7 from matching the keys of workspace 71.
  const std::string prefix = fmt::format("tbx:q:{}:", tenant);
  const std::string match = session_key(tenant, "*", kSessionTempsPart);
  std::uint64_t sum = 0;
  // SCAN both starts and finishes with cursor "0", hence the loop that tests at its end. A step
  // may return no keys and still not be the last one, so the cursor alone decides.
  std::string cursor = "0";
  do {
    auto step = reply_scan(co_await redis.command(redis_args("SCAN", cursor, "MATCH", match, "COUNT", "500")));
    if (!step) co_return std::unexpected(step.error().to_string());
    std::vector<RedisCommand> reads;
    for (const std::string& key : step->keys) {
      const auto owner = temps_key_session(key, prefix);
      // The session's own tables are left out because temps_put adds them separately, without the
      // table being replaced.
      if (owner && *owner != session) reads.push_back({"HVALS", key});
    }
    // The reads of one step share a pipeline. A hash that vanished since the scan answers with an
    // empty array and adds 0.
    for (RedisResult& result : co_await redis_pipeline(redis, std::move(reads))) {
      auto metas = reply_bulks(std::move(result));
      if (!metas) co_return std::unexpected(metas.error().to_string());
      sum = saturating_add(sum, bytes_of(*metas));
    }
    cursor = std::move(step->cursor);
  } while (cursor != "0");
  co_return sum;
}

asio::awaitable<std::expected<void, std::string>> redis_temps_write(const RedisClient& redis, std::uint64_t tenant,
                                                                    std::string_view session, const std::string& key,
                                                                    const TempMeta& meta, std::string packed) {
  auto life = reply_int(co_await redis.command(redis_args("TTL", session_key(tenant, session, kSessionMetaPart))));
  if (!life) co_return std::unexpected(life.error().to_string());
  // TTL gives -2 for a missing key and -1 for one without expiry. Both, and a life of 0, fall back
  // to 1200 seconds; a session with 900 left passes 900 on.
  const std::string seconds = std::to_string(*life < 1 ? kUnboundSessionLife : *life);
  const std::string temps_key = temps_key_of(tenant, session);
  // Order matters: the rows are set before the field that announces them, and EXPIRE has no effect
  // on a hash that does not exist yet, so it follows HSET. The expiry belongs to the whole hash,
  // so storing one table renews the life of the metadata of its siblings.
  std::vector<RedisCommand> writes{{"SET", temp_table_key(tenant, session, key), std::move(packed), "EX", seconds},
                                   {"HSET", temps_key, key, core::json::write_json_text(meta)},
                                   {"EXPIRE", temps_key, seconds}};
  auto written = co_await redis_pipeline(redis, std::move(writes));
  // Indexing is sound because the pipeline gives one result per command. A nil reply counts as a
  // failure here, though it is not a Redis error.
  if (auto set = reply_ok_or_nil(std::move(written[0])); !set || !*set)
    co_return std::unexpected(set ? std::string("redis did not store the table's rows") : set.error().to_string());
  for (std::size_t i = 1; i < written.size(); ++i) {
    // The reply type is what counts, not the number: HSET answers 0 when it overwrites an existing
    // field.
    if (auto r = reply_int(std::move(written[i])); !r) co_return std::unexpected(r.error().to_string());
  }
  co_return std::expected<void, std::string>{};
}

// --- In process

TempList local_temps_list(const QueryStore& store, const std::string& local_key) {
  TempList tables = store.local_sessions().read(local_key, [](const LocalSession* entry) {
    TempList copy;
    if (entry)
      for (const auto& [key, table] : entry->temps) copy.emplace_back(key, table.meta);
    return copy;
  });
  sort_by_key(tables);
  return tables;
}

// A copy of one table of an in-process session (its rows shared, not copied).
std::optional<LocalTempTable> local_table(const QueryStore& store, const std::string& local_key,
                                          const std::string& key) {
  return store.local_sessions().read(local_key, [&key](const LocalSession* entry) -> std::optional<LocalTempTable> {
    if (!entry) return std::nullopt;
    const auto at = entry->temps.find(key);
    if (at == entry->temps.end()) return std::nullopt;
    return at->second;
  });
}

std::uint64_t local_elsewhere(const QueryStore& store, std::uint64_t tenant, const std::string& local_key) {
  const std::string prefix = fmt::format("{}:", tenant);
  std::uint64_t sum = 0;
  store.local_sessions().for_each([&](const std::string& key, const LocalSession& entry) {
    // As with the Redis prefix, the colon separates workspace 7 from 71, and the session being
    // written is skipped because its tables are counted separately.
    if (!key.starts_with(prefix) || key == local_key) return;
    for (const auto& [name, table] : entry.temps) sum = saturating_add(sum, table.meta.bytes);
  });
  return sum;
}

}  // namespace

std::string temp_key(std::string_view name) { return core::lower_case(name); }

std::optional<std::string> table_quota_refusal(std::string_view key, std::uint64_t size,
                                               const TempTableLimits& limits) {
  if (size <= limits.table) return std::nullopt;
  return fmt::format(
      "#{} would take {} MB compressed; a temp table holds at most {} MB. Narrow it with WHERE or fewer columns", key,
      mebibytes(size), mebibytes(limits.table));
}

std::optional<std::string> tab_quota_refusal(std::uint64_t others, std::uint64_t size, const TempTableLimits& limits) {
  // Exactly reaching the limit passes: with a limit of 100, 90 in other tables plus 10 is accepted
  // and 90 plus 11 is refused.
  if (saturating_add(others, size) <= limits.tab) return std::nullopt;
  return fmt::format("This tab's temp tables would take more than {} MB. Drop some with DROP TABLE first",
                     mebibytes(limits.tab));
}

std::optional<std::string> workspace_quota_refusal(std::uint64_t elsewhere, std::uint64_t others, std::uint64_t size,
                                                   const TempTableLimits& limits) {
  // Once the inner sum reaches the maximum, the outer one stays there, so huge totals are still
  // compared as huge.
  if (saturating_add(saturating_add(elsewhere, others), size) <= limits.workspace) return std::nullopt;
  return fmt::format("The workspace's temp tables would take more than {} MB. Close some query tabs first",
                     mebibytes(limits.workspace));
}

std::expected<query::TempRows, std::string> unpack_temp_rows(std::string_view packed) {
  auto text = unpack_text(packed);
  if (!text) return std::unexpected(std::move(text.error()));
  // Cells copy their strings, so the rows do not depend on the unpacked text, which is gone when
  // this returns.
  auto rows = read_rows(*text);
  if (!rows) return std::unexpected("the table's rows do not read: " + rows.error().to_string());
  return std::move(*rows);
}

asio::awaitable<std::expected<TempList, std::string>> temps_list(QueryStore& store, std::uint64_t tenant,
                                                                 std::string session) {
  if (store.redis()) co_return co_await redis_temps_list(*store.redis(), tenant, session);
  co_return local_temps_list(store, local_session_key(tenant, session));
}

asio::awaitable<std::expected<std::optional<TempMeta>, std::string>> temps_meta(QueryStore& store, std::uint64_t tenant,
                                                                                std::string session, std::string name) {
  const std::string key = temp_key(name);
  if (!store.redis()) {
    // An absent table stays an empty optional through transform, so it is reported as none and not
    // as an error.
    co_return local_table(store, local_session_key(tenant, session), key).transform([](LocalTempTable table) {
      return std::move(table.meta);
    });
  }
  auto text =
      reply_bulk_or_nil(co_await store.redis()->command(redis_args("HGET", temps_key_of(tenant, session), key)));
  if (!text) co_return std::unexpected(text.error().to_string());
  // Three outcomes are kept apart: the check above handles a Redis failure, this one a missing
  // field, and unreadable metadata also ends as none in the return below.
  if (!*text) co_return std::nullopt;
  co_return read_temp_meta(**text);
}

asio::awaitable<std::expected<bool, std::string>> temps_remove(QueryStore& store, std::uint64_t tenant,
                                                               std::string session, std::string name) {
  const std::string key = temp_key(name);
  if (!store.redis()) {
    co_return store.local_sessions().write(local_session_key(tenant, session), [&key](LocalSession* entry) {
      return entry != nullptr && entry->temps.erase(key) > 0;
    });
  }
  const RedisClient& redis = *store.redis();
  // The field goes first: without it temps_read reports no table, so a reader between the two
  // commands does not see metadata whose rows were just deleted.
  auto removed = reply_int(co_await redis.command(redis_args("HDEL", temps_key_of(tenant, session), key)));
  if (!removed) co_return std::unexpected(removed.error().to_string());
  // Sent even when the field was absent, which clears rows left behind without metadata. The
  // result still depends on the HDEL count alone.
  auto deleted = reply_int(co_await redis.command(redis_args("DEL", temp_table_key(tenant, session, key))));
  if (!deleted) co_return std::unexpected(deleted.error().to_string());
  co_return *removed > 0;
}

asio::awaitable<std::expected<void, TempStoreError>> temps_put(
    QueryStore& store, std::uint64_t tenant, std::string session, std::string name, std::vector<core::Column> columns,
    const query::TempRows& rows, std::vector<std::pair<std::uint64_t, std::uint64_t>> sources) {
  const std::string key = temp_key(name);
  // Packing comes first because the quotas count packed bytes. The rows are used again for their
  // count after several waits, so the caller must keep them alive until this coroutine finishes.
  std::string packed = pack_temp_rows(rows);
  const std::uint64_t size = packed.size();
  const TempTableLimits& limits = store.temp_limits();
  if (auto refusal = table_quota_refusal(key, size, limits)) co_return quota(std::move(*refusal));

  // One listing serves two purposes: the sum of the tab's other tables and the name of the table
  // being replaced.
  auto tables = co_await temps_list(store, tenant, session);
  if (!tables) co_return failure(std::move(tables.error()));
  std::uint64_t others = 0;
  for (const auto& [table_key, meta] : *tables) {
    // Leaving out the same key avoids charging a replacement twice. With #a at 30 and #b at 20,
    // storing a new #b of 25 gives others = 30 and a tab total of 55, not 75.
    if (table_key != key)
      others = saturating_add(others, meta.bytes);
    else if (!meta.name.empty())
      name = meta.name;  // a replaced table keeps the name it was first stored under
  }
  if (auto refusal = tab_quota_refusal(others, size, limits)) co_return quota(std::move(*refusal));

  const std::string local_key = local_session_key(tenant, session);
  std::uint64_t elsewhere = 0;
  if (store.redis()) {
    // The walk over the workspace's keys comes after the two cheaper checks, so a table they
    // refuse does not pay for it.
    auto total = co_await redis_elsewhere(*store.redis(), tenant, session);
    if (!total) co_return failure(std::move(total.error()));
    elsewhere = *total;
  } else {
    elsewhere = local_elsewhere(store, tenant, local_key);
  }
  if (auto refusal = workspace_quota_refusal(elsewhere, others, size, limits)) co_return quota(std::move(*refusal));

  // Built after the loop above may have swapped in the earlier name. The size was taken before
  // packed is moved away below.
  TempMeta meta{std::move(columns), rows.size(), size, std::move(sources), std::move(name)};
  if (store.redis()) {
    auto written = co_await redis_temps_write(*store.redis(), tenant, session, key, meta, std::move(packed));
    if (!written) co_return failure(std::move(written.error()));
    co_return std::expected<void, TempStoreError>{};
  }
  // The bytes are immutable and shared, so a reader holding a copy of the old table can go on
  // unpacking it while this one takes its place.
  auto shared = std::make_shared<const std::string>(std::move(packed));
  const bool stored = store.local_sessions().write(local_key, [&](LocalSession* entry) {
    // The session may have ended during the waits or may not have existed at all, so the entry is
    // tested at the moment of writing. Metadata and rows are then replaced together in one
    // callback.
    if (!entry) return false;
    entry->temps.insert_or_assign(key, LocalTempTable{std::move(meta), std::move(shared)});
    return true;
  });
  if (!stored) co_return failure(std::string(kSessionEnded));
  co_return std::expected<void, TempStoreError>{};
}

asio::awaitable<std::expected<std::optional<TempTableRead>, std::string>> temps_read(QueryStore& store,
                                                                                     std::uint64_t tenant,
                                                                                     std::string session,
                                                                                     std::string name) {
  const std::string key = temp_key(name);
  if (!store.redis()) {
    // Unpacked outside the shard's lock.
    co_return local_table(store, local_session_key(tenant, session), key).transform([](LocalTempTable table) {
      return TempTableRead{std::move(table.meta), unpack_temp_rows(*table.rows)};
    });
  }
  // The order of these two commands fixes the indexes used below: 0 is the metadata, 1 the rows.
  std::vector<RedisCommand> reads{{"HGET", temps_key_of(tenant, session), key},
                                  {"GET", temp_table_key(tenant, session, key)}};
  auto got = co_await redis_pipeline(*store.redis(), std::move(reads));
  auto text = reply_bulk_or_nil(std::move(got[0]));
  if (!text) co_return std::unexpected(text.error().to_string());
  // Both replies are checked for errors before a missing table is considered, so a failed GET is
  // reported even when the field is absent.
  auto packed = reply_bulk_or_nil(std::move(got[1]));
  if (!packed) co_return std::unexpected(packed.error().to_string());
  // Rows without readable metadata count as no table, the same view that temps_list and temps_meta
  // take.
  if (!*text) co_return std::nullopt;
  std::optional<TempMeta> meta = read_temp_meta(**text);
  if (!meta) co_return std::nullopt;
  // Rows that are missing or do not unpack leave the call successful: the metadata is returned
  // with the reason in place of the rows.
  co_return TempTableRead{std::move(*meta), rows_of(*packed)};
}

}  // namespace tabrix::api
