#pragma once
// The answers and streamed messages of the desktop's commands, and the error answer of every
// command. The web view calls a command by name and gets one JSON value back: the answer, or the
// command's `CmdError` as an object. A long read streams `RowsChunk` messages and an import
// `ImportProgress` messages on a channel the web view passes in.
//
// JSON forms, written only, in compact text and with members in declaration order:
// - CmdError {"code":"failed","message":"…"}, then `driverCode`, `certificate` and `detail` only
//   when present (`detail` copied unchanged).
// - ImportSummary: every member always; `windowFrom`, `windowTo` and `since` null when absent;
//   `fields` (also in ReadSummary) is [["region","text"],["amount","number"]]; `schemaChanges`
//   is {"added":[],"removed":[],"changed":[]} when nothing changed.
// - ReadSummary, RowsChunk, ImportProgress: every member always.
// - ActionReview: every member always, `workspaceId` null when absent; `action` is the
//   `PendingAction` in its own form (connection_writeback.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "qvr-connect/desktop/certificate_info.hpp"
#include "qvr-connect/desktop/connection_writeback.hpp"
#include "tabrix-core/cell/field_type.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/desktop/run_log.hpp"

namespace tabrix::core::json {
struct RecordForm;
}  // namespace tabrix::core::json

namespace qvr::connect {

/// Why a command failed.
struct CmdError {
  std::string code;     ///< the kind of failure in short camel case: "connectionNotFound"
  std::string message;  ///< a sentence for the user
  std::optional<std::string> driver_code;  ///< the database driver's own code for the failure
  /// The server certificate a connection did not trust, for the user to inspect.
  std::optional<CertificateInfo> certificate;
  std::optional<tabrix::core::json::Value> detail;  ///< further detail for the web view
  friend bool operator==(const CmdError&, const CmdError&) = default;
};

/// The error as the JSON object the web view receives: two to five members.
[[nodiscard]] tabrix::core::json::Value cmd_error_value(const CmdError& error);

/// The browser sign-in's failure when the shell's opener could not show the sign-in page: code
/// "signin", message "could not open the browser: " and the opener's own error text (which may be
/// empty), taken by value and let go once the message is built.
[[nodiscard]] CmdError browser_open_error(std::string opener_error);

/// The fields a read or an import took, each with the value kind it has in the dataset.
using FieldKinds = std::vector<std::pair<std::string, tabrix::core::FieldType>>;

/// A dataset's field changes made by an import, each a list of field names.
struct SchemaChanges {
  std::vector<std::string> added;
  std::vector<std::string> removed;
  std::vector<std::string> changed;  ///< fields whose value kind changed
  friend bool operator==(const SchemaChanges&, const SchemaChanges&) = default;
};

/// What an import did.
struct ImportSummary {
  std::uint64_t dataset_id = 0;  ///< the dataset imported into
  std::string dataset_name;
  std::uint64_t rows = 0;   ///< rows read
  std::uint64_t bytes = 0;  ///< bytes read
  FieldKinds fields;
  std::uint64_t duration_ms = 0;
  SchemaChanges schema_changes;
  std::uint64_t dropped_values = 0;  ///< values that did not fit their field and were dropped
  tabrix::core::ReloadMode mode = tabrix::core::ReloadMode::Replace;  ///< the kind of reload rule applied
  std::uint64_t removed = 0;
  std::uint64_t added = 0;
  std::uint64_t dropped = 0;
  std::uint64_t deleted = 0;
  std::uint64_t duplicate_keys = 0;
  std::optional<std::string> window_from;  ///< the start of the reload window
  std::optional<std::string> window_to;    ///< the end of the reload window
  std::optional<std::string> since;
  std::string read_started_at;  ///< when reading from the source started
  friend bool operator==(const ImportSummary&, const ImportSummary&) = default;
};

/// What a read did.
struct ReadSummary {
  std::uint64_t rows = 0;
  std::uint64_t bytes = 0;
  FieldKinds fields;
  std::uint64_t duration_ms = 0;
  std::uint64_t dropped_values = 0;
  friend bool operator==(const ReadSummary&, const ReadSummary&) = default;
};

/// One message of a read's rows.
struct RowsChunk {
  std::string ndjson;        ///< this message's rows, one JSON object per row, each ending in "\n"
  std::uint64_t rows = 0;    ///< rows read so far
  std::uint64_t bytes = 0;   ///< NDJSON bytes produced so far, line feeds included
  std::uint64_t elapsed_ms = 0;
  bool done = false;  ///< true on the read's last message only
  friend bool operator==(const RowsChunk&, const RowsChunk&) = default;
};

/// One progress message of an import's read; the members mean what they mean in `RowsChunk`.
struct ImportProgress {
  std::uint64_t rows = 0;
  std::uint64_t bytes = 0;
  std::uint64_t elapsed_ms = 0;
  friend bool operator==(const ImportProgress&, const ImportProgress&) = default;
};

/// A saved write action of a dataset, as the review on this computer shows it.
struct ActionReview {
  std::string connection_id;  ///< the connection on this computer the action writes through
  std::string connection_name;
  std::optional<std::uint64_t> workspace_id;
  bool approved = false;  ///< approved on this computer
  PendingAction action;   ///< the action as it waits for approval here
  friend bool operator==(const ActionReview&, const ActionReview&) = default;
};

const tabrix::core::json::RecordForm& json_form(std::type_identity<CmdError>);
const tabrix::core::json::RecordForm& json_form(std::type_identity<SchemaChanges>);
const tabrix::core::json::RecordForm& json_form(std::type_identity<ImportSummary>);
const tabrix::core::json::RecordForm& json_form(std::type_identity<ReadSummary>);
const tabrix::core::json::RecordForm& json_form(std::type_identity<RowsChunk>);
const tabrix::core::json::RecordForm& json_form(std::type_identity<ImportProgress>);
const tabrix::core::json::RecordForm& json_form(std::type_identity<ActionReview>);

}  // namespace qvr::connect
