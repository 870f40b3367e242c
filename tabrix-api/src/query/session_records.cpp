/*
 * Pure helpers fix how a session's records look as JSON and under which keys they are stored. All
 * Redis keys of a session share one prefix, and the deletion list is built from the same key
 * functions that name the entries, so a changed template reaches both. The two time helpers turn a
 * limit into an entry's lifetime and a clock reading into a start time.
 */
#include "query/session_records.hpp"

#include <fmt/format.h>

#include "tabrix-core/json/form.hpp"

namespace tabrix::api {
namespace {

using core::json::field;
using core::json::FieldForm;
using core::json::RecordForm;

// The optional member comes last because the array form can leave out only its tail.
constexpr FieldForm kSessionMetaFields[] = {
    field<&SessionMeta::tenant_id>("tenantId"),
    field<&SessionMeta::user_id>("userId"),
    field<&SessionMeta::expires_at>("expiresAt"),
    field<&SessionMeta::zororud_id>("zororudId").skip_if_empty(),
};
constexpr RecordForm kSessionMeta{"struct SessionMeta", kSessionMetaFields};

constexpr FieldForm kTempMetaFields[] = {
    field<&TempMeta::columns>("columns"), field<&TempMeta::rows>("rows"), field<&TempMeta::bytes>("bytes"),
    field<&TempMeta::sources>("sources"), field<&TempMeta::name>("name"),
};
constexpr RecordForm kTempMeta{"struct TempMeta", kTempMetaFields};

constexpr FieldForm kRunningEntryFields[] = {
    field<&RunningEntry::replica>("replica"),
    field<&RunningEntry::started_at>("startedAt"),
};
constexpr RecordForm kRunningEntry{"struct RunningEntry", kRunningEntryFields};

}  // namespace

const RecordForm& json_form(std::type_identity<SessionMeta>) { return kSessionMeta; }
const RecordForm& json_form(std::type_identity<TempMeta>) { return kTempMeta; }
const RecordForm& json_form(std::type_identity<RunningEntry>) { return kRunningEntry; }

std::string session_key(std::uint64_t tenant, std::string_view session, std::string_view part) {
  return fmt::format("tbx:q:{}:{}:{}", tenant, session, part);
}

// The "t:" keeps table names apart from the fixed parts: a table called "meta" gets a key ending
// in ":t:meta", not the session's own ":meta".
std::string temp_table_key(std::uint64_t tenant, std::string_view session, std::string_view name) {
  return fmt::format("tbx:q:{}:{}:t:{}", tenant, session, name);
}

void temp_table_keys(std::uint64_t tenant, std::string_view session, std::span<const std::string> names,
                     std::vector<std::string>& keys) {
  // `reserve` takes the total capacity, so the keys already there are counted in.
  keys.reserve(keys.size() + names.size());
  for (const std::string& name : names) keys.push_back(temp_table_key(tenant, session, name));
}

// With no tables the list still holds two keys, so the DEL made from it is never without
// arguments.
std::vector<std::string> session_keys_to_delete(std::uint64_t tenant, std::string_view session,
                                                std::span<const std::string> names) {
  std::vector<std::string> keys{session_key(tenant, session, kSessionMetaPart),
                                session_key(tenant, session, kSessionTempsPart)};
  temp_table_keys(tenant, session, names, keys);
  return keys;
}

// A tenant is written in digits only, so the first colon ends it, and a session id with colons
// cannot run into another tenant's key.
std::string local_session_key(std::uint64_t tenant, std::string_view session) {
  return fmt::format("{}:{}", tenant, session);
}

std::int64_t running_entry_seconds(std::chrono::nanoseconds script_limit) noexcept {
  const std::int64_t whole = std::chrono::duration_cast<std::chrono::seconds>(script_limit).count();
  // A limit of 2.9 s gives 2 + 30 = 32, and -5 s gives 0 + 30 = 30. The result is thus at least
  // 30, which matters because Redis refuses an expiry of zero or less in SET.
  return (whole < 0 ? 0 : whole) + 30;
}

std::int64_t unix_millis(std::chrono::system_clock::time_point at) noexcept {
  // `floor` rather than `duration_cast`, which rounds towards zero: half a millisecond before 1970
  // gives -1, not 0.
  return std::chrono::floor<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

}  // namespace tabrix::api
