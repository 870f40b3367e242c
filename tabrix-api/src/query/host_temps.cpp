/*
 * Keeps a script's temp tables in the run's own memory or, when the run has a session, in the
 * session's store; each operation chooses by whether temps.session() is set. Stored tables carry
 * the datasets they came from, each with a fingerprint of the caller's access to it. Before stored
 * rows are handed out the fingerprints are worked out anew, and a difference drops the table. A
 * fingerprint is a SipHash-1-3 over a byte feed of the row filter. Columns change form on the way
 * into the store and back, and store errors become ScriptError values.
 */
#include "query/host_temps.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <utility>
#include <variant>

#include "query/run_records.hpp"
#include "query/temp_store.hpp"
#include "tabrix-core/json/form.hpp"

namespace tabrix::api {
namespace {

namespace asio = boost::asio;
using query::ScriptError;

// ---- The fingerprint's hash and byte feed ----

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  // The order of the steps and the rotation counts are the algorithm itself. Changing one gives
  // other hashes, and fingerprints already stored would no longer match.
  void round() noexcept {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  void absorb(std::uint64_t m) noexcept {
    v3 ^= m;
    round();  // one compression round: SipHash-1-3
    v0 ^= m;
  }
};

// The first byte becomes the lowest: the bytes 01 02 give 0x0201. Takes at most 8 bytes, since a
// ninth would shift by 64. The cast to unsigned char keeps bytes above 0x7f from being
// sign-extended.
std::uint64_t little_endian_word(std::string_view bytes) noexcept {
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i)
    word |= std::uint64_t{static_cast<unsigned char>(bytes[i])} << (8 * i);
  return word;
}

// Appends the byte feed of `access_fingerprint_bytes`.
class FingerprintFeed {
 public:
  // Writes eight bytes, lowest first, whatever the machine's byte order: 258 becomes 02 01 and six
  // zero bytes.
  void number(std::uint64_t n) {
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  }
  void state(std::uint8_t s) { out_.push_back(static_cast<char>(s)); }
  // The length in front keeps neighbours apart: without it the texts ab and c would give the same
  // bytes as a and bc.
  void text(std::string_view t) {
    number(t.size());
    out_.append(t);
  }
  template <class Texts>
  void texts(const Texts& list) {
    number(list.size());
    for (const std::string& t : list) text(t);
  }
  // The index byte tells AllRows from NoRows, whose members write nothing. It follows the order of
  // the alternatives in RowFilter, so reordering them changes fingerprints of filters that mean
  // the same.
  void filter(const core::RowFilter& filter) {
    state(static_cast<std::uint8_t>(filter.index()));
    std::visit([this](const auto& f) { member(f); }, static_cast<const core::RowFilter::variant&>(filter));
  }
  std::string take() { return std::move(out_); }

 private:
  void member(const core::AllRows&) {}
  void member(const core::NoRows&) {}
  void member(const core::ValueRules& rules) {
    number(rules.rules.size());
    for (const core::ValueRule& rule : rules.rules) {
      number(rule.size());
      for (const auto& [field, values] : rule) {
        text(field);
        texts(values);
      }
    }
  }
  void member(const core::KeySet& keys) {
    texts(keys.key_fields);
    texts(keys.keys);
  }
  // Calls filter for each part, which leads back here for an AllOf inside another; the count marks
  // where each list ends.
  void member(const core::AllOf& all) {
    number(all.filters.size());
    for (const core::RowFilter& f : all.filters) filter(f);
  }

