#pragma once
// What this computer holds for one source connection besides the connection itself: the query
// texts kept here with their scanner findings, the texts and write actions approved here, and the
// write actions waiting for approval. It is the body of the connection's approvals record
// (`ApprovalsDoc`, connection_approvals.hpp), read from that body as a parsed value; and
// `TextInput`, the query text that the web view asks to save.
//
// JSON forms: objects with the keys in declaration order (also the order of the array form, which
// readers accept and writers never produce); unknown keys are skipped, a key given twice refused,
// and null refused wherever a member is not optional. An array may end once every member still to
// come has a default; a longer one is refused. Every key is always written: an optional time as
// null when none (null and absence read alike as none), so that the stored document and the web
// view's copy of it show the same keys whatever the values.
//
// Two writers work from each form: `json::write_json_text` (the compact text the web view gets)
// and `json::write_json_value` (the ordered value the engine stores after "connectionId"); their
// keys and order are the same.
//
// Everything here is pure and safe to call from any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "tabrix-core/json/error.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-core/source/source_query.hpp"

namespace tabrix::core::json {
struct RecordForm;
}  // namespace tabrix::core::json

namespace qvr::connect {

/// A write action seen on this computer and not yet approved here. Every member required
/// ("struct PendingAction with 13 elements").
struct PendingAction {
  std::string action_id;
  std::string action_hash;  ///< the hash of the action as it was seen
  std::string summary;      ///< one line for the person who approves it
  std::string action_name;
  std::string operation;    ///< "update", "insert" or "delete", as the action names it
  std::string target_kind;  ///< the target's kind word
  std::string object;       ///< the database object written to, or the target's text
  std::string statement;
  std::vector<std::string> parameters;
  std::uint64_t owner = 0;       ///< the workspace owner whose dataset holds the action
  std::uint64_t dataset_id = 0;
  tabrix::core::UtcDateTime first_seen_at;
  tabrix::core::UtcDateTime last_seen_at;
  friend bool operator==(const PendingAction&, const PendingAction&) = default;
};

/// A query text approved here ("struct ApprovedText with 3 elements"; `approvedAt` reads as none
/// when absent).
struct ApprovedText {
  std::uint64_t query_text_id = 0;
  std::string text_hash;  ///< the hash of the text that was approved
  std::optional<tabrix::core::UtcDateTime> approved_at;
  friend bool operator==(const ApprovedText&, const ApprovedText&) = default;
};

/// A write action approved here ("struct ApprovedAction with 4 elements"; `summary` reads as empty
/// and `approvedAt` as none when absent).
struct ApprovedAction {
  std::string action_id;
  std::string action_hash;  ///< the hash of the action that was approved
  std::string summary;
  std::optional<tabrix::core::UtcDateTime> approved_at;
  friend bool operator==(const ApprovedAction&, const ApprovedAction&) = default;
};

/// One finding of the scanner in a local text ("struct Finding with 4 elements"; `excerpt` reads
/// as empty when absent).
struct Finding {
  std::string pattern_id;
  std::string severity;
  std::uint64_t line = 0;  ///< the text's line, from 1; refusals name it "usize"
  std::string excerpt;
  friend bool operator==(const Finding&, const Finding&) = default;
};

/// A query text kept on this computer ("struct LocalText with 12 elements"). `parameters`,
/// `findings` and `statementKind` read as empty, `rulesVersion` as 0, `updatedAt` as none and
/// `typed` as false when absent; the others are required.
struct LocalText {
  std::uint64_t id = 0;
  std::string name;
  std::string kind;
  std::string text;
  std::vector<tabrix::core::TextParameter> parameters;
  std::string text_hash;
  std::string review_state;
  std::vector<Finding> findings;
  std::string statement_kind;
  std::uint32_t rules_version = 0;  ///< the scanner rules the findings came from
  std::optional<tabrix::core::UtcDateTime> updated_at;
  bool typed = false;
  friend bool operator==(const LocalText&, const LocalText&) = default;
};

/// The approvals body of one connection ("struct ConnectionWriteback"): every member reads as an
/// empty list when absent, so {} and [] are an empty body.
struct ConnectionWriteback {
  std::vector<ApprovedAction> approved_actions;
  std::vector<PendingAction> pending_actions;
  std::vector<ApprovedText> approved_texts;
  std::vector<LocalText> texts;
  friend bool operator==(const ConnectionWriteback&, const ConnectionWriteback&) = default;
};

/// A query text to save, as the web view sends it ("struct TextInput with 6 elements"). `name`,
/// `kind` and `text` are required; `id` reads as 0 (a new text), `parameters` as empty and `typed`
/// as false when absent. An empty array is refused at position 1.
struct TextInput {
  std::uint64_t id = 0;
  std::string name;
  std::string kind;
  std::string text;
  std::vector<tabrix::core::TextParameter> parameters;
  bool typed = false;
  friend bool operator==(const TextInput&, const TextInput&) = default;
};

/// The answer to a check of a typed query text ("struct TypedTextCheck"): written only, all five
/// members always.
struct TypedTextCheck {
  std::string text_hash;
  std::string statement_kind;  ///< the statement classifier's kind word
  std::vector<std::string> used_parameters;  ///< the parameter names the text uses
  std::vector<Finding> findings;
  /// What the text runs against here: the server (a backslash and the instance when one is
  /// set), " · " and the database when one is set; or the data source; or, when that is empty,
  /// the connection's name.
  std::string target;
  friend bool operator==(const TypedTextCheck&, const TypedTextCheck&) = default;
};

const tabrix::core::json::RecordForm& json_form(std::type_identity<PendingAction>);
const tabrix::core::json::RecordForm& json_form(std::type_identity<ApprovedText>);
const tabrix::core::json::RecordForm& json_form(std::type_identity<ApprovedAction>);
const tabrix::core::json::RecordForm& json_form(std::type_identity<Finding>);
const tabrix::core::json::RecordForm& json_form(std::type_identity<LocalText>);
const tabrix::core::json::RecordForm& json_form(std::type_identity<ConnectionWriteback>);
const tabrix::core::json::RecordForm& json_form(std::type_identity<TextInput>);
const tabrix::core::json::RecordForm& json_form(std::type_identity<TypedTextCheck>);

/// Reads an approvals record's body as a `ConnectionWriteback`. The error, without a position,
/// names what in the body does not read; the body is not changed.
[[nodiscard]] std::expected<ConnectionWriteback, tabrix::core::json::Error> read_connection_writeback(
    const tabrix::core::json::Object& body);

}  // namespace qvr::connect
