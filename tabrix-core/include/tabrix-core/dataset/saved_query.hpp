#pragma once
// Saved queries: a QVQL query text that a person keeps, in their own list or in the workspace's
// shared list. Replay queries: a named, parameterised QVQL procedure that scripts run with EXEC,
// named by an optional folder and a name. Each is one document ("u{tenant}/saved-queries/{id}.json",
// "u{tenant}/replays/{id}.json"); the workspace's catalog and the lists shown to users carry only
// its summary.
//
// JSON forms (compact, members in declaration order; also read from the array of the members in
// that order; unknown members skipped, a member given twice refused):
//   SavedQueryDoc   all nine members required and always written; `folder` "mine" or "shared".
//   ReplayParamDoc  `name` and `type` required; `default` none when absent or null, left out when
//                   none (the array form may end before it).
//   ReplayQueryDoc  `folder` none when absent or null and left out when none; `readOnly` false when
//                   absent and always written; every other member required, `params` a list (null
//                   refused).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tabrix-core/time/rfc3339.hpp"

namespace tabrix::core {

namespace json {
struct EnumForm;
struct RecordForm;
}  // namespace json

struct DatasetSchema;

/// Which list a saved query is in.
enum class SavedQueryFolder : std::uint8_t {
  Mine,    ///< its owner's own list
  Shared,  ///< the workspace's shared list
};

/// A saved query as stored.
struct SavedQueryDoc {
  std::uint64_t saved_query_id = 0;
  std::string name;
  SavedQueryFolder folder = SavedQueryFolder::Mine;
  std::uint64_t owner_user_id = 0;
  std::string text;           ///< the query text
  std::uint64_t version = 0;  ///< 1 when created, one more on every save
  UtcDateTime created_at;
  UtcDateTime updated_at;
  std::uint64_t updated_by = 0;  ///< the user who saved it last
  friend bool operator==(const SavedQueryDoc&, const SavedQueryDoc&) = default;
};

/// One declared parameter of a replay query; its type and default are QVQL texts as the
/// statement that declared it gave them.
struct ReplayParamDoc {
  std::string name;
  std::string type;
  std::optional<std::string> default_value;  ///< "default"
  friend bool operator==(const ReplayParamDoc&, const ReplayParamDoc&) = default;
};

/// A replay query as stored.
struct ReplayQueryDoc {
  std::uint64_t replay_query_id = 0;
  std::string name;
  std::optional<std::string> folder;  ///< qualifies the name; none: the query stands alone
  std::uint64_t owner_user_id = 0;
  std::vector<ReplayParamDoc> params;  ///< in declaration order
  std::string text;                    ///< the body's QVQL text
  std::uint64_t version = 0;           ///< 1 when created, one more on every save
  UtcDateTime created_at;
  UtcDateTime updated_at;
  std::uint64_t updated_by = 0;  ///< the user who saved it last
  bool read_only = false;        ///< the body only reads: Ask mode may run it
  friend bool operator==(const ReplayQueryDoc&, const ReplayQueryDoc&) = default;
};

/// A saved query's entry in the catalog and in lists. JSON form, every member required:
/// {"savedQueryId":4,"name":"Open orders","folder":"mine","ownerUserId":3,"updatedAt":"…Z"}.
struct SavedQuerySummary {
  std::uint64_t saved_query_id = 0;
  std::string name;
  SavedQueryFolder folder = SavedQueryFolder::Mine;
  std::uint64_t owner_user_id = 0;
  UtcDateTime updated_at;
  friend bool operator==(const SavedQuerySummary&, const SavedQuerySummary&) = default;
};

/// "mine" or "shared"; also read from an object whose only key is one of them with the value null.
const json::EnumForm& json_form(std::type_identity<SavedQueryFolder>);
const json::RecordForm& json_form(std::type_identity<SavedQuerySummary>);
const json::RecordForm& json_form(std::type_identity<SavedQueryDoc>);
const json::RecordForm& json_form(std::type_identity<ReplayParamDoc>);
const json::RecordForm& json_form(std::type_identity<ReplayQueryDoc>);

/// The summary of `doc`, built when it is saved or moved: its id, name, folder, owner and time of
/// the last save. The query text, version, creation time and last saver stay out.
[[nodiscard]] SavedQuerySummary saved_query_summary(const SavedQueryDoc& doc);

/// The longest name of a saved or replay query, in characters (code points).
inline constexpr std::size_t kMaxQueryNameChars = 128;
/// The longest query text of a saved or replay query, in bytes of UTF-8.
inline constexpr std::size_t kMaxQueryTextBytes = 200000;

/// `name` trimmed of white space, as a saved or replay query is stored under it; `kind` ("saved
/// query", "replay query") names it in the refusals: "a {kind} needs a name" (nothing left), "a
/// {kind}'s name is at most 128 characters", "a {kind}'s name cannot contain [ or ]".
[[nodiscard]] std::expected<std::string, std::string> checked_query_name(std::string_view kind, std::string_view name);

/// Refuses a query text longer than `kMaxQueryTextBytes`: "the query text is over 200000
/// characters".
[[nodiscard]] std::expected<void, std::string> check_query_text(std::string_view text);

/// The ids of the fields named by `names`, in the order of the names (a name given twice gives its
/// id twice). Each name takes the first field of `schema.fields`, in stored order, whose name is
/// byte for byte the same (letter case counts). Nothing when any name matches no field; an empty
/// list of names gives an empty list whatever the schema holds.
[[nodiscard]] std::optional<std::vector<std::uint32_t>> field_ids_by_name(std::span<const std::string> names,
                                                                          const DatasetSchema& schema);

}  // namespace tabrix::core