  std::string out_;
};

// ---- Columns between the runner's form and the store's ----

static_assert(static_cast<int>(query::ValueKind::Text) == static_cast<int>(core::ColumnType::Text) &&
                  static_cast<int>(query::ValueKind::Number) == static_cast<int>(core::ColumnType::Number) &&
                  static_cast<int>(query::ValueKind::Date) == static_cast<int>(core::ColumnType::Date) &&
                  static_cast<int>(query::ValueKind::Boolean) == static_cast<int>(core::ColumnType::Boolean) &&
                  static_cast<int>(query::ValueKind::Mixed) == static_cast<int>(core::ColumnType::Any),
              "a column's kind is stored as the column type of the same number");

std::vector<core::Column> stored_columns(const std::vector<query::ResultColumn>& columns) {
  std::vector<core::Column> out;
  out.reserve(columns.size());
  for (const query::ResultColumn& c : columns) {
    // The cast relies on the static_assert above, which ties the numbers of the two enums
    // together.
    core::Column column{c.name, static_cast<core::ColumnType>(c.kind), std::nullopt};
    // ColumnSource takes the dataset first and then the field, while run_columns, the way back,
    // fills ColumnOrigin in the opposite order. Keep the two functions in step.
    if (c.origin) column.source = core::ColumnSource{c.origin->dataset, c.origin->column};
    out.push_back(std::move(column));
  }
  return out;
}

// ---- Store errors as the script sees them ----

ScriptError store_failure(std::string message) { return ScriptError::make(std::move(message), query::kScriptRefused); }

// A quota refusal gets the same number as a table over the row limit in store_temp_table; other
// kinds are reported like a plain store failure.
ScriptError store_refusal(TempStoreError error) {
  const std::uint32_t number =
      error.kind == TempStoreError::Kind::Quota ? query::kScriptTimedOut : query::kScriptRefused;
  return ScriptError::make(std::move(error.message), number);
}

std::string label_of(std::string_view name) { return fmt::format("#{}", name); }

TempTableDescription description_of(const std::string& name, const query::TempTable& table) {
  return TempTableDescription{label_of(name), table.columns, table.rows.size()};
}

TempTableDescription description_of(const TempMeta& meta, std::string_view key) {
  return TempTableDescription{stored_temp_label(meta, key), run_columns(meta.columns), meta.rows};
}

// Whether the caller's access to `source` is what it was when the rows were stored.
asio::awaitable<bool> source_unchanged(const RunCaller& caller, const ItemAccessLookup& item_access,
                                       const std::pair<std::uint64_t, std::uint64_t>& source) {
  const auto [dataset, fingerprint] = source;
  // The right to read the dataset is asked first, because the fingerprint covers only the row
  // filter and would not show that the dataset itself was withdrawn.
  auto readable = co_await caller.may_read(dataset);
  if (!readable) co_return false;
  auto access = co_await item_access(dataset);
  // A failed access lookup counts as changed, so only a positive match lets the rows through.
  co_return access && access_fingerprint(*access) == fingerprint;
}

}  // namespace

// With no saved name the store key stands in: an empty name under the key sales gives #sales.
std::string stored_temp_label(const TempMeta& meta, std::string_view key) {
  return label_of(meta.name.empty() ? key : std::string_view(meta.name));
}

std::vector<query::ResultColumn> run_columns(const std::vector<core::Column>& columns) {
  std::vector<query::ResultColumn> out;
  out.reserve(columns.size());
  for (const core::Column& c : columns) {
    query::ResultColumn column{c.name, std::nullopt, static_cast<query::ValueKind>(c.type)};
    if (c.source) column.origin = query::ColumnOrigin{c.source->field, c.source->dataset_id};
    out.push_back(std::move(column));
  }
  return out;
}

