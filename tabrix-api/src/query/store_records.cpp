/*
 * Defines how session, temp-table and running-entry records map to JSON, builds the Redis and
 * in-process keys, and packs a temp table's rows. The key builders are pure text functions, so
 * readers and writers agree only by passing the same tenant, session and names. Packing writes all
 * rows as one compact JSON text and then compresses it with zstd.
 */
#include "tabrix-api/query/store_records.hpp"

#include <fmt/format.h>
#include <zstd.h>

#include <memory>
#include <new>
#include <type_traits>
#include <variant>

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/sink.hpp"

namespace tabrix::api {
namespace {

using core::json::field;
using core::json::FieldForm;
using core::json::RecordForm;

// These names are the stored format, so renaming one makes records already in Redis unreadable or
// incomplete. A session without a `zororud_id` is written without that member.
constexpr FieldForm kStoreSessionMetaFields[] = {
    field<&SessionMeta::tenant_id>("tenantId"),
    field<&SessionMeta::user_id>("userId"),
    field<&SessionMeta::expires_at>("expiresAt"),
    field<&SessionMeta::zororud_id>("zororudId").skip_if_empty(),
};
constexpr RecordForm kStoreSessionMeta{"struct SessionMeta", kStoreSessionMetaFields};

constexpr FieldForm kStoreTempMetaFields[] = {
    field<&TempMeta::columns>("columns"), field<&TempMeta::rows>("rows"), field<&TempMeta::bytes>("bytes"),
    field<&TempMeta::sources>("sources"), field<&TempMeta::name>("name"),
};
constexpr RecordForm kStoreTempMeta{"struct TempMeta", kStoreTempMetaFields};

constexpr FieldForm kStoreRunningEntryFields[] = {
    field<&RunningEntry::replica>("replica"),
    field<&RunningEntry::started_at>("startedAt"),
};
constexpr RecordForm kStoreRunningEntry{"struct RunningEntry", kStoreRunningEntryFields};

// Picks the JSON form from the alternative the cell holds; the last branch takes whatever is not
// empty, a double or a string, and writes it as a boolean.
void write_packed_cell(core::json::CompactSink& sink, const formula::FormulaValue& cell) {
  std::visit(
      [&sink](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          sink.null();
        } else if constexpr (std::is_same_v<V, double>) {
          sink.number(v);  // NaN and the infinities come out as null
        } else if constexpr (std::is_same_v<V, std::string>) {
          sink.string(v);
        } else {
          sink.boolean(v);
        }
      },
      cell.v);
}

}  // namespace

// `std::type_identity` carries only a type, so an overload is chosen without needing a record
// object.
const RecordForm& json_form(std::type_identity<SessionMeta>) { return kStoreSessionMeta; }
const RecordForm& json_form(std::type_identity<TempMeta>) { return kStoreTempMeta; }
const RecordForm& json_form(std::type_identity<RunningEntry>) { return kStoreRunningEntry; }

std::string session_key(std::uint64_t tenant, std::string_view session, std::string_view part) {
  return fmt::format("tbx:q:{}:{}:{}", tenant, session, part);
}

// The extra "t" part keeps table names apart from the fixed parts: for tenant 7 and session "ab",
// a table named "meta" gets "tbx:q:7:ab:t:meta", not the session's "tbx:q:7:ab:meta".
std::string temp_table_key(std::uint64_t tenant, std::string_view session, std::string_view name) {
  return fmt::format("tbx:q:{}:{}:t:{}", tenant, session, name);
}

std::vector<std::string> session_keys_to_delete(std::uint64_t tenant, std::string_view session,
                                                std::span<const std::string> names) {
  std::vector<std::string> keys{session_key(tenant, session, kSessionMetaPart),
                                session_key(tenant, session, kSessionTempsPart)};
  keys.reserve(keys.size() + names.size());
  for (const std::string& name : names) keys.push_back(temp_table_key(tenant, session, name));
  return keys;
}

// The tenant is all digits, so the first colon always ends it and two different pairs cannot give
// the same key.
std::string local_session_key(std::uint64_t tenant, std::string_view session) {
  return fmt::format("{}:{}", tenant, session);
}

std::int64_t running_entry_seconds(std::chrono::nanoseconds script_limit) noexcept {
  // The cast drops the fraction, so 90.9 s gives 90 and a result of 120. A negative limit counts
  // as 0 and gives 30.
  const std::int64_t whole = std::chrono::duration_cast<std::chrono::seconds>(script_limit).count();
  return (whole < 0 ? 0 : whole) + 30;
}

std::int64_t unix_millis(std::chrono::system_clock::time_point at) noexcept {
  return std::chrono::floor<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

std::string pack_temp_rows(const query::TempRows& rows) {
  std::string text;
  core::json::CompactSink sink(text);
  sink.begin_array();
  // Block boundaries are not kept: a block with row [1] and a block with row ["a"] become
  // [[1],["a"]], and no rows at all become [].
  for (std::span<const query::Row> block : rows.blocks()) {
    for (const query::Row& row : block) {
      sink.begin_array();
      for (const formula::FormulaValue& cell : row) write_packed_cell(sink, cell);
      sink.end_array();
    }
  }
  sink.end_array();
  // Sized for the worst case, so compression cannot run out of room; the string is cut to the real
  // size afterwards.
  std::string packed(ZSTD_compressBound(text.size()), '\0');
  const std::size_t size = ZSTD_compress(packed.data(), packed.size(), text.data(), text.size(), 3);
  // With a bound-sized output the compressor fails only when it cannot allocate.
  if (ZSTD_isError(size)) throw std::bad_alloc();
  packed.resize(size);
  return packed;
}

}  // namespace tabrix::api
