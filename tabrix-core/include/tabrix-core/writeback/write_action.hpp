#pragma once
// A dataset's write-back settings: the key fields that identify a row where the rows came from,
// and the saved write actions that send a changed row back there. They are stored as the schema's
// `writeback` and pass `validate_write_actions` (writeback.hpp) before any edit of them is stored.
//
// Members are declared in the order of the stored documents.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "tabrix-core/json/value.hpp"
#include "tabrix-core/time/rfc3339.hpp"

namespace tabrix::core {

namespace json {
struct EnumForm;
struct RecordForm;
struct UnionForm;
}  // namespace json

/// What an action does to a row: "update", "insert", "delete".
enum class WriteOperation : std::uint8_t { Update, Insert, Delete };

/// "update", "insert" or "delete": the operation's word in messages and stored documents.
[[nodiscard]] constexpr std::string_view write_operation_word(WriteOperation op) noexcept {
  switch (op) {
    case WriteOperation::Update: return "update";
    case WriteOperation::Insert: return "insert";
    case WriteOperation::Delete: return "delete";
  }
  return "update";
}

/// Where a bound value comes from: "key", "new", "cleared", "old", "const", "user", "run",
/// "operation", "now", "recordId". The first four read a dataset field; the others read none.
enum class BindingValueSource : std::uint8_t { Key, New, Cleared, Old, Const, User, Run, Operation, Now, RecordId };

/// How a list value reaches its parameter: "native" (the database's own list parameter) or
/// "delimited" (one text, the items joined by the binding's delimiter).
enum class ListMode : std::uint8_t { Native, Delimited };

/// The database object of a procedure or table target.
struct TargetObject {
  std::string name;
  std::string type;  ///< free text, as the source database names its kind of object
  friend bool operator==(const TargetObject&, const TargetObject&) = default;
};

/// Runs a saved replay query of the reporting engine.
struct ReplayTarget {
  std::uint64_t replay_query_id = 0;
  std::optional<std::string> folder;
  std::string name;
  friend bool operator==(const ReplayTarget&, const ReplayTarget&) = default;
};

/// Runs one QVQL statement inside the reporting engine.
struct QvqlTarget {
  std::string text;  ///< the statement
  friend bool operator==(const QvqlTarget&, const QvqlTarget&) = default;
};

/// Calls a stored procedure of a source database, named by exactly one of a data source and a
/// connection.
struct ProcedureTarget {
  std::optional<std::uint64_t> data_source_id;  ///< 0 counts as not given
  std::optional<std::string> connection_id;     ///< blank counts as not given
  TargetObject object;
  friend bool operator==(const ProcedureTarget&, const ProcedureTarget&) = default;
};

/// Writes rows of a table of a source database; its bindings name columns.
struct TableTarget {
  std::optional<std::uint64_t> data_source_id;  ///< 0 counts as not given
  std::optional<std::string> connection_id;     ///< blank counts as not given
  TargetObject object;
  friend bool operator==(const TableTarget&, const TableTarget&) = default;
};

/// Runs an approved query text, carried with the hash of the text that was approved.
struct TextTarget {
  std::optional<std::uint64_t> data_source_id;  ///< 0 counts as not given
  std::optional<std::string> connection_id;     ///< blank counts as not given
  std::uint64_t query_text_id = 0;
  std::string text_hash;
  friend bool operator==(const TextTarget&, const TextTarget&) = default;
};

/// Where an action writes ("replay", "qvql", "procedure", "table", "text").
///
/// JSON form: one object, the tag "kind" first and the variant's members after it in declaration
/// order: {"kind":"table","dataSourceId":7,"object":{"name":"orders","type":"table"}}. `folder`,
/// `dataSourceId` and `connectionId` are left out when absent (null reads as absent); `name` and
/// `textHash` are always written, also when empty, and read as empty when absent. Read from an
/// object whose tag may stand anywhere (given once, a known word) with unknown members skipped and
/// none twice, or from an array of the tag and the variant's values in order. The reader takes
/// every value these types can hold; `validate_write_actions` judges them.
struct WriteTarget : std::variant<ReplayTarget, QvqlTarget, ProcedureTarget, TableTarget, TextTarget> {
  using variant::variant;
};

// The words are read as "word" or {"word":null}; a target object as {"name":…,"type":…} or a
// two-element array.
const json::EnumForm& json_form(std::type_identity<WriteOperation>);
const json::EnumForm& json_form(std::type_identity<BindingValueSource>);
const json::EnumForm& json_form(std::type_identity<ListMode>);
const json::RecordForm& json_form(std::type_identity<TargetObject>);
const json::UnionForm& json_form(std::type_identity<WriteTarget>);

/// One value that an action passes: what goes into one parameter (or, for a table target, one
/// column) and where it comes from.
struct Binding {
  std::string parameter;  ///< a column for a table target, else a parameter name starting with "@"
  BindingValueSource source = BindingValueSource::Key;
  std::optional<std::string> field;  ///< the dataset field read by key, new, cleared and old
  std::optional<bool> patch;         ///< new bindings only
  std::optional<ListMode> list_mode;
  std::optional<std::string> delimiter;  ///< the separator of a delimited list
  std::optional<json::Value> value;      ///< a const binding's constant, or a user binding's property
  friend bool operator==(const Binding&, const Binding&) = default;
};

/// One saved write action.
struct WriteAction {
  std::string action_id;  ///< empty, or 32 lowercase hexadecimal characters, kept across saves
  std::string name;
  WriteOperation operation = WriteOperation::Update;
  std::uint32_t order = 0;  ///< position among the dataset's actions, 1, 2, 3 … once checked
  bool enabled = true;
  bool dry_run = false;  ///< a run is rolled back instead of kept
  bool notify_author_on_failure = true;
  WriteTarget target;
  std::vector<std::string> keys;  ///< the key fields that pick the row (update and delete)
  std::vector<Binding> bindings;
  std::uint64_t author_user_id = 0;
  std::optional<UtcDateTime> created_at;
  std::optional<UtcDateTime> updated_at;
  std::uint64_t updated_by = 0;
  std::optional<bool> author_ok;  ///< whether the author still held the rights the action needs
  std::optional<std::string> disabled_reason;
  friend bool operator==(const WriteAction&, const WriteAction&) = default;
};

/// The schema's `writeback`.
struct WritebackSettings {
  std::vector<std::string> key_fields;  ///< stored fields that identify a row in the target
  std::vector<WriteAction> actions;     ///< at most 20 once checked, in their order
  friend bool operator==(const WritebackSettings&, const WritebackSettings&) = default;
};

// JSON forms, keys in declaration order; each record is also read from an array of its members in
// that order, which may end once the members left have defaults. Words are read as "word" or
// {"word":null} and written plain.
//
// `Binding` ("struct Binding"): {"parameter":"@id","source":"key","field":"id"}. `parameter` and
// `source` are required and always written; `field`, `patch`, `listMode`, `delimiter` and `value`
// are written only when set (absent and null read as none; `value` keeps any JSON value, its
// objects in their key order).
//
// `WriteAction` ("struct WriteAction"): `actionId`, `name`, `operation`, `order`, `enabled`,
// `dryRun`, `notifyAuthorOnFailure`, `target`, `keys`, `bindings`, `authorUserId`, `createdAt`,
// `updatedAt`, `updatedBy`, `authorOk`, `disabledReason`. `name`, `operation` and `target` are
// required; absent, `enabled` and `notifyAuthorOnFailure` are true and the other plain members
// empty, false or 0 (null refused). `createdAt`, `updatedAt`, `authorOk` and `disabledReason` are
// left out when none; everything else is always written.
//
// `WritebackSettings` ("struct Writeback"): {"keyFields":[…],"actions":[…]}, both always written,
// both empty when absent (null refused).
const json::RecordForm& json_form(std::type_identity<Binding>);
const json::RecordForm& json_form(std::type_identity<WriteAction>);
const json::RecordForm& json_form(std::type_identity<WritebackSettings>);

}  // namespace tabrix::core