std::uint64_t siphash_1_3(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) noexcept {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  // For 21 bytes this is 16: the loop absorbs two full words and 5 bytes are left over.
  const std::size_t whole = bytes.size() - bytes.size() % 8;
  for (std::size_t at = 0; at < whole; at += 8) s.absorb(little_endian_word(bytes.substr(at, 8)));
  // At most 7 bytes are left, so the top byte is free for the length modulo 256. With 21 bytes it
  // holds 21 above the 5 leftover ones; with 16 the word is the length alone. It is absorbed even
  // then, so that inputs differing only in trailing zero bytes stay distinct.
  s.absorb(little_endian_word(bytes.substr(whole)) | (std::uint64_t{bytes.size() & 0xff} << 56));
  s.v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// Access without a filter gives the single byte 0, and access with one gives 1 and then the
// filter's bytes. So having no filter and having an AllRows filter are told apart.
std::string access_fingerprint_bytes(const ItemAccess& access) {
  FingerprintFeed feed;
  feed.state(access.filter ? 1 : 0);
  if (access.filter) feed.filter(*access.filter);
  return feed.take();
}

// The result is stored and compared with one worked out later. After a change to the feed or the
// hash, tables stored before it look as if the access had changed, and usable_temp_table drops
// them.
std::uint64_t access_fingerprint(const ItemAccess& access) { return siphash_1_3(0, 0, access_fingerprint_bytes(access)); }

// Gives a copy made under the lock, so the caller's table stays whole while another call replaces
// or removes the original.
std::optional<query::TempTable> RunTempTables::find(const std::string& name) const {
  const std::lock_guard lock(mutex_);
  const auto found = own_.find(name);
  if (found == own_.end()) return std::nullopt;
  return found->second;
}

void RunTempTables::put(std::string name, query::TempTable table) {
  const std::lock_guard lock(mutex_);
  own_.insert_or_assign(std::move(name), std::move(table));
}

bool RunTempTables::remove(const std::string& name) {
  const std::lock_guard lock(mutex_);
  return own_.erase(name) != 0;
}

std::optional<TempTableDescription> RunTempTables::describe(const std::string& name) const {
  const std::lock_guard lock(mutex_);
  const auto found = own_.find(name);
  if (found == own_.end()) return std::nullopt;
  return description_of(found->first, found->second);
}

// Holds the lock for the whole walk, so the list shows the tables of one moment.
std::vector<TempTableDescription> RunTempTables::describe_all() const {
  const std::lock_guard lock(mutex_);
  std::vector<TempTableDescription> out;
  out.reserve(own_.size());
  for (const auto& [name, table] : own_) out.push_back(description_of(name, table));
  return out;
}

core::json::Value temp_table_list_value(std::span<const TempTableDescription> tables) {
  core::json::Array list;
  for (const TempTableDescription& table : tables) {
    core::json::Array columns;
    for (const query::ResultColumn& column : table.columns) columns.push_back(core::json::write_json_value(column));
    core::json::Object item;
    item.insert("name", table.label);
    item.insert("rows", table.rows);
    item.insert("columns", core::json::Value(std::move(columns)));
    list.push_back(core::json::Value(std::move(item)));
  }
  return core::json::Value(std::move(list));
}

query::TempTableInfo temp_table_info(const TempTableDescription& table) {
  query::TempTableInfo info;
  // Labels carry the # and the runner's names do not: #sales becomes sales.
  info.name = table.label.starts_with('#') ? table.label.substr(1) : table.label;
  for (const query::ResultColumn& column : table.columns)
    info.columns.push_back(query::TempColumn{column.name, column.kind, column.origin});
  return info;
}

asio::awaitable<std::expected<void, ScriptError>> store_temp_table(const RunCaller& caller, RunTempTables& temps,
                                                                  const ItemAccessLookup& item_access,
                                                                  const query::QueryLimits& limits, std::string name,
                                                                  query::TempTable table,
                                                                  std::vector<std::uint64_t> sources) {
  const std::uint64_t rows = table.rows.size();
  // Checked before the choice of where the table goes, so the limit holds with and without a
  // session. With a limit of 1000, a table of 1000 rows passes and one of 1001 is refused.
  if (rows > limits.max_temp_table_rows) {
    co_return std::unexpected(ScriptError::make(
        fmt::format("#{} would hold {} rows; a temp table holds at most {}", name, rows, limits.max_temp_table_rows),
        query::kScriptTimedOut));
  }
  const std::optional<TempTableSession>& session = temps.session();
  if (!session) {
    temps.put(std::move(name), std::move(table));
    co_return std::expected<void, ScriptError>{};
  }

  auto stored = co_await temps_meta(*session->store, caller.workspace_id, session->session, name);
  if (!stored) co_return std::unexpected(store_failure(std::move(stored.error())));
  std::vector<std::pair<std::uint64_t, std::uint64_t>> kept;
  if (*stored) kept = std::move((*stored)->sources);
  for (const std::uint64_t dataset : sources) {
    // A dataset already recorded keeps its earlier fingerprint, since older rows may have been
    // read under that access. If the access has changed since, the old value no longer matches and
    // the table is dropped at its next use.
    if (std::ranges::find(kept, dataset, &std::pair<std::uint64_t, std::uint64_t>::first) != kept.end()) continue;
    auto access = co_await item_access(dataset);
    if (!access) co_return std::unexpected(std::move(access.error()));
    kept.emplace_back(dataset, access_fingerprint(*access));
  }
  std::vector<core::Column> columns = stored_columns(table.columns);
  auto put = co_await temps_put(*session->store, caller.workspace_id, session->session, std::move(name),
                                std::move(columns), table.rows, std::move(kept));
  if (!put) co_return std::unexpected(store_refusal(std::move(put.error())));
  co_return std::expected<void, ScriptError>{};
}

// Answers with the table, with nothing when it is missing or its rows have expired, or with an
// error when the store fails or the access has changed.
asio::awaitable<std::expected<std::optional<query::TempTable>, ScriptError>> usable_temp_table(
    const RunCaller& caller, RunTempTables& temps, const ItemAccessLookup& item_access, std::string name) {
  const std::optional<TempTableSession>& session = temps.session();
  if (!session) co_return temps.find(name);

  auto read = co_await temps_read(*session->store, caller.workspace_id, session->session, name);
  if (!read) co_return std::unexpected(store_failure(std::move(read.error())));
  if (!*read) co_return std::nullopt;
  TempTableRead& table = **read;
  if (!table.rows) {
    // Rows that expired before their description are a table that is gone.
    if (table.rows.error() == kTempRowsGone) co_return std::nullopt;
    co_return std::unexpected(store_failure(std::move(table.rows.error())));
  }

  // One changed source drops the whole table, because the sources are recorded for the table and
  // not for each row. A table with no sources passes straight through.
  for (const auto& source : table.meta.sources) {
    if (co_await source_unchanged(caller, item_access, source)) continue;
    // Whether the removal worked changes nothing: the rows are not handed out either way.
    (void)co_await temps_remove(*session->store, caller.workspace_id, session->session, name);
    co_return std::unexpected(ScriptError::make(
        fmt::format("#{} was dropped: your access to the data it came from has changed. Run the statements that "
                    "made it again",
                    name),
        query::kScriptAskRefused));
  }
  co_return query::TempTable{run_columns(table.meta.columns), std::move(*table.rows)};
}

asio::awaitable<std::expected<std::optional<TempTableDescription>, ScriptError>> describe_temp_table(
    const RunCaller& caller, RunTempTables& temps, std::string name) {
  const std::optional<TempTableSession>& session = temps.session();
  if (!session) co_return temps.describe(name);
  auto meta = co_await temps_meta(*session->store, caller.workspace_id, session->session, name);
  if (!meta) co_return std::unexpected(store_failure(std::move(meta.error())));
  if (!*meta) co_return std::nullopt;
  // The name asked for doubles as the key, so a description saved without a name is labelled with
  // it.
  co_return description_of(**meta, name);
}

// False means that there was no such table; an error is kept for a store that failed.
asio::awaitable<std::expected<bool, ScriptError>> drop_temp_table(const RunCaller& caller, RunTempTables& temps,
                                                                 std::string name) {
  const std::optional<TempTableSession>& session = temps.session();
  if (!session) co_return temps.remove(name);
  auto removed = co_await temps_remove(*session->store, caller.workspace_id, session->session, std::move(name));
  if (!removed) co_return std::unexpected(store_failure(std::move(removed.error())));
  co_return *removed;
}

asio::awaitable<std::expected<std::vector<TempTableDescription>, ScriptError>> list_temp_tables(
    const RunCaller& caller, RunTempTables& temps) {
  const std::optional<TempTableSession>& session = temps.session();
  if (!session) co_return temps.describe_all();
  auto listed = co_await temps_list(*session->store, caller.workspace_id, session->session);
  if (!listed) co_return std::unexpected(store_failure(std::move(listed.error())));
  std::vector<TempTableDescription> out;
  out.reserve(listed->size());
  for (const auto& [key, meta] : *listed) out.push_back(description_of(meta, key));
  co_return out;
}

}  // namespace tabrix::api
